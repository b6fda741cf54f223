#include "discovery/discovery_handlers.hpp"

#include "common/log.hpp"
#include "common/mask.hpp"
#include "discovery/discovery_text.hpp"
#include "discovery/onvif_client.hpp"
#include "discovery/rtsp_probe.hpp"
#include "discovery/ws_discovery.hpp"
#include "http/http_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace discovery;

namespace {

// Sixteen cameras read at once (the work waits on cameras, it hardly computes), so that a page
// asking for a whole network's cameras gets them together; requests beyond that wait their turn,
// and beyond maxPendingRequests in all the service answers 503 rather than queue without end.
constexpr std::size_t workerThreads = 16;
constexpr int maxPendingRequests = 64;

asio::thread_pool& workers() {
  // Never destroyed: a search may still run when the process ends.
  static auto* pool = new asio::thread_pool(workerThreads);
  return *pool;
}

std::atomic<int> pendingRequests{0};

// The last search's devices, for /discover/streams to find by id.
std::mutex devicesMutex;
std::vector<DiscoveredDevice> lastDevices;

// One search at a time: a request that comes while one runs gets that search's answer.
struct SharedSearch {
  std::mutex mutex;
  std::condition_variable ended;
  bool running = false;
  unsigned long generation = 0;
  std::vector<DiscoveredDevice> result;
};

std::vector<DiscoveredDevice> searchOnce() {
  static SharedSearch shared;
  std::unique_lock lock(shared.mutex);
  if (shared.running) {
    auto joined = shared.generation;
    shared.ended.wait(lock, [&] { return shared.generation != joined; });
    return shared.result;
  }
  shared.running = true;
  lock.unlock();
  auto found = discoverDevices();
  {
    std::lock_guard devices(devicesMutex);
    lastDevices = found;
  }
  lock.lock();
  shared.result = found;
  shared.running = false;
  ++shared.generation;
  shared.ended.notify_all();
  return found;
}

// Work travels into coroutines as a named std::function, made from named locals: GCC 12 builds a
// closure with init-captures that is a temporary inside a coroutine wrongly (its strings pointed
// into the coroutine's frame and were freed twice), so no handler makes one.
template <class Result>
asio::awaitable<Result> runWork(std::function<Result()> work) {
  try {
    co_return work();
  } catch (const std::exception&) {
    co_return Result{};
  }
}

// Runs `work` on a worker thread; the awaiting handler resumes on its own (io) thread.
template <class Result>
asio::awaitable<Result> onWorker(std::function<Result()> work) {
  co_return co_await asio::co_spawn(workers(), runWork<Result>(std::move(work)), asio::use_awaitable);
}

void answerJson(ResponseWriter& w, unsigned status, const std::string& json) {
  w.setStatus(status);
  w.header().set(http::field::content_type, "application/json");
  w.header().set(http::field::cache_control, "no-store");
  w.write(json);
}

bool requirePost(ResponseWriter& w, const Request& r) {
  if (r.method == "POST") return true;
  w.header().set(http::field::allow, "POST");
  answerJson(w, 405, "{\"error\":\"method\"}");
  return false;
}

// Counts a request for the queue bound for as long as it lives.
class PendingSlot {
 public:
  PendingSlot() : taken_(++pendingRequests <= maxPendingRequests) {}
  ~PendingSlot() { --pendingRequests; }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

std::string formValue(const Request& r, std::string_view key) { return firstQueryValue(r.body, key).value_or(""); }

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string streamsJson(const StreamsResult& result) {
  if (result.failure != StreamsFailure::none) return "{\"error\":" + jsonString(failureName(result.failure)) + "}";
  std::string json = "{\"streams\":[";
  for (std::size_t i = 0; i < result.streams.size(); ++i) {
    const auto& s = result.streams[i];
    if (i) json += ",";
    json += "{\"url\":" + jsonString(s.url) + ",\"kind\":" + jsonString(s.kind) + ",\"codec\":" + jsonString(s.codec) +
            ",\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) +
            ",\"fps\":" + number(s.fps) + ",\"snapshot\":" + jsonString(s.snapshotUrl) +
            ",\"name\":" + jsonString(s.name) + "}";
  }
  return json + "]}";
}

void logFailure(std::string_view what, std::string_view where, const StreamsResult& result) {
  if (result.failure == StreamsFailure::none) return;
  logLine("Discovery: " + std::string(what) + " " + maskCredentials(where) + ": " +
          std::string(failureName(result.failure)));
}

}  // namespace

asio::awaitable<void> handleDiscover(ResponseWriter& w, const Request& r) {
  if (!requirePost(w, r)) co_return;
  PendingSlot slot;
  if (!slot.taken()) {
    answerJson(w, 503, "{\"error\":\"busy\"}");
    co_return;
  }
  std::function<std::vector<DiscoveredDevice>()> work = searchOnce;
  auto devices = co_await onWorker(std::move(work));
  std::string json = "{\"devices\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    if (i) json += ",";
    json += "{\"id\":" + jsonString(d.id) + ",\"name\":" + jsonString(d.name) + ",\"model\":" + jsonString(d.model) +
            ",\"address\":" + jsonString(d.address) + ",\"xaddrs\":[";
    for (std::size_t j = 0; j < d.xaddrs.size(); ++j) json += (j ? "," : "") + jsonString(d.xaddrs[j]);
    // Whether a camera wants a login shows only when its media service is asked; nearly all do.
    json += "],\"needsLogin\":true}";
  }
  answerJson(w, 200, json + "]}");
}

