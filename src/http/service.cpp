#include "http/service.hpp"

#include "access/access_control.hpp"
#include "access/access_pages.hpp"
#include "common/context_threads.hpp"
#include "common/log.hpp"
#include "common/use_tuple.hpp"
#include "discovery/discovery_handlers.hpp"
#include "ffmpeg/child_process.hpp"
#include "http/camera_status.hpp"
#include "http/http_text.hpp"
#include "http/refusal.hpp"
#include "http/server.hpp"
#include "http/stream.hpp"
#include "http/waiting_connections.hpp"
#include "video/video_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <future>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct Service::Shared {
  Handler handler;
  WaitingConnections waiting;
  std::shared_ptr<AccessControl> access;
  CameraRegistry& cameras;
};

namespace {

// Large enough for any camera URL a person would paste; a head beyond it gets 431.
constexpr std::uint32_t requestHeadLimit = 64 * 1024;
// Request bodies are never used; a small one is read and dropped so the connection stays usable.
constexpr std::uint64_t requestBodyLimit = 64 * 1024;

// A request head must arrive this soon after connecting, or after the previous answer on a
// kept-alive connection; an idle connection is closed then. A stream, once its request has come,
// runs without a deadline.
constexpr auto requestHeadTimeout = std::chrono::seconds(30);

// After an accept error (out of descriptors, say), wait before trying again, longer each time.
constexpr auto firstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto maxAcceptBackoff = std::chrono::seconds(1);

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Closes without a reset: unread bytes at close() would make the kernel send one, and a viewer
// would lose what it had not yet read of our answer.
void closeGracefully(tcp::socket& socket) {
  // Closed already: timed out, or made room for a newer connection.
  if (!socket.is_open()) return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> discard;
  for (int i = 0; i < 16; ++i) {
    ssize_t received = ::recv(socket.native_handle(), discard.data(), discard.size(), MSG_DONTWAIT);
    if (received <= 0) break;
  }
  socket.close(ignored);
}

// For requests that never reach a handler: the status's own words.
asio::awaitable<void> replyError(beast::tcp_stream& stream, http::status status) {
  // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
  Refusal refusal{static_cast<unsigned>(status), std::to_string(static_cast<unsigned>(status)) + " " +
                                                     std::string(http::obsolete_reason(status)) + "\n"};
  co_await sendRefusal(stream, refusal, false);
}

// The request target as a handler sees it; nothing when its path is not validly escaped. The query
// stays raw: a malformed escape there spoils only its own pair.
std::optional<Request> makeRequest(const http::request<http::string_body>& message) {
  std::string_view target = message.target();
  if (!target.starts_with('/')) {
    // Absolute form, as proxies send it.
    auto absolute = boost::urls::parse_absolute_uri(target);
    if (!absolute) return std::nullopt;
    target = absolute->encoded_resource();
    if (target.empty()) target = "/";
  }
  size_t question = target.find('?');
  auto path = boost::urls::make_pct_string_view(target.substr(0, question));
  if (!path) return std::nullopt;

  Request request;
  request.method = std::string(message.method_string());
  request.isHead = message.method() == http::verb::head;
  request.path = path->decode();
  if (question != std::string_view::npos) request.rawQuery = target.substr(question + 1);
  return request;
}

asio::awaitable<void> serveConnection(tcp::socket accepted, std::shared_ptr<Service::Shared> service) {
  // Its own reads carry the deadline; the answer writer and a stream use the socket directly,
  // without one.
  beast::tcp_stream stream(std::move(accepted));
  tcp::socket& socket = stream.socket();
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(requestHeadLimit);
    parser.body_limit(requestBodyLimit);
    stream.expires_after(requestHeadTimeout);
    boost::system::error_code ec;
    {
      WaitingConnections::Ticket waiting(service->waiting, stream);
      std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, useTuple);
    }
    stream.expires_never();
    if (ec == http::error::header_limit) {
      co_await replyError(stream, http::status::request_header_fields_too_large);
      break;
    }
    if (ec == http::error::body_limit) {
      co_await replyError(stream, http::status::payload_too_large);
      break;
    }
    // Silence, a departed client, or a newer connection needed the room: nothing to answer.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == beast::error::timeout || ec == asio::error::operation_aborted || !socket.is_open()) {
      break;
    }
    if (ec) {
      co_await replyError(stream, http::status::bad_request);
      break;
    }

    auto& message = parser.get();
    auto request = makeRequest(message);
    if (!request) {
      co_await replyError(stream, http::status::bad_request);
      break;
    }
    request->body = std::move(message.body());

    // The door: who asks, and whether they may, before any route can contact a camera.
    boost::system::error_code peerError;
    auto peer = socket.remote_endpoint(peerError);
    if (peerError) break;
    RouteKind kind = routeKindOf(request->method, request->path);
    bool corsOnRefusal = kind != RouteKind::control && kind != RouteKind::confirmation;
    if (auto refusal = service->access->admit(message, peer.address(), *request)) {
      co_await sendRefusal(stream, *refusal, corsOnRefusal);
      break;
    }
    if (!request->fromThisMachine && kind == RouteKind::camera) {
      if (auto refusal = co_await service->access->checkCameraForOtherMachine(*request)) {
        co_await sendRefusal(stream, *refusal, corsOnRefusal);
        break;
      }
    }
    std::optional<HeldConnectionTicket> held;
    if (request->asker == Asker::allowedSite && request->askerOrigin) {
      held.emplace(*service->access, *request->askerOrigin, socket.native_handle());
    } else if (!request->fromThisMachine) {
      held.emplace(*service->access, AccessControl::otherMachinesKey(), socket.native_handle());
    }
    if (request->path == videoSocketPath && beast::websocket::is_upgrade(message)) {
      // The connection becomes the video socket's for good.
      co_await serveVideoSocket(service->cameras, std::move(stream), std::move(buffer), parser.release(),
                                std::move(*request));
      co_return;
    }
    ResponseWriter writer(socket, buffer, message.version(), request->isHead, message.keep_alive());
    co_await service->handler(writer, *request);
    co_await writer.finish();
    if (!writer.keepAlive()) break;
  }
  closeGracefully(socket);
}

