#include "camera/camera_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A camera that connects at once and ends as soon as it is told to.
struct FakeSource {
  FakeSource(asio::any_io_executor executor, CameraURL url, CameraReach reach)
      : url(std::move(url)), reach(reach), stop(executor), end(executor) {}

  const CameraURL& camera() const { return url; }
  std::string registryKey() const { return cameraRegistryKey(url.text(), reach); }
  bool isRTSP() const { return false; }
  bool retired() const { return retiredFlag; }
  bool attached() const { return sinks > 0; }
  size_t sinkCount() const { return static_cast<size_t>(sinks); }
  bool watchedDirectly() const { return watched; }
  Clock::time_point idleSince() const { return idle; }
  void retire(std::optional<std::string>) {
    retiredFlag = true;
    stop.raise();
  }
  void evict() {
    evicted = true;
    retire(std::nullopt);
  }
  asio::awaitable<void> run() {
    co_await stop.wait();
    end.raise();
  }
  void abandon() {}
  OneShotEvent& ended() { return end; }

  CameraURL url;
  CameraReach reach;
  OneShotEvent stop, end;
  int sinks = 0;
  bool watched = false;
  bool retiredFlag = false;
  bool evicted = false;
  Clock::time_point idle = Clock::now();
};

// A transcoder of one width; a test says how many viewers it has and since when it had none.
struct FakeOutput {
  FakeOutput(asio::any_io_executor executor, std::shared_ptr<FakeSource> source, int width)
      : camera(std::move(source)), width(width), stop(executor), end(executor) {}

  const std::shared_ptr<FakeSource>& source() const { return camera; }
  bool retired() const { return retiredFlag; }
  size_t viewerCount() const { return static_cast<size_t>(viewers); }
  bool lingering() const { return viewers == 0; }
  Clock::time_point idleSince() const { return idle; }
  void retire(std::optional<std::string>) {
    retiredFlag = true;
    stop.raise();
  }
  void start() { ++camera->sinks; }
  asio::awaitable<void> run() {
    co_await stop.wait();
    --camera->sinks;
    end.raise();
  }
  void abandon() {}
  OneShotEvent& ended() { return end; }

  std::shared_ptr<FakeSource> camera;
  int width;
  OneShotEvent stop, end;
  int viewers = 1;
  bool retiredFlag = false;
  Clock::time_point idle = Clock::now();
};

using Registry = BasicCameraRegistry<FakeSource, FakeOutput>;
using JoinedOutput = Joined<FakeOutput>;
using JoinedSource = Joined<FakeSource>;

class CameraRegistryTest : public ::testing::Test {
 protected:
  void make(CameraLimits limits) {
    Registry::Factories factories{
        [this](asio::any_io_executor executor, const CameraURL& url, CameraReach reach) {
          sources.push_back(std::make_shared<FakeSource>(executor, url, reach));
          return sources.back();
        },
        [this](asio::any_io_executor executor, std::shared_ptr<FakeSource> source, int width) {
          outputs.push_back(std::make_shared<FakeOutput>(executor, std::move(source), width));
          return outputs.back();
        },
        nullptr};
    registry = std::make_unique<Registry>(std::move(factories), hold, limits);
  }

  // Runs the loop until `work` is done; what gave way has ended by then, as the registry waits.
  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> result;
    // A loop that ran out of work stopped.
    io.restart();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await std::move(work); }, asio::detached);
    for (int turns = 0; !result && turns < 10000; ++turns) io.run_one_for(1s);
    // What a stop raised is settled too: the registry's counts are up to date.
    io.poll();
    EXPECT_TRUE(result) << "the join never finished";
    return *result;
  }

  JoinedOutput join(const std::string& url, int width = 640) {
    return run(registry->joinCamera(CameraURL(url), width));
  }
  JoinedSource joinSource(const std::string& url) { return run(registry->joinSource(CameraURL(url))); }

  std::shared_ptr<FakeOutput> output(const JoinedOutput& joined) {
    EXPECT_TRUE(joined) << "refused";
    return joined ? *joined : nullptr;
  }

  static std::optional<JoinRefusal> refusal(const auto& joined) {
    if (!joined) return joined.error();
    return std::nullopt;
  }

  // First, so that it goes last: the stand-ins' events are its timers.
  asio::io_context io;
  CredentialHold hold;
  std::vector<std::shared_ptr<FakeSource>> sources;
  std::vector<std::shared_ptr<FakeOutput>> outputs;
  std::unique_ptr<Registry> registry;
};

CameraLimits limitsOf(int cameras, int transcoders, int viewers = 64) {
  CameraLimits limits;
  limits.cameras = cameras;
  limits.transcoders = transcoders;
  limits.viewersPerTranscoder = viewers;
  return limits;
}

TEST_F(CameraRegistryTest, ViewersOfOneCameraAndWidthShareOneOutput) {
  make({});
  auto first = output(join("rtsp://cam/a"));
  auto again = output(join("rtsp://cam/a"));
  auto wider = output(join("rtsp://cam/a", 1280));
  EXPECT_EQ(first, again);
  EXPECT_NE(first, wider);
  EXPECT_EQ(wider->source(), first->source()) << "one camera connection for every width";
  EXPECT_EQ(sources.size(), 1u);
  EXPECT_EQ(registry->transcodersRunning(), 2);
}

