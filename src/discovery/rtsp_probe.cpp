#include "discovery/rtsp_probe.hpp"

#include "discovery/camera_exchange.hpp"
#include "discovery/discovery_text.hpp"
#include "discovery/sdp_info.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace discovery {

const std::vector<RtspPathCandidate> rtspPathTable = {
    {"/Streaming/Channels/101", "main"},
    {"/Streaming/Channels/102", "sub"},
    {"/cam/realmonitor?channel=1&subtype=0", "main"},
    {"/cam/realmonitor?channel=1&subtype=1", "sub"},
    {"/h264Preview_01_main", "main"},
    {"/h264Preview_01_sub", "sub"},
    {"/stream1", "main"},
    {"/stream2", "sub"},
    {"/axis-media/media.amp", "main"},
    {"/unicast/c1/s0/live", "main"},
    {"/unicast/c1/s1/live", "sub"},
    {"/profile2/media.smp", "main"},
    {"/live", "main"},
    {"/h264", "main"},
    {"/live.sdp", "main"},
    {"/", "main"},
};

namespace {

constexpr unsigned short onvifPorts[] = {80, 8000, 2020, 8080, 8899};
constexpr unsigned short rtspPorts[] = {554, 8554};
constexpr auto onvifProbeTimeout = std::chrono::milliseconds(1500);
constexpr auto optionsTimeout = std::chrono::milliseconds(1500);
constexpr auto describeTimeout = std::chrono::milliseconds(2000);

// Runs job(0..count-1) on at most `concurrency` threads and waits for all of them.
template <class Job>
void runBounded(std::size_t count, std::size_t concurrency, Job job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  for (std::size_t i = 0; i < std::min(count, concurrency); ++i)
    workers.emplace_back([&] {
      for (std::size_t at; (at = next++) < count;) job(at);
    });
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string hostInUrl(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

bool splitBareAddress(std::string_view address, std::string& host, unsigned short& port) {
  port = 0;
  if (address.empty() || address.size() > 253) return false;
  std::string_view hostPart = address;
  std::string_view portPart;
  if (address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return false;
    hostPart = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portPart = rest.substr(1);
    }
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(hostPart, error);
    if (error) return false;
  } else {
    auto colon = address.find(':');
    if (colon != std::string_view::npos) {
      hostPart = address.substr(0, colon);
      portPart = address.substr(colon + 1);
    }
    if (hostPart.empty()) return false;
    for (char c : hostPart)
      if (!isHostChar(c)) return false;
  }
  if (address.find(':') != std::string_view::npos && address.front() != '[' && portPart.empty()) return false;
  if (!portPart.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), value);
    if (error != std::errc() || end != portPart.data() + portPart.size() || value == 0 || value > 65535) return false;
    port = static_cast<unsigned short>(value);
  }
  host = std::string(hostPart);
  return true;
}

