#include "video/video_socket.hpp"

#include "camera/camera_registry.hpp"
#include "camera/kept_group.hpp"
#include "common/attachment.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/use_tuple.hpp"
#include "common/wakeup.hpp"
#include "http/camera_request.hpp"
#include "http/http_text.hpp"
#include "http/refusal.hpp"
#include "video/h264.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <deque>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// A page further behind than this skips ahead to the next key frame: it cannot drop single
// pictures of a stream whose pictures build on each other.
constexpr auto behindLimit = std::chrono::seconds(1);
// What one socket may hold, queued and being written: the largest picture being written and the
// next one.
constexpr size_t maxSocketBytes = 2 * maxVideoPacketBytes;
// What every video socket of the service holds together, each packet counted once however many
// sockets share it: 256 MB. Beyond it the socket furthest behind skips ahead to the next key
// frame, and when only messages being written are left, the one furthest behind is closed.
constexpr size_t heldBytesBudget = 256 * 1024 * 1024;
// A page that takes no byte for this long has gone, as for /stream.
constexpr auto writeStallLimit = answerSendDeadline;
// Messages go out in frames of this size, so that a page that reads slowly but steadily makes
// progress within the stall limit whatever the size of a picture.
constexpr size_t frameBytes = 16 * 1024;
// A socket that had nothing to send for this long sends a ping: a peer that has gone then shows
// as a write that stalls. The page's answers are not required (a plain reader may never send).
constexpr auto quietPingAfter = std::chrono::seconds(20);
constexpr int sendBufferBytes = 128 * 1024;
// The page sends nothing but control frames.
constexpr size_t maxIncomingMessage = 4096;

class VideoSocketSink;

// The packets queued or being written on every video socket of the service, each counted once:
// the sockets of one camera share its packets with each other and with the kept pictures.
class HeldPackets {
 public:
  void hold(const SharedBytes& bytes) {
    auto& entry = held_[bytes.get()];
    if (entry++ == 0) total_ += bytes->size();
  }
  void release(const SharedBytes& bytes) {
    auto found = held_.find(bytes.get());
    if (found == held_.end()) return;
    if (--found->second == 0) {
      total_ -= bytes->size();
      held_.erase(found);
    }
  }
  size_t total() const { return total_; }
  void enlist(VideoSocketSink& sink) { sockets_.push_back(&sink); }
  void delist(VideoSocketSink& sink) { std::erase(sockets_, &sink); }
  const std::vector<VideoSocketSink*>& sockets() const { return sockets_; }
  void keepWithinBudget();

 private:
  std::unordered_map<const std::string*, int> held_;
  size_t total_ = 0;
  std::vector<VideoSocketSink*> sockets_;
};

HeldPackets& heldPackets() {
  static HeldPackets instance;
  return instance;
}

// Why the service closes a socket; the page shows the reason.
const websocket::close_reason cameraFailedClose(websocket::close_code::internal_error, "camera failed");
const websocket::close_reason cameraEvictedClose(websocket::close_code::try_again_later,
                                                 "camera evicted: too many cameras");
const websocket::close_reason serviceStoppingClose(websocket::close_code::going_away, "service stopping");

// One page's video socket, fed by the camera's source.
class VideoSocketSink : public PacketSink {
 public:
  explicit VideoSocketSink(asio::any_io_executor executor) : wake_(executor), deadline_(executor) {
    heldPackets().enlist(*this);
  }
  ~VideoSocketSink() override {
    for (Message& message : queue_) release(message);
    if (writing_) release(*writing_);
    heldPackets().delist(*this);
  }
  VideoSocketSink(const VideoSocketSink&) = delete;
  VideoSocketSink& operator=(const VideoSocketSink&) = delete;

  void describe(const VideoDescription& video) override {
    video_ = video;
    lengthPrefixed_ = video.fourcc == "H264" && video.codecPrivate.starts_with('\x01');
    codec_ = webCodecString(video);
    // Annex B: the parameter sets are in the set-up, or in the stream's first key frame.
    if (!codec_ && video.fourcc == "H264" && !lengthPrefixed_) return;
    sendDescription();
  }

  void catchUp(std::span<const VideoPacket> kept) override {
    for (const VideoPacket& packet : kept) deliver(packet);
  }

