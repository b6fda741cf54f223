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
// The socket closes with status 1011 when the camera fails, and a page that falls more than about
// a second behind skips ahead to the next key frame.
#pragma once
#include "nut_format.hpp"
#include "response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>

// The path the page opens its video sockets on.
inline constexpr std::string_view videoSocketPath = "/video";

// The WebCodecs codec string for a camera's video ("avc1.64001F"), or nothing for a codec the page
// is not offered.
std::optional<std::string> webCodecString(const VideoDescription& video);

// The path answered without an upgrade: 426.
boost::asio::awaitable<void> handleVideoWithoutUpgrade(ResponseWriter& w, const Request& r);

// Serves one video socket, from the upgrade request on; returns when it is over.
boost::asio::awaitable<void> serveVideoSocket(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                              boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                              Request request);
