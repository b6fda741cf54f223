// Snapshot fetches and the feeder against a real Apache 2 (mod_auth_digest, mod_auth_basic).
#include "snapshot/snapshot_fetch.hpp"
#include "camera/camera_account.hpp"
#include "camera/credential_hold.hpp"
#include "common/unique_fd.hpp"
#include "snapshot/snapshot_poller.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string digestPath = "/ISAPI/Streaming/channels/101/picture";
const std::string rawCredentials = "admin:p@ss:w%rd";  // "%rd" is no escape and stays as typed
const std::string encodedCredentials = "admin:p%40ss%3Aw%25rd";

struct LogEntry {
  int clientPort = 0;
  int status = 0;
  std::string target;
  std::string authorization;  // "-" when none
};

// The Apache of tests/support/apache_camera.py, one for the whole suite.
class Camera {
 public:
  bool start() {
    char pattern[] = "/tmp/pellucam-camera-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    dir_ = pattern;
    std::string script = std::string(PELLUCAM_SOURCE_DIR) + "/tests/support/apache_camera.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, dir_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    for (int i = 0; i < 300; ++i) {
      std::ifstream portFile(dir_ / "port");
      if (portFile >> port_ && accepts()) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return (pid_ = -1, false);
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  std::string url(const std::string& path, const std::string& userInfo = "") const {
    return "http://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string picture() const {
    std::ifstream in(dir_ / "www/open/picture.jpg", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir() const { return dir_; }
  int port() const { return port_; }

  // Access-log lines written since the last call. Apache writes them after the answer, so give it
  // a moment.
  std::vector<LogEntry> newLogEntries() {
    std::this_thread::sleep_for(100ms);
    std::ifstream in(dir_ / "access.log");
    std::vector<LogEntry> entries;
    std::string line;
    for (size_t n = 0; std::getline(in, line); ++n) {
      if (n < logLinesSeen_) continue;
      ++logLinesSeen_;
      std::istringstream fields(line);
      LogEntry e;
      int keepAlive = 0;
      fields >> e.clientPort >> keepAlive >> e.status >> e.target;
      std::getline(fields, e.authorization);
      e.authorization = e.authorization.substr(2, e.authorization.size() - 3);  // drop ` "` and `"`
      for (size_t at; (at = e.authorization.find("\\\"")) != std::string::npos;) e.authorization.erase(at, 1);
      entries.push_back(e);
    }
    return entries;
  }

 private:
  bool accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  size_t logLinesSeen_ = 0;
};

Camera* camera = nullptr;

std::set<int> openDescriptors() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(entry.path().filename()));
  return fds;
}
// Whatever the test runner handed down is not ours to judge.
const std::set<int> inheritedDescriptors = openDescriptors();

class SnapshotFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // as the service does
    camera = new Camera;
    if (!camera->start()) {
      camera->stop();
      delete camera;
      camera = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (camera) camera->stop();
    delete camera;
    camera = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(camera, nullptr) << "Apache did not start";
    camera->newLogEntries();
  }
  HttpSession session;
};

TEST_F(SnapshotFetch, AnswersEachCameraAsItAsks) {
  const std::string picture = camera->picture();
  ASSERT_GT(picture.size(), 1000u);
  using enum FetchFailure;
  struct Case {
    std::string url;
    std::string error;  // "" for success with the picture
    FetchFailure failure;
    size_t requests;  // that reach the camera
  };
  const Case cases[] = {
      {camera->url("/open/picture.jpg"), "", none, 1},
      {camera->url("/basic/picture.jpg", rawCredentials), "", none, 1},
      {camera->url("/basic/picture.jpg", encodedCredentials), "", none, 1},
      {camera->url("/basic/picture.jpg", "admin:wrong"), "status 401", refused, 1},  // no Digest to try
      {camera->url(digestPath, rawCredentials), "", none, 2},
      {camera->url(digestPath + "?snapShotImageType=JPEG", encodedCredentials), "", none, 2},  // uri has the query
      {camera->url(digestPath, "admin:wrong"), "status 401", refused, 2},
      {camera->url(digestPath), "status 401", status, 1},  // nothing to answer the challenge with
      {camera->url("/missing.jpg"), "status 404", status, 1},
      {camera->url("/hop/9"), "", none, 10},  // ten requests in a chain
  };
  for (const auto& c : cases) {
    auto result = fetchSnapshot(session, c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(result.image) << c.url << ": " << result.error;
      EXPECT_EQ(*result.image, picture) << c.url;
    } else {
      EXPECT_FALSE(result.image) << c.url;
      EXPECT_EQ(result.error, c.error) << c.url;
    }
    EXPECT_EQ(result.failure, c.failure) << c.url;
    EXPECT_EQ(camera->newLogEntries().size(), c.requests) << c.url;
  }
}