asio::awaitable<void> handleDiscoverStreams(ResponseWriter& w, const Request& r) {
  if (!requirePost(w, r)) co_return;
  PendingSlot slot;
  if (!slot.taken()) {
    answerJson(w, 503, "{\"error\":\"busy\"}");
    co_return;
  }
  std::string id = formValue(r, "id");
  std::vector<std::string> xaddrs;
  if (!id.empty()) {
    std::lock_guard lock(devicesMutex);
    auto known = std::find_if(lastDevices.begin(), lastDevices.end(), [&](const auto& d) { return d.id == id; });
    if (known != lastDevices.end()) xaddrs = known->xaddrs;
  } else {
    xaddrs.push_back(formValue(r, "xaddr"));
  }
  std::erase_if(xaddrs, [](const std::string& xaddr) {
    auto parts = urlParts(xaddr);
    return !parts || (parts->scheme != "http" && parts->scheme != "https") || parts->hasUserInfo;
  });
  if (xaddrs.empty()) {
    answerJson(w, id.empty() ? 400 : 404, "{\"error\":\"unknown-device\"}");
    co_return;
  }
  std::string user = formValue(r, "user");
  std::string password = formValue(r, "password");
  // A device reached on several networks is asked on the next one when the first does not answer.
  std::function<StreamsResult()> work = [xaddrs, user, password] {
    StreamsResult result;
    for (std::size_t i = 0; i < xaddrs.size() && i < 3; ++i) {
      result = readOnvifStreams(xaddrs[i], user, password);
      if (result.failure != StreamsFailure::noAnswer) break;
    }
    return result;
  };
  auto result = co_await onWorker(std::move(work));
  const std::string& xaddr = xaddrs.front();
  logFailure("streams of", xaddr, result);
  answerJson(w, 200, streamsJson(result));
}

asio::awaitable<void> handleDiscoverProbe(ResponseWriter& w, const Request& r) {
  if (!requirePost(w, r)) co_return;
  PendingSlot slot;
  if (!slot.taken()) {
    answerJson(w, 503, "{\"error\":\"busy\"}");
    co_return;
  }
  std::string address = formValue(r, "address");
  std::string host;
  unsigned short port = 0;
  if (!splitBareAddress(address, host, port)) {
    answerJson(w, 400, "{\"error\":\"address\"}");
    co_return;
  }
  std::string user = formValue(r, "user");
  std::string password = formValue(r, "password");
  std::function<StreamsResult()> work = [address, user, password] { return probeAddress(address, user, password); };
  auto result = co_await onWorker(std::move(work));
  logFailure("probe of", address, result);
  answerJson(w, 200, streamsJson(result));
}