// One listening socket: `endpoint` alone, or with `dualStack` every IPv6 and IPv4 address at once.
boost::system::error_code openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  setCloseOnExec(acceptor.native_handle());
  boost::system::error_code ignored;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(!dualStack), ignored);
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) acceptor.close(ignored);
  return ec;
}

// The listening sockets: both loopback addresses, as "localhost" may name either; or every local
// address, IPv6 and IPv4 alike where the system allows one dual-stack socket. An address that
// cannot be had (IPv6 switched off, say) leaves the others serving; the log says which.
std::vector<tcp::acceptor> openListeners(const asio::any_io_executor& executor, bool listenAll,
                                         unsigned short servicePort) {
  std::vector<tcp::acceptor> listeners;
  boost::system::error_code firstError;
  if (listenAll) {
    for (const auto& endpoint : {tcp::endpoint(tcp::v6(), servicePort), tcp::endpoint(tcp::v4(), servicePort)}) {
      tcp::acceptor acceptor(executor);
      auto ec = openListener(acceptor, endpoint, true);
      if (!ec) {
        listeners.push_back(std::move(acceptor));
        break;
      }
      if (!firstError) firstError = ec;
    }
  } else {
    std::vector<std::pair<tcp::endpoint, boost::system::error_code>> failed;
    for (const auto& address :
         {asio::ip::address(asio::ip::address_v4::loopback()), asio::ip::address(asio::ip::address_v6::loopback())}) {
      tcp::acceptor acceptor(executor);
      tcp::endpoint endpoint(address, servicePort);
      if (auto ec = openListener(acceptor, endpoint, false)) {
        failed.emplace_back(endpoint, ec);
        if (!firstError) firstError = ec;
      } else {
        listeners.push_back(std::move(acceptor));
      }
    }
    if (!listeners.empty()) {
      for (const auto& [endpoint, ec] : failed) {
        std::string address = endpoint.address().to_string();
        if (endpoint.address().is_v6()) address = "[" + address + "]";
        logLine("Not listening on " + address + ":" + std::to_string(servicePort) + ": " + ec.message());
      }
    }
  }
  // A port we cannot bind leaves the program running without a service; the log says why.
  if (listeners.empty()) logLine("Cannot open port " + std::to_string(servicePort) + ": " + firstError.message());
  return listeners;
}

// "127.0.0.1:7788 and [::1]:7788": the addresses the listeners were bound to.
std::string describeListeners(const std::vector<tcp::acceptor>& listeners) {
  std::string text;
  for (size_t i = 0; i < listeners.size(); ++i) {
    boost::system::error_code ec;
    auto endpoint = listeners[i].local_endpoint(ec);
    if (ec) continue;
    if (!text.empty()) text += " and ";
    std::string address = endpoint.address().to_string();
    text += endpoint.address().is_v6() ? "[" + address + "]" : address;
    text += ":" + std::to_string(endpoint.port());
  }
  return text;
}