TEST_F(SnapshotFetch, NeverLeavesHttpOrHttps) {
  auto file = camera->dir() / "www/open/picture.jpg";
  const std::string urls[] = {
      "file://" + file.string(),
      "ftp://127.0.0.1:" + std::to_string(camera->port()) + "/open/picture.jpg",
      "gopher://127.0.0.1:" + std::to_string(camera->port()) + "/open/picture.jpg",
      "RTSP://127.0.0.1:" + std::to_string(camera->port()) + "/open/picture.jpg",
      camera->url("/tofile"),  // a redirect to a local file
      camera->url("/toftp"),
      camera->url("/hop/10"),  // a tenth redirect answer in a row
      "http://[127.0.0.1/open/picture.jpg",
      "127.0.0.1/open/picture.jpg",
  };
  for (const auto& url : urls) {
    auto result = fetchSnapshot(session, url);
    EXPECT_FALSE(result.image) << url;
    EXPECT_FALSE(result.error.empty()) << url;
  }
}

// Once a camera has challenged, its nonce is reused with a rising count, and Basic never goes out
// to it again, from this poller or any later one.
TEST_F(SnapshotFetch, DigestIsOneRequestPerFetchOnceChallenged) {
  const std::string url = camera->url(digestPath + "?poller=first", rawCredentials);
  {
    // A camera this process has not met yet (Apache challenges before it looks for the file).
    CameraAuth unknown(camera->url("/ISAPI/never/met", rawCredentials));
    EXPECT_EQ(fetchSnapshot(session, camera->url("/ISAPI/never/met", rawCredentials), &unknown).status, 404);
    auto log = camera->newLogEntries();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].authorization, "Basic YWRtaW46cEBzczp3JXJk") << "the URL's credentials, before any challenge";
    EXPECT_TRUE(log[1].authorization.starts_with("Digest ")) << log[1].authorization;
  }
  CameraAuth auth(url);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fetchSnapshot(session, url, &auth).image) << i;
  auto log = camera->newLogEntries();
  // The challenge (to Basic credentials, unless an earlier test met this camera), then one request
  // per fetch.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].status, 401);
  for (size_t i = 1; i < log.size(); ++i) EXPECT_FALSE(log[i].authorization.starts_with("Basic ")) << i;
  for (int n = 1; n <= 5; ++n) {
    const auto& entry = log[static_cast<size_t>(n)];
    EXPECT_EQ(entry.status, 200);
    EXPECT_TRUE(entry.authorization.starts_with("Digest username=\"admin\", realm=\"cam\", nonce=\""))
        << entry.authorization;
    EXPECT_NE(entry.authorization.find("nc=0000000" + std::to_string(n)), std::string::npos) << entry.authorization;
    EXPECT_NE(entry.authorization.find("opaque=\""), std::string::npos) << entry.authorization;
  }

  // Another poller of the same camera: no Basic either, one challenge, then its own count.
  CameraAuth second(camera->url(digestPath + "?poller=second", rawCredentials));
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(fetchSnapshot(session, camera->url(digestPath + "?poller=second", rawCredentials), &second).image);
  log = camera->newLogEntries();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].authorization, "-");
  EXPECT_EQ(log[0].status, 401);
  EXPECT_NE(log[2].authorization.find("nc=00000002"), std::string::npos) << log[2].authorization;
}

