// "/video?url=<camera URL>" as a WebSocket: an RTSP camera's own video for the page, undecoded,
// from the camera's source. The page decodes it itself (WebCodecs), so no transcoder runs for it.
//
// Messages, server to page:
// - first, a text message describing the video: {"codec":"avc1.42C01E","width":1280,"height":720}
//   with "description" (base64) when the decoder needs a configuration record, and "codec" null for
//   a codec the page cannot be given (it then uses /stream);
// - then one binary message per access unit: one flag byte (1: key frame), the timestamp in
//   microseconds (8 bytes, big-endian), then the access unit (Annex B, or length-prefixed when a
//   description was given). A joining page gets the pictures since the last key frame at once.
//   Long messages come in frames of 16 kB (continuations), as a WebSocket may send them.
// A page that falls more than about a second behind, or holds more than two of the largest
// pictures (queued and being written), skips ahead to the next key frame; so does the socket
// furthest behind when every video socket of the service together holds more than 256 MB.
//
// The service closes the socket with a status and a short reason the page may show:
// - 1011 "camera failed": the camera stalled, ended its stream, refused the login or sent a
//   picture above the 16 MB limit; the page asks again later, as for a /stream that failed;
// - 1013 "camera evicted: too many cameras": the camera gave way to another at the camera limit;
// - 1001 "service stopping": the program ends.
// Without a close frame: a page that took no byte for 15 s, or one closed because the service's
// sockets held too much while only half-written messages were left (1006 in the browser).
// No idle rule counts what the page sends: a player that only reads keeps its socket. When it has
// had nothing to send for 20 s the service pings; a pong is not required.
#pragma once
#include "camera/camera_registry.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string_view>

// The path the page opens its video sockets on.
inline constexpr std::string_view videoSocketPath = "/video";

// The program ends: every video socket not halfway through a message gets its close frame now.
// Runs on the service's io thread.
void closeVideoSocketsForStop();

// The path answered without an upgrade: 426.
boost::asio::awaitable<void> handleVideoWithoutUpgrade(ResponseWriter& w, const Request& r);

// Serves one video socket, from the upgrade request on; returns when it is over.
boost::asio::awaitable<void> serveVideoSocket(CameraRegistry& cameras, boost::beast::tcp_stream stream,
                                              boost::beast::flat_buffer buffer,
                                              boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                              Request request);