// At the camera limit, the camera nobody watches gives way; one whose outputs still have viewers,
// or a video socket, never does.
TEST_F(CameraRegistryTest, AtTheCameraLimitTheIdlestUnwatchedCameraGivesWay) {
  make(limitsOf(3, 64));
  auto watched = output(join("rtsp://cam/watched"));
  auto lingering = output(join("rtsp://cam/lingering"));
  auto socket = *(joinSource("rtsp://cam/socket"));
  socket->watched = true;
  EXPECT_EQ(refusal(join("rtsp://cam/new")), JoinRefusal::tooManyTranscoders) << "nobody to give way";
  EXPECT_EQ(sources.size(), 3u) << "a full house with nobody idle starts nothing";

  // Its last viewer left: the camera lingers, and is the one to give way, its outputs with it.
  lingering->viewers = 0;
  auto fresh = output(join("rtsp://cam/new"));
  EXPECT_TRUE(lingering->source()->evicted);
  EXPECT_TRUE(lingering->retired());
  EXPECT_FALSE(watched->source()->retired());
  EXPECT_FALSE(socket->retired());
  EXPECT_EQ(registry->camerasRunning(), 3);
  EXPECT_NE(fresh, nullptr);
}

TEST_F(CameraRegistryTest, ACameraWithoutOutputsGivesWayBeforeOneWhoseOutputsLinger) {
  make(limitsOf(3, 64));
  auto lingering = output(join("rtsp://cam/lingering"));
  // Unwatched far longer than the others.
  lingering->viewers = 0;
  lingering->idle = Clock::now() - 1h;
  lingering->source()->idle = Clock::now() - 1h;
  auto bare = *(joinSource("rtsp://cam/bare"));
  auto older = *(joinSource("rtsp://cam/older"));
  older->idle = Clock::now() - 1min;
  output(join("rtsp://cam/new"));
  EXPECT_TRUE(older->evicted) << "idle longest among those without outputs";
  EXPECT_FALSE(bare->retired());
  EXPECT_FALSE(lingering->retired());
}

// At the transcoder limit only an output without viewers gives way, the one idle longest; its
// camera stays connected.
TEST_F(CameraRegistryTest, AtTheTranscoderLimitTheIdlestLingeringOutputGivesWay) {
  make(limitsOf(64, 3));
  auto busy = output(join("rtsp://cam/a", 320));
  auto idle = output(join("rtsp://cam/a", 640));
  auto idler = output(join("rtsp://cam/b", 640));
  EXPECT_EQ(refusal(join("rtsp://cam/a", 1280)), JoinRefusal::tooManyTranscoders);

  idle->viewers = 0;
  idler->viewers = 0;
  idler->idle = Clock::now() - 1min;
  auto wide = output(join("rtsp://cam/a", 1280));
  EXPECT_TRUE(idler->retired());
  EXPECT_FALSE(idle->retired());
  EXPECT_FALSE(busy->retired());
  EXPECT_FALSE(idler->source()->retired()) << "the camera outlives its width step";
  EXPECT_EQ(registry->transcodersRunning(), 3);
  EXPECT_EQ(wide->source(), busy->source());
}

TEST_F(CameraRegistryTest, AFullTranscoderAndAFullCameraTurnNewViewersAway) {
  make(limitsOf(64, 64, 2));
  auto shared = output(join("rtsp://cam/a"));
  shared->viewers = 2;
  EXPECT_EQ(refusal(join("rtsp://cam/a")), JoinRefusal::tooManyViewers);
  EXPECT_TRUE(output(join("rtsp://cam/a", 320))) << "another width is another transcoder";

  // The camera now has two sinks (the two widths): a video socket is one viewer too many.
  EXPECT_EQ(refusal(joinSource("rtsp://cam/a")), JoinRefusal::tooManyViewers);
  EXPECT_FALSE(refusal(joinSource("rtsp://cam/b")));
}

// A start is a new camera or a new width: a running output costs nothing.
TEST_F(CameraRegistryTest, StartsBeyondTheBudgetAreRefused) {
  auto limits = limitsOf(64, 64);
  limits.startBurst = 2;
  limits.startsPerSecond = 0.001;
  make(limits);
  auto a = output(join("rtsp://cam/a"));
  EXPECT_TRUE(output(join("rtsp://cam/a", 320)));
  EXPECT_EQ(output(join("rtsp://cam/a")), a);
  EXPECT_EQ(refusal(join("rtsp://cam/b")), JoinRefusal::tooManyStarts);
  EXPECT_EQ(refusal(join("rtsp://cam/a", 1280)), JoinRefusal::tooManyStarts);
  EXPECT_EQ(refusal(joinSource("rtsp://cam/c")), JoinRefusal::tooManyStarts);
  EXPECT_EQ(sources.size(), 1u);
}

TEST_F(CameraRegistryTest, AHeldLoginStartsNothing) {
  make({});
  hold.hold("rtsp://user:guess@cam/a", 401);
  EXPECT_EQ(refusal(join("rtsp://user:guess@cam/a")), JoinRefusal::credentialsRefused);
  EXPECT_EQ(refusal(joinSource("rtsp://user:guess@cam/a")), JoinRefusal::credentialsRefused);
  EXPECT_TRUE(sources.empty()) << "the camera is not asked again";
  EXPECT_TRUE(output(join("rtsp://cam/other")));
}

TEST_F(CameraRegistryTest, RetireAllEndsEveryCamera) {
  make({});
  output(join("rtsp://cam/a"));
  joinSource("rtsp://cam/b");
  registry->retireAll();
  io.poll();
  for (auto& source : sources) EXPECT_TRUE(source->retired()) << source->url.text();
  EXPECT_EQ(registry->camerasRunning(), 0);
  EXPECT_FALSE(sources[0]->evicted) << "an end, not a camera making way";
}

}  // namespace