// A nonce the camera no longer takes is replaced within the same fetch; a wrong password's answer
// to a fresh nonce is a refusal at once.
TEST_F(SnapshotFetch, ANonceTheCameraDropsIsRenewedAndAWrongPasswordRefused) {
  const std::string url = camera->url(digestPath + "?poller=renewed", rawCredentials);
  CameraAuth auth(url);
  ASSERT_TRUE(fetchSnapshot(session, url, &auth).image);
  // Apache forgets its nonces when it restarts gracefully; a copy of the state with a nonce it never
  // gave stands in for that.
  CameraAuth stranger(url);
  ASSERT_TRUE(stranger.takeChallenge(R"(Digest realm="cam", nonce="bm90IGEgbm9uY2U=", qop="auth")"));
  camera->newLogEntries();
  (void)stranger.nextAuthorization();  // the nonce counts as used once
  auto renewed = fetchSnapshot(session, url, &stranger);
  EXPECT_TRUE(renewed.image) << renewed.error;
  auto log = camera->newLogEntries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 401);
  EXPECT_EQ(log[1].status, 200);

  const std::string wrong = camera->url(digestPath + "?poller=wrong", "admin:wrong");
  CameraAuth refused(wrong);
  auto result = fetchSnapshot(session, wrong, &refused);
  EXPECT_EQ(result.failure, FetchFailure::refused);
  EXPECT_EQ(camera->newLogEntries().size(), 2u);
}

TEST_F(SnapshotFetch, BasicGoesOutWithTheFirstRequest) {
  ASSERT_TRUE(fetchSnapshot(session, camera->url("/basic/picture.jpg", rawCredentials)).image);
  auto log = camera->newLogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].authorization, "Basic YWRtaW46cEBzczp3JXJk");  // admin:p@ss:w%rd
}

TEST_F(SnapshotFetch, SessionKeepsOneConnectionAcrossFetches) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(fetchSnapshot(session, camera->url("/open/picture.jpg")).image);
    ASSERT_TRUE(fetchSnapshot(session, camera->url(digestPath, rawCredentials)).image);
  }
  std::set<int> connections;
  for (auto& e : camera->newLogEntries()) connections.insert(e.clientPort);
  EXPECT_EQ(connections.size(), 1u) << "the 401s and the pictures all go over one kept-alive connection";
}

// libcurl's own wake-up socket pair (AF_UNIX) is not close-on-exec; keeping it out of children is
// the process spawner's job.
TEST_F(SnapshotFetch, CameraConnectionsAreNotInherited) {
  ASSERT_TRUE(fetchSnapshot(session, camera->url("/open/picture.jpg")).image);
  ASSERT_TRUE(fetchSnapshot(session, camera->url(digestPath, rawCredentials)).image);
  int connections = 0;
  for (int fd : openDescriptors()) {
    int domain = 0;
    socklen_t length = sizeof domain;
    if (inheritedDescriptors.contains(fd) || getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
        (domain != AF_INET && domain != AF_INET6))
      continue;
    ++connections;
    int flags = fcntl(fd, F_GETFD);
    std::error_code ignored;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd << " -> "
                                    << fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
  }
  EXPECT_GE(connections, 1) << "the kept-alive camera connection";
}

