#include "video_socket.hpp"

#include "camera_registry.hpp"
#include "http_text.hpp"
#include "use_tuple.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <deque>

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
constexpr size_t maxQueuedBytes = 16 * 1024 * 1024;
// A page that takes no byte of a message for this long has gone.
constexpr auto writeDeadline = std::chrono::seconds(15);
constexpr int sendBufferBytes = 128 * 1024;
// The page sends nothing but control frames.
constexpr size_t maxIncomingMessage = 4096;

bool startsWithStartCode(std::string_view bytes) {
  return bytes.starts_with(std::string_view("\0\0\1", 3)) || bytes.starts_with(std::string_view("\0\0\0\1", 4));
}

// The NAL units of an Annex B byte stream, each without its start code.
template <class Visit>
void forEachNalUnit(std::string_view stream, Visit visit) {
  static constexpr std::string_view startCode("\0\0\1", 3);
  size_t at = stream.find(startCode);
  while (at != std::string_view::npos) {
    size_t begin = at + startCode.size();
    size_t next = stream.find(startCode, begin);
    size_t end = next == std::string_view::npos ? stream.size() : next;
    // A four-byte start code leaves its leading zero at the end of the unit before.
    while (end > begin && next != std::string_view::npos && stream[end - 1] == '\0') --end;
    if (end > begin && visit(stream.substr(begin, end - begin))) return;
    at = next;
  }
}

std::optional<std::string> codecFromSequenceParameterSet(std::string_view sps) {
  // The NAL header, then profile, constraint flags and level.
  if (sps.size() < 4) return std::nullopt;
  char text[16];
  std::snprintf(text, sizeof text, "avc1.%02X%02X%02X", static_cast<unsigned char>(sps[1]),
                static_cast<unsigned char>(sps[2]), static_cast<unsigned char>(sps[3]));
  return std::string(text);
}

std::optional<std::string> codecFromAnnexB(std::string_view stream) {
  std::optional<std::string> codec;
  forEachNalUnit(stream, [&](std::string_view unit) {
    if ((static_cast<unsigned char>(unit[0]) & 0x1F) != 7) return false;
    codec = codecFromSequenceParameterSet(unit);
    return true;
  });
  return codec;
}

bool holdsParameterSets(std::string_view accessUnit) {
  bool found = false;
  forEachNalUnit(accessUnit, [&](std::string_view unit) {
    found = (static_cast<unsigned char>(unit[0]) & 0x1F) == 7;
    return found;
  });
  return found;
}

