// The relay between one transcoder and one viewer: whole JPEG frames, the newest one first, each
// followed at once by the next part's head so that browsers show a frame as soon as it is whole.
#pragma once
#include "one_shot_event.hpp"
#include "response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <string_view>

// A camera that gives no new picture for this long has failed, even if its connection stays open.
constexpr auto stallTimeout = std::chrono::seconds(6);
// Before the first picture: RTSP cameras with long key-frame intervals need the margin.
constexpr auto firstPictureTimeout = std::chrono::seconds(20);
// A snapshot camera that has not given one image by then is down, refuses us or is no camera.
constexpr auto firstSnapshotTimeout = std::chrono::seconds(5);
// Small enough that a slow viewer's backlog cannot hide in the kernel (which doubles the value).
constexpr int streamSendBufferBytes = 40 * 1024;

enum class RelayEnd {
  viewerLeft,       // the connection failed
  cameraEnded,      // the transcoder's output ended
  stalled,          // no picture for stallTimeout
  noFirstPicture,   // no picture within firstPictureTimeout, or no snapshot within firstSnapshotTimeout
};

// Why a stream failed, for the log; empty for a viewer that left.
std::string_view describe(RelayEnd end);

// Relays the transcoder's `output` to the viewer until one of the ends above. A viewer that cannot
// keep up gets the newest whole frame; older unsent ones are dropped, and the transcoder is read
// as fast as it writes. `firstSnapshot`, for snapshot cameras, is raised by the feeder once it has
// delivered its first image. Nothing is sent to the viewer before the first whole frame.
boost::asio::awaitable<RelayEnd> relayFrames(boost::asio::posix::stream_descriptor& output, ResponseWriter& w,
                                             const OneShotEvent* firstSnapshot);