StreamsResult probeAddress(std::string_view address, std::string_view user, std::string_view password) {
  StreamsResult result;
  std::string host;
  unsigned short givenPort = 0;
  if (!splitBareAddress(address, host, givenPort)) {
    result.failure = StreamsFailure::noAnswer;
    return result;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::string urlHost = hostInUrl(host);

  // ONVIF first: a camera that has it tells its streams itself, H.265 ones included.
  std::vector<unsigned short> ports;
  if (givenPort)
    ports.push_back(givenPort);
  else
    ports.assign(std::begin(onvifPorts), std::end(onvifPorts));
  std::vector<char> onvifAt(ports.size(), 0);
  runBounded(ports.size(), ports.size(), [&](std::size_t i) {
    onvifAt[i] =
        answersOnvif("http://" + urlHost + ":" + std::to_string(ports[i]) + "/onvif/device_service", onvifProbeTimeout);
  });
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (!onvifAt[i]) continue;
    auto onvif = readOnvifStreams("http://" + urlHost + ":" + std::to_string(ports[i]) + "/onvif/device_service", user,
                                  password);
    if (onvif.failure == StreamsFailure::none || onvif.failure == StreamsFailure::loginRefused) return onvif;
  }

  std::vector<unsigned short> rtsp;
  if (givenPort)
    rtsp.push_back(givenPort);
  else
    rtsp.assign(std::begin(rtspPorts), std::end(rtspPorts));
  std::vector<char> speaksRtsp(rtsp.size(), 0);
  runBounded(rtsp.size(), rtsp.size(), [&](std::size_t i) {
    auto answer = rtspRequest("rtsp://" + urlHost + ":" + std::to_string(rtsp[i]) + "/", RtspMethod::options, user,
                              password, optionsTimeout);
    speaksRtsp[i] = answer.answered;
  });

  struct Candidate {
    unsigned short port;
    const RtspPathCandidate* path;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < rtsp.size(); ++i)
    if (speaksRtsp[i])
      for (const auto& path : rtspPathTable) candidates.push_back({rtsp[i], &path});

  struct Found {
    std::optional<VideoInfo> video;
    bool refused = false;
  };
  std::vector<Found> found(candidates.size());
  // A camera that refuses the login on one path refuses it on all of them: it is asked no more,
  // since many lock an account after a few refusals. Each port's first path goes alone, so that
  // a wrong password usually costs one refusal, and never more than the DESCRIBEs under way.
  auto portRefused = std::make_unique<std::atomic<bool>[]>(rtsp.size());
  auto portIndex = [&](unsigned short port) {
    return static_cast<std::size_t>(std::find(rtsp.begin(), rtsp.end(), port) - rtsp.begin());
  };
  auto describe = [&](std::size_t i) {
    std::size_t p = portIndex(candidates[i].port);
    if (portRefused[p] || std::chrono::steady_clock::now() - started > probeLimit) return;
    std::string url =
        "rtsp://" + urlHost + ":" + std::to_string(candidates[i].port) + std::string(candidates[i].path->path);
    auto answer = rtspRequest(url, RtspMethod::describe, user, password, describeTimeout);
    if (!answer.answered) return;
    if (answer.status == 401 || answer.status == 403) {
      found[i].refused = true;
      portRefused[p] = true;
    } else if (answer.status == 200) {
      found[i].video = videoInfoFromSdp(answer.body);
    }
  };
  std::vector<std::size_t> rest;
  for (std::size_t p = 0; p < rtsp.size(); ++p) {
    std::size_t first = candidates.size();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].port != rtsp[p]) continue;
      if (first == candidates.size())
        first = i;
      else
        rest.push_back(i);
    }
    if (first != candidates.size()) describe(first);
  }
  runBounded(rest.size(), rtspProbeConcurrency, [&](std::size_t k) { describe(rest[k]); });

  bool anyRefused = false;
  std::vector<std::string> seen;  // one offer per distinct stream: many cameras answer several paths
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    anyRefused = anyRefused || found[i].refused;
    const auto& video = found[i].video;
    if (!video || video->codec.empty()) continue;
    std::string identity = std::to_string(candidates[i].port) + " " + video->codec + " " + video->parameterSets + " " +
                           std::to_string(video->width) + "x" + std::to_string(video->height);
    if (!video->parameterSets.empty() && std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
    seen.push_back(identity);
    StreamOffer offer;
    std::string url =
        "rtsp://" + urlHost + ":" + std::to_string(candidates[i].port) + std::string(candidates[i].path->path);
    offer.url = withUserInfo(url, user, password);
    offer.kind = std::string(candidates[i].path->kind);
    offer.codec = video->codec;
    offer.width = video->width;
    offer.height = video->height;
    offer.fps = video->fps;
    result.streams.push_back(std::move(offer));
  }
  // Paths of several makers may answer: the largest picture among their main streams is the main.
  std::size_t main = result.streams.size();
  for (std::size_t i = 0; i < result.streams.size(); ++i) {
    const auto& s = result.streams[i];
    if (s.kind != "main") continue;
    if (main == result.streams.size() ||
        static_cast<long>(s.width) * s.height >
            static_cast<long>(result.streams[main].width) * result.streams[main].height)
      main = i;
  }
  for (std::size_t i = 0; i < result.streams.size(); ++i)
    if (i != main) result.streams[i].kind = "sub";
  if (result.streams.empty())
    result.failure = anyRefused ? StreamsFailure::loginRefused
                     : std::find(speaksRtsp.begin(), speaksRtsp.end(), 1) != speaksRtsp.end()
                         ? StreamsFailure::noStreams
                         : StreamsFailure::noAnswer;
  return result;
}

}  // namespace discovery