  void deliver(const VideoPacket& packet) override {
    if (closing_ || dropped_ || !video_ || !packet.data) return;
    if (!described_) {
      if (!packet.key || !(codec_ = codecFromAnnexB(*packet.data))) return;
      sendDescription();
    }
    if (!codec_) return;

    Message message;
    message.head.assign(9, '\0');
    message.head[0] = packet.key ? 1 : 0;
    auto micros = static_cast<std::uint64_t>(packet.pts * 1'000'000 * video_->timeBaseNum / video_->timeBaseDen);
    for (int i = 0; i < 8; ++i) message.head[1 + i] = static_cast<char>((micros >> (56 - 8 * i)) & 0xFF);
    // Without a configuration record the decoder needs the parameter sets in every key frame.
    if (packet.key && !lengthPrefixed_ && startsWithStartCode(video_->codecPrivate) &&
        !holdsParameterSets(*packet.data))
      message.head += video_->codecPrivate;
    message.body = packet.data;
    message.binary = true;
    message.queued = Clock::now();

    // Behind in time, or no room beside what is queued and being written: what waits goes, and
    // the page picks up at the next key frame.
    bool behind = !queue_.empty() && message.queued - queue_.front().queued > behindLimit;
    if (behind || heldBytes_ + message.size() > maxSocketBytes) skipAhead();
    if (!keyGate_.admits(packet.key)) return;
    // Even a key frame waits for the next one while the message being written leaves no room.
    if (heldBytes_ + message.size() > maxSocketBytes) {
      keyGate_.skipAhead();
      return;
    }
    push(std::move(message));
    heldPackets().keepWithinBudget();
  }

  void cameraFailed() override { close(cameraFailedClose); }
  void cameraEvicted() override { close(cameraEvictedClose); }
  bool watchesCamera() const override { return true; }

  // The service ends now and its loop with it: there is no time to wait for a write. The close
  // frame goes straight to the socket, unless a message is half written on it.
  void closeForStop(websocket::stream<beast::tcp_stream>& ws) {
    if (writing_ || dropped_) return;
    dropped_ = true;
    const auto& reason = serviceStoppingClose;
    std::string frame = {'\x88', static_cast<char>(2 + reason.reason.size()), static_cast<char>(reason.code >> 8),
                         static_cast<char>(reason.code & 0xFF)};
    frame.append(reason.reason.data(), reason.reason.size());
    [[maybe_unused]] auto sent = ::send(beast::get_lowest_layer(ws).socket().native_handle(), frame.data(),
                                        frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Sends until the page leaves, the camera ends or a write stalls.
  asio::awaitable<void> run(websocket::stream<beast::tcp_stream>& ws) {
    ws_ = &ws;
    co_await (send(ws) || receive(ws));
    ws_ = nullptr;
  }
  websocket::stream<beast::tcp_stream>* socket() const { return ws_; }

  // For the budget: when the oldest picture queued, or the one being written, was queued.
  std::optional<Clock::time_point> oldestQueuedPicture() const {
    for (const Message& message : queue_)
      if (message.binary) return message.queued;
    return std::nullopt;
  }
  std::optional<Clock::time_point> writingSince() const {
    if (writing_ && writing_->counted) return writing_->queued;
    return std::nullopt;
  }

  // What waits goes; the page picks up at the next key frame.
  void skipAhead() {
    std::erase_if(queue_, [this](Message& message) {
      if (message.binary) release(message);
      return message.binary;
    });
    keyGate_.skipAhead();
  }

  // Closed without a word: what it holds is let go at once (the half-written message's bytes stay
  // alive until its write has ended), and the connection ends.
  void drop() {
    dropped_ = true;
    for (Message& message : queue_) release(message);
    queue_.clear();
    if (writing_) release(*writing_);
    deadline_.cancel();
    wake_.wake();
  }

 private:
  struct Message {
    std::string head;  // the text message, or a picture's flag, timestamp and parameter sets
    SharedBytes body;  // the camera's packet, shared
    bool binary = false;
    bool counted = false;
    Clock::time_point queued;
    size_t size() const { return head.size() + (body ? body->size() : 0); }
  };

  void sendDescription() {
    described_ = true;
    Message message;
    JsonObject json;
    if (codec_)
      json.string("codec", *codec_);
    else
      json.null("codec");
    json.number("width", video_->width).number("height", video_->height);
    if (codec_ && lengthPrefixed_) json.string("description", base64(video_->codecPrivate));
    message.head = json.text();
    message.queued = Clock::now();
    push(std::move(message));
  }

  void push(Message message) {
    heldBytes_ += message.size();
    if (message.body) heldPackets().hold(message.body);
    message.counted = true;
    queue_.push_back(std::move(message));
    wake_.wake();
  }

  void release(Message& message) {
    if (!message.counted) return;
    message.counted = false;
    heldBytes_ -= std::min(heldBytes_, message.size());
    if (message.body) heldPackets().release(message.body);
  }

  void close(const websocket::close_reason& reason) {
    if (closing_) return;
    closing_ = reason;
    // Pictures still queued would only delay the news.
    std::erase_if(queue_, [this](Message& message) {
      if (message.binary) release(message);
      return message.binary;
    });
    wake_.wake();
  }

  // One message, frame by frame, each frame within the stall limit.
  asio::awaitable<bool> write(websocket::stream<beast::tcp_stream>& ws, const Message& message) {
    ws.binary(message.binary);
    std::array<asio::const_buffer, 2> parts{asio::buffer(message.head),
                                            message.body ? asio::buffer(*message.body) : asio::const_buffer()};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
    for (;;) {
      size_t left = asio::buffer_size(rest);
      auto frame = beast::buffers_prefix(frameBytes, rest);
      size_t size = asio::buffer_size(frame);
      deadline_.expires_after(writeStallLimit);
      auto outcome = co_await (ws.async_write_some(size == left, frame, useTuple) || deadline_.async_wait(useTuple));
      if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome)) || dropped_) co_return false;
      lastWrite_ = Clock::now();
      if (size == left) co_return true;
      rest.consume(size);
    }
  }

  asio::awaitable<void> send(websocket::stream<beast::tcp_stream>& ws) {
    lastWrite_ = Clock::now();
    for (;;) {
      if (dropped_) co_return;
      if (queue_.empty()) {
        if (closing_) {
          // The page tells why from the status and reason. Beast bounds the closing handshake.
          co_await ws.async_close(*closing_, useTuple);
          co_return;
        }
        bool woken = co_await wake_.waitUntil(lastWrite_ + quietPingAfter);
        if (woken || dropped_ || !queue_.empty() || closing_) continue;
        deadline_.expires_after(writeStallLimit);
        auto pinged = co_await (ws.async_ping({}, useTuple) || deadline_.async_wait(useTuple));
        if (pinged.index() == 1 || std::get<0>(std::get<0>(pinged))) co_return;
        lastWrite_ = Clock::now();
        continue;
      }
      writing_ = std::move(queue_.front());
      queue_.pop_front();
      bool written = co_await write(ws, *writing_);
      release(*writing_);
      writing_.reset();
      if (!written) co_return;
    }
  }

  asio::awaitable<void> receive(websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer incoming;
    for (;;) {
      auto [ec, size] = co_await ws.async_read(incoming, useTuple);
      if (ec) co_return;
      incoming.consume(size);
    }
  }

  std::optional<VideoDescription> video_;
  std::optional<std::string> codec_;
  bool lengthPrefixed_ = false;
  bool described_ = false;
  KeyFrameGate keyGate_;
  std::optional<websocket::close_reason> closing_;
  bool dropped_ = false;
  std::deque<Message> queue_;
  std::optional<Message> writing_;
  size_t heldBytes_ = 0;  // queued and being written
  Clock::time_point lastWrite_;
  websocket::stream<beast::tcp_stream>* ws_ = nullptr;
  Wakeup wake_;                  // wakes the sender
  asio::steady_timer deadline_;  // the write under way; its cancellation ends it
};