// A listening socket on a free loopback port, for the cameras these tests write themselves.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    listen(fd_, backlog);
  }
  ~LoopbackListener() { close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int get() const { return fd_; }
  // Wakes a thread blocked in accept().
  void stopAccepting() { shutdown(fd_, SHUT_RDWR); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/picture.jpg"; }

 private:
  int fd_;
  int port_ = 0;
};

// A camera that announces a large picture, sends part of it, and then stalls, closes or resets.
class CuttingCamera {
 public:
  enum class Cut { stall, close, reset };
  CuttingCamera(std::string partialBody, Cut cut) : listener_(1), body_(std::move(partialBody)), cut_(cut) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingCamera() {
    listener_.stopAccepting();
    thread_.join();
  }
  std::string url() const { return listener_.url(); }

 private:
  void serve() {
    int peer = accept(listener_.get(), nullptr, nullptr);
    if (peer < 0) return;
    char request[4096];
    (void)!read(peer, request, sizeof request);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 1000000\r\n\r\n" + body_;
    (void)!write(peer, answer.data(), answer.size());
    if (cut_ == Cut::stall) {
      // Hold the connection open until the client gives up (bounded, should it never).
      timeval limit{8, 0};
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      (void)!read(peer, request, sizeof request);
    } else if (cut_ == Cut::reset) {
      linger abort{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(peer);
  }

  LoopbackListener listener_;
  std::string body_;
  Cut cut_;
  std::thread thread_;
};

TEST(SnapshotCut, APictureThatDoesNotArriveWholeIsNoImage) {
  struct Case {
    const char* name;
    CuttingCamera::Cut cut;
  };
  const Case cases[] = {
      {"stalled past the time-out", CuttingCamera::Cut::stall},
      {"closed short of its length", CuttingCamera::Cut::close},
      {"reset", CuttingCamera::Cut::reset},
  };
  for (const auto& c : cases) {
    CuttingCamera camera("\xFF\xD8" + std::string(1000, 'x'), c.cut);
    HttpSession session;
    auto started = std::chrono::steady_clock::now();
    auto result = fetchSnapshot(session, camera.url());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(result.image) << c.name;
    EXPECT_EQ(result.failure, FetchFailure::cutShort) << c.name << ": " << result.error;
    EXPECT_TRUE(result.error.starts_with("picture cut short: ")) << result.error;
    if (c.cut == CuttingCamera::Cut::stall) {
      EXPECT_GE(took, 1900ms);
      EXPECT_LT(took, 5s);
    }
  }
}

}  // namespace

// The pictures a feeder handed on, from its thread.
struct Delivered {
  void add(std::string_view picture) {
    std::lock_guard lock(mutex);
    if (pictures.empty()) first = std::chrono::steady_clock::now();
    pictures.emplace_back(picture);
  }
  std::mutex mutex;
  std::vector<std::string> pictures;
  std::chrono::steady_clock::time_point first;
};

// One feeder on a thread of its own.
struct FeederRun {
  FeederRun(boost::asio::io_context& io, const std::string& url)
      : stop(io.get_executor()), firstImage(io.get_executor()) {
    thread = std::thread([this, url] {
      feedSnapshots([this](std::string_view picture) { delivered.add(picture); }, stop, url, credentialHold(),
                    &firstImage, report);
      ended = std::chrono::steady_clock::now();
    });
  }
  ~FeederRun() { finish(); }
  // For a feeder that ends by itself.
  void waitForEnd() { thread.join(); }
  void finish() {
    stop.raise();
    if (thread.joinable()) thread.join();
  }
  StopSignal stop;
  OneShotEvent firstImage;
  std::shared_ptr<FeedReport> report = std::make_shared<FeedReport>();
  Delivered delivered;
  std::chrono::steady_clock::time_point ended;
  std::thread thread;
};

TEST_F(SnapshotFetch, FeederHandsOnWholeImagesUntilStopped) {
  boost::asio::io_context io;
  auto started = std::chrono::steady_clock::now();
  FeederRun run(io, camera->url(digestPath, encodedCredentials));
  std::this_thread::sleep_for(1s);
  auto stopped = std::chrono::steady_clock::now();
  run.finish();

  const auto& pictures = run.delivered.pictures;
  ASSERT_FALSE(pictures.empty());
  EXPECT_GE(run.delivered.first - started, 33ms) << "the first fetch waits for the first tick";
  for (size_t i = 0; i < pictures.size(); ++i) ASSERT_EQ(pictures[i], camera->picture()) << "image " << i;
  size_t images = pictures.size();
  auto log = camera->newLogEntries();
  // One challenge, then one request per tick with the nonce reused.
  EXPECT_EQ(log.size(), images + 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const LogEntry& e) { return e.status == 401; }), 1);
  // Never more than one fetch per tick; the lower bound only guards against a stalled feeder.
  EXPECT_LE(images, static_cast<size_t>((stopped - started) / 33ms) + 1);
  EXPECT_GE(images, 5u);
  std::printf("feeder: %zu images in %.2f s, stopped %.0f ms after the signal\n", images,
              std::chrono::duration<double>(stopped - started).count(),
              std::chrono::duration<double, std::milli>(run.ended - stopped).count());
}