asio::awaitable<void> acceptConnections(tcp::acceptor& acceptor, std::shared_ptr<Service::Shared> service) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoffTimer(executor);
  std::chrono::steady_clock::duration backoff = firstAcceptBackoff;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(useTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, most likely: trying again at once would only spin.
      backoffTimer.expires_after(backoff);
      co_await backoffTimer.async_wait(useTuple);
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, maxAcceptBackoff);
      continue;
    }
    backoff = firstAcceptBackoff;
    setCloseOnExec(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A connection that fails in an unforeseen way (out of memory, say) ends alone.
    asio::co_spawn(executor, serveConnection(std::move(socket), service), [](std::exception_ptr error) {
      if (error) logLine("A connection ended on an error: " + describeException(error));
    });
  }
}

}  // namespace

Service::Service(ServiceConfig config, CredentialHold& hold)
    : config_(config),
      access_(std::make_shared<AccessControl>(config.listenAll)),
      cameras_(cameraFactories(hold), hold, config.limits),
      reaper_(asio::use_service<ChildReaper>(io_)) {}

Service::~Service() {
  stop();
  cameras_.forgetAll();
}

void Service::start() {
  Router mux;
  routeAccessPages(mux, *access_);
  // Finding cameras reaches other machines: the door lets only the service's own page start it.
  mux.handle("/discover", handleDiscover);
  mux.handle("/discover/streams", handleDiscoverStreams);
  mux.handle("/discover/probe", handleDiscoverProbe);
  mux.handle("/", handleIndex);
  mux.handle("/stream",
             [&cameras = cameras_](ResponseWriter& w, const Request& r) { return handleMJPEG(cameras, w, r); });
  mux.handle("/status", handleCameraStatus);
  mux.handle("/health", handleHealth);
  mux.handle(std::string(videoSocketPath), handleVideoWithoutUpgrade);
  Handler handler = corsMiddleware([mux = std::move(mux)](ResponseWriter& w, const Request& r) { return mux(w, r); });

  if (config_.listen) {
    // Opened here, before the loop runs, so that the start line can name what is really open.
    listeners_ = openListeners(io_.get_executor(), config_.listenAll, config_.port);
    if (!listeners_.empty()) logLine("Pellucam listening on " + describeListeners(listeners_));
    if (config_.listenAll && !listeners_.empty())
      logLine("Listening on every local address (--listen-all): other machines can use the service");
  }

  auto shared = std::make_shared<Shared>(
      Shared{std::move(handler), WaitingConnections(waitingConnectionCap()), access_, cameras_});
  for (tcp::acceptor& listener : listeners_) {
    asio::co_spawn(io_, acceptConnections(listener, shared), [](std::exception_ptr error) {
      if (error) logLine("A listener stopped on an error: " + describeException(error));
    });
  }
  thread_ = std::thread([this, work = asio::make_work_guard(io_)] {
    io_.run();
    std::lock_guard lock(mutex_);
    ended_ = true;
    endedCondition_.notify_all();
  });
}

bool Service::stop(std::chrono::milliseconds handlerLimit, std::chrono::milliseconds childrenLimit) {
  if (stopped_) return true;
  stopped_ = true;
  if (thread_.joinable()) {
    // Video sockets say why they end (their pages tell that from a lost camera); a busy loop gets
    // a moment for it, no more.
    auto told = std::make_shared<std::promise<void>>();
    auto toldFuture = told->get_future();
    asio::post(io_, [told] {
      closeVideoSocketsForStop();
      told->set_value();
    });
    toldFuture.wait_for(std::chrono::milliseconds(250));
    // Streams are not wound down one by one: their loop stops, so none of them starts a transcoder
    // or reports its camera as failed while the service ends.
    io_.stop();
    {
      std::unique_lock lock(mutex_);
      if (!endedCondition_.wait_for(lock, handlerLimit, [this] { return ended_; })) {
        // A handler that never returns: the loop's objects stay where they are.
        thread_.detach();
        reaper_.endAll(childrenLimit);
        return false;
      }
    }
    thread_.join();
  }
  // The loop is gone: what it owned is this thread's now.
  boost::system::error_code ignored;
  for (tcp::acceptor& listener : listeners_) listener.close(ignored);
  cameras_.retireAll();
  auto deadline = std::chrono::steady_clock::now() + childrenLimit;
  // No transcoder may outlive the service, no poller fetch on.
  reaper_.endAll(childrenLimit);
  return asio::use_service<ContextThreads>(io_).waitNone(deadline);
}

std::vector<unsigned short> Service::ports() const {
  std::vector<unsigned short> ports;
  for (const tcp::acceptor& listener : listeners_) {
    boost::system::error_code ec;
    auto endpoint = listener.local_endpoint(ec);
    if (!ec) ports.push_back(endpoint.port());
  }
  return ports;
}