void HeldPackets::keepWithinBudget() {
  while (total_ > heldBytesBudget) {
    auto furthestBehind = [&](auto since) {
      VideoSocketSink* found = nullptr;
      std::optional<Clock::time_point> oldest;
      for (VideoSocketSink* sink : sockets_)
        if (auto at = since(*sink); at && (!oldest || *at < *oldest)) {
          oldest = at;
          found = sink;
        }
      return found;
    };
    if (auto* sink = furthestBehind([](const VideoSocketSink& s) { return s.oldestQueuedPicture(); })) {
      sink->skipAhead();
    } else if (auto* stuck = furthestBehind([](const VideoSocketSink& s) { return s.writingSince(); })) {
      stuck->drop();
    } else {
      break;
    }
  }
}

}  // namespace

void closeVideoSocketsForStop() {
  auto sockets = heldPackets().sockets();
  for (VideoSocketSink* sink : sockets)
    if (auto* ws = sink->socket()) sink->closeForStop(*ws);
}

asio::awaitable<void> serveVideoSocket(CameraRegistry& cameras, beast::tcp_stream stream, beast::flat_buffer,
                                       http::request<http::string_body> upgrade, Request request) {
  // Answers instead of the upgrade. Each refusal is a named value: GCC 12 destroys a temporary made
  // in a co_await expression twice.
  auto camera = cameraOf(request);
  std::optional<Refusal> refusal;
  if (!camera) {
    refusal = camera.error();
  } else if (!camera->isRTSP()) {
    refusal = Refusal{400, "only RTSP cameras have a video socket\n"};
  }
  if (refusal) co_return co_await sendRefusal(stream, *refusal, true);

  auto joined = co_await cameras.joinSource(
      *camera, request.fromThisMachine ? CameraReach::anywhere : CameraReach::notThisMachine);
  if (!joined) {
    refusal = refusalOf(joined.error());
    co_return co_await sendRefusal(stream, *refusal, true);
  }
  auto source = std::move(*joined);

  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  // No idle rule on what the page sends: a player that only reads is as alive as the page, and a
  // peer that has gone shows as a write that stalls (the sender pings when it has nothing to say).
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(maxIncomingMessage);
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(upgrade, useTuple);
  if (ec) co_return;
  // A small kernel buffer keeps a slow page's backlog in our queue, where it can be skipped.
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::send_buffer_size(sendBufferBytes), ignored);

  VideoSocketSink sink(ws.get_executor());
  Attachment<CameraSource, PacketSink> attachment(*source, sink);
  co_await sink.run(ws);
}

asio::awaitable<void> handleVideoWithoutUpgrade(ResponseWriter& w, const Request&) {
  w.setStatus(426);
  w.header().set(http::field::upgrade, "websocket");
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.write("a WebSocket upgrade is required\n");
  co_return;
}