// A refused login ends the feeder by itself, without a stop signal, and holds the URL: a feeder
// that starts later asks the camera nothing. Another password is asked at once.
TEST_F(SnapshotFetch, FeederEndsAtARefusedLoginAndTheNextOneAsksNothing) {
  const std::string held = camera->url(digestPath + "?feeder=held", "admin:wrong");
  boost::asio::io_context io;
  FeederRun first(io, held);
  first.waitForEnd();  // the feeder closed its end: it has ended
  ASSERT_TRUE(first.report->end());
  EXPECT_EQ(first.report->end()->kind, FeedEnd::Kind::refused);
  EXPECT_EQ(first.report->end()->status, 401);
  EXPECT_EQ(describe(*first.report->end()), "camera refused the credentials (401)");
  EXPECT_EQ(camera->newLogEntries().size(), 2u) << "Basic, then the Digest answer";
  first.finish();

  FeederRun second(io, held);
  second.waitForEnd();
  EXPECT_EQ(second.report->end()->kind, FeedEnd::Kind::refused);
  second.finish();
  EXPECT_EQ(camera->newLogEntries().size(), 0u) << "a held URL is not fetched";

  FeederRun right(io, camera->url(digestPath + "?feeder=held", rawCredentials));
  std::this_thread::sleep_for(300ms);
  right.finish();
  EXPECT_TRUE(right.firstImage.isRaised());
  EXPECT_EQ(right.report->end()->kind, FeedEnd::Kind::stopped);
}

// The service checks a URL's account by its text, without waiting on name resolution; a name that
// the text does not give away is caught by the feeder once its connection shows the address, before
// any credentials go out.
TEST_F(SnapshotFetch, AnAccountHeldByItsAddressIsNotAskedUnderAnotherName) {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  bool loopback = getaddrinfo(name, nullptr, &hints, &found) == 0 && found &&
                  ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) == INADDR_LOOPBACK;
  if (found) freeaddrinfo(found);
  if (!loopback || canonicalHost(name) == "loopback") GTEST_SKIP() << "no host name that resolves to 127.0.0.1";

  for (int i = 0; i < accountRefusalLimit; ++i)
    credentialHold().hold(camera->url("/open/picture.jpg", "ghost:guess" + std::to_string(i)), 401);
  const std::string named =
      "http://ghost:right@" + std::string(name) + ":" + std::to_string(camera->port()) + "/open/picture.jpg";
  EXPECT_FALSE(credentialHold().isHeld(named)) << "known by its address only";
  boost::asio::io_context io;
  FeederRun run(io, named);
  run.waitForEnd();
  ASSERT_TRUE(run.report->end());
  EXPECT_EQ(run.report->end()->kind, FeedEnd::Kind::refused);
  run.finish();
  EXPECT_EQ(camera->newLogEntries().size(), 0u) << "a held account is not asked";
}

TEST_F(SnapshotFetch, EachFeederKeepsOneConnectionForItsWholeLife) {
  constexpr size_t feeders = 16;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<FeederRun>> runs;
  for (size_t i = 0; i < feeders; ++i)
    runs.push_back(std::make_unique<FeederRun>(io, camera->url("/open/picture.jpg?feeder=" + std::to_string(i))));
  std::this_thread::sleep_for(2s);
  for (auto& run : runs) run->finish();

  std::map<std::string, std::set<int>> connections;  // by feeder
  std::map<std::string, int> requests;
  for (auto& e : camera->newLogEntries()) {
    connections[e.target].insert(e.clientPort);
    ++requests[e.target];
  }
  ASSERT_EQ(connections.size(), feeders);
  std::set<int> all;
  for (auto& [target, ports] : connections) {
    EXPECT_EQ(ports.size(), 1u) << target << ": " << requests[target] << " requests";
    EXPECT_GE(requests[target], 3) << target;
    all.insert(ports.begin(), ports.end());
  }
  EXPECT_EQ(all.size(), feeders) << "each feeder has a connection of its own";
}