std::string base64(std::string_view bytes) {
  std::string out(beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// One page's video socket, fed by the camera's source.
class VideoSocketSink : public PacketSink {
 public:
  explicit VideoSocketSink(asio::any_io_executor executor) : wake_(std::move(executor)) {
    wake_.expires_at(Clock::time_point::max());
  }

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
    if (failed_ || !video_) return;
    if (!described_) {
      if (!packet.key || !(codec_ = codecFromAnnexB(*packet.data))) return;
      sendDescription();
    }
    if (!codec_) return;
    auto now = Clock::now();
    if (!queue_.empty() && (now - queue_.front().queued > behindLimit || queuedBytes_ > maxQueuedBytes)) {
      // Behind: what waits goes, and the page picks up at the next key frame.
      std::erase_if(queue_, [](const Message& message) { return message.binary; });
      queuedBytes_ = 0;
      waitingForKey_ = true;
    }
    if (waitingForKey_ && !packet.key) return;
    waitingForKey_ = false;

    std::string message(9, '\0');
    message[0] = packet.key ? 1 : 0;
    auto micros = static_cast<std::uint64_t>(packet.pts * 1'000'000 * video_->timeBaseNum / video_->timeBaseDen);
    for (int i = 0; i < 8; ++i) message[1 + i] = static_cast<char>((micros >> (56 - 8 * i)) & 0xFF);
    // Without a configuration record the decoder needs the parameter sets in every key frame.
    if (packet.key && !lengthPrefixed_ && startsWithStartCode(video_->codecPrivate) && !holdsParameterSets(*packet.data))
      message += video_->codecPrivate;
    message += *packet.data;
    push(Message{std::move(message), true, now});
  }

  void cameraFailed() override {
    failed_ = true;
    wake_.cancel();
  }

  // Sends until the page leaves, the camera fails or a write misses its deadline.
  asio::awaitable<void> run(websocket::stream<beast::tcp_stream>& ws) {
    co_await (send(ws) || receive(ws));
  }

 private:
  struct Message {
    std::string bytes;
    bool binary;
    Clock::time_point queued;
  };

  void sendDescription() {
    described_ = true;
    std::string text = "{\"codec\":" + (codec_ ? "\"" + *codec_ + "\"" : std::string("null")) +
                       ",\"width\":" + std::to_string(video_->width) + ",\"height\":" + std::to_string(video_->height);
    if (codec_ && lengthPrefixed_) text += ",\"description\":\"" + base64(video_->codecPrivate) + "\"";
    text += "}";
    push(Message{std::move(text), false, Clock::now()});
  }

  void push(Message message) {
    queuedBytes_ += message.bytes.size();
    queue_.push_back(std::move(message));
    wake_.cancel();
  }

  asio::awaitable<void> send(websocket::stream<beast::tcp_stream>& ws) {
    asio::steady_timer deadline(ws.get_executor());
    for (;;) {
      if (queue_.empty()) {
        if (failed_) {
          // The page tells a failed camera from a socket it closed itself by this status.
          co_await ws.async_close(websocket::close_reason(websocket::close_code::internal_error, "camera failed"),
                                  useTuple);
          co_return;
        }
        co_await wake_.async_wait(useTuple);
        continue;
      }
      Message message = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= std::min(queuedBytes_, message.bytes.size());
      ws.binary(message.binary);
      deadline.expires_after(writeDeadline);
      auto written = co_await (ws.async_write(asio::buffer(message.bytes), useTuple) || deadline.async_wait(useTuple));
      if (written.index() == 1 || std::get<0>(std::get<0>(written))) co_return;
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
  bool waitingForKey_ = true;
  bool failed_ = false;
  std::deque<Message> queue_;
  size_t queuedBytes_ = 0;
  asio::steady_timer wake_;  // its cancellation wakes the sender
};

// An answer instead of the upgrade.
asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status, std::string_view text) {
  http::response<http::string_body> response(status, 11);
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::connection, "close");
  response.body() = std::string(text);
  response.prepare_payload();
  stream.expires_after(writeDeadline);
  co_await http::async_write(stream, response, useTuple);
}

}  // namespace

std::optional<std::string> webCodecString(const VideoDescription& video) {
  if (video.fourcc != "H264") return std::nullopt;
  std::string_view config = video.codecPrivate;
  if (!config.empty() && config[0] == 1) return codecFromSequenceParameterSet(config);
  return codecFromAnnexB(config);
}

asio::awaitable<void> serveVideoSocket(beast::tcp_stream stream, beast::flat_buffer,
                                       http::request<http::string_body> upgrade, Request request) {
  std::string streamURL = firstQueryValue(request.rawQuery, "url").value_or("");
  if (streamURL.empty()) co_return co_await refuse(stream, http::status::bad_request, "url parameter required\n");
  if (CameraURL(streamURL).hasControlCharacters())
    co_return co_await refuse(stream, http::status::bad_request, "camera URL with control characters\n");
  if (!CameraURL(streamURL).isRTSP())
    co_return co_await refuse(stream, http::status::bad_request, "only RTSP cameras have a video socket\n");

  auto joined = co_await joinSource(streamURL);
  if (auto* refusal = std::get_if<JoinRefusal>(&joined)) {
    if (*refusal == JoinRefusal::credentialsRefused)
      co_return co_await refuse(stream, http::status::bad_gateway, "camera stream unavailable\n");
    if (*refusal == JoinRefusal::tooManyStarts)
      co_return co_await refuse(stream, http::status::service_unavailable, "too many streams starting\n");
    co_return co_await refuse(stream, http::status::service_unavailable, "too many streams running\n");
  }
  auto source = std::get<std::shared_ptr<CameraSource>>(std::move(joined));

  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(maxIncomingMessage);
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(upgrade, useTuple);
  if (ec) co_return;
  // A small kernel buffer keeps a slow page's backlog in our queue, where it can be skipped.
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::send_buffer_size(sendBufferBytes), ignored);

  VideoSocketSink sink(ws.get_executor());
  // Detached on every way out, an exception included.
  struct Attachment {
    CameraSource& source;
    PacketSink& sink;
    ~Attachment() { source.detach(sink); }
  } attachment{*source, sink};
  source->attach(sink);
  co_await sink.run(ws);
}

asio::awaitable<void> handleVideoWithoutUpgrade(ResponseWriter& w, const Request&) {
  w.setStatus(426);
  w.header().set(http::field::upgrade, "websocket");
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.write("a WebSocket upgrade is required\n");
  co_return;
}