TEST_F(SnapshotFetch, FirstImageIsRaisedOnlyForAJPEG) {
  struct Case {
    std::string camera;
    std::string url;
    bool picture;
  };
  const Case cases[] = {
      {"open", camera->url("/open/picture.jpg"), true},
      {"digest", camera->url(digestPath, encodedCredentials), true},
      {"HTML error page with status 200", camera->url("/broken/error.html"), false},
      {"empty answer with status 200", camera->url("/broken/empty.jpg"), false},
      {"wrong password", camera->url(digestPath, "admin:wrong"), false},
      {"missing", camera->url("/missing.jpg"), false},
      {"down", "http://127.0.0.1:1/picture.jpg", false},
  };
  boost::asio::io_context io;
  std::vector<std::unique_ptr<FeederRun>> runs;
  for (const auto& c : cases) runs.push_back(std::make_unique<FeederRun>(io, c.url));
  std::this_thread::sleep_for(1500ms);
  for (auto& run : runs) run->finish();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(runs[i]->firstImage.isRaised(), cases[i].picture) << cases[i].camera;
    if (cases[i].picture) {
      const auto& pictures = runs[i]->delivered.pictures;
      ASSERT_FALSE(pictures.empty()) << cases[i].camera;
      EXPECT_EQ(pictures.front().compare(0, 2, "\xFF\xD8"), 0) << cases[i].camera;
    }
  }
}

// Answers every request with status 200 and a body of `size` bytes, or without end when -1.
class BulkCamera {
 public:
  explicit BulkCamera(long long size) : listener_(4), size_(size) {
    thread_ = std::thread([this] { serve(); });
  }
  ~BulkCamera() {
    listener_.stopAccepting();
    thread_.join();
  }
  std::string url() const { return listener_.url(); }

 private:
  void serve() {
    for (int peer; (peer = accept(listener_.get(), nullptr, nullptr)) >= 0; close(peer)) {
      char request[4096];
      (void)!read(peer, request, sizeof request);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n";
      if (size_ >= 0) head += "Content-Length: " + std::to_string(size_) + "\r\n";
      head += "\r\n";
      if (!writeAll(peer, head)) continue;
      // A bounded endless answer: the client has long given up when the time is over.
      timeval limit{3, 0};
      setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::string chunk(64 * 1024, 'x');
      chunk[0] = '\xFF', chunk[1] = '\xD8';
      auto until = std::chrono::steady_clock::now() + 10s;
      for (long long left = size_; (size_ < 0 || left > 0) && std::chrono::steady_clock::now() < until;) {
        size_t n = size_ < 0 ? chunk.size() : static_cast<size_t>(std::min<long long>(left, chunk.size()));
        if (!writeAll(peer, std::string_view(chunk).substr(0, n))) break;
        left -= static_cast<long long>(n);
      }
    }
  }

  LoopbackListener listener_;
  long long size_;
  std::thread thread_;
};

TEST(SnapshotSize, AnImageOverTheLimitFailsTheFetch) {
  struct Case {
    const char* name;
    long long size;
    bool image;
  };
  const long long limit = static_cast<long long>(maxSnapshotBytes);
  const Case cases[] = {
      {"at the limit", limit, true},
      {"one byte over", limit + 1, false},
      {"endless", -1, false},
  };
  for (const auto& c : cases) {
    BulkCamera bulk(c.size);
    HttpSession session;
    auto started = std::chrono::steady_clock::now();
    auto result = fetchSnapshot(session, bulk.url());
    auto took = std::chrono::steady_clock::now() - started;
    if (c.image) {
      ASSERT_TRUE(result.image) << c.name << ": " << result.error;
      EXPECT_EQ(result.image->size(), maxSnapshotBytes) << c.name;
    } else {
      EXPECT_FALSE(result.image) << c.name;
      EXPECT_EQ(result.error, "image larger than 16 MB") << c.name;
      EXPECT_LT(took, 1900ms) << c.name << ": cut at the limit, not by the time-out";
    }
  }
}
