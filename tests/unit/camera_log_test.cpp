#include "camera/camera_history.hpp"
#include "camera/failure_reason.hpp"
#include "ffmpeg/ffmpeg_process.hpp"
#include "http/camera_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Captured {
  std::vector<std::string> lines;
  FfmpegLog::Writer writer() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

const Clock::time_point t0 = Clock::time_point() + 1h;

}  // namespace

TEST(FfmpegLog, AFloodGivesTheFirstLinesOfItsBurstThenOneCountAMinute) {
  Captured out;
  FfmpegLog log("pipe:0", "rtsp://***@cam/a", false, out.writer());
  // Two decoder errors per picture, 1000 pictures a second, for three minutes.
  for (int ms = 0; ms < 180'000; ++ms) {
    log.take("[h264 @ 0x55d0] decode_slice_header error", t0 + std::chrono::milliseconds(ms));
    log.take("[h264 @ 0x55d0] no frame!", t0 + std::chrono::milliseconds(ms));
  }
  log.finish();
  ASSERT_EQ(out.lines.size(), FfmpegLog::burstLines + 3u);
  EXPECT_EQ(out.lines[0], "[h264 @ 0x55d0] decode_slice_header error");
  for (size_t i = FfmpegLog::burstLines; i < out.lines.size(); ++i)
    EXPECT_TRUE(out.lines[i].ends_with(" lines of ffmpeg suppressed (rtsp://***@cam/a)")) << out.lines[i];
  // Every line is counted once: passed or in a count.
  unsigned long counted = FfmpegLog::burstLines;
  for (size_t i = FfmpegLog::burstLines; i < out.lines.size(); ++i) counted += std::stoul(out.lines[i]);
  EXPECT_EQ(counted, 360'000u);
}

TEST(FfmpegLog, ABurstAfterAQuietSpellGetsItsFirstLinesAgain) {
  Captured out;
  FfmpegLog log("pipe:0", "cam", false, out.writer());
  for (int i = 0; i < 20; ++i) log.take("error " + std::to_string(i), t0 + i * 1ms);
  auto later = t0 + FfmpegLog::quietGap + 1s;
  log.take("new error", later);
  log.finish();
  std::vector<std::string> expected = {
      "error 0", "error 1", "error 2", "error 3", "error 4", "15 lines of ffmpeg suppressed (cam)", "new error"};
  EXPECT_EQ(out.lines, expected);
}

TEST(FfmpegLog, LinesAreMaskedAndNoiseIsLeftOut) {
  Captured out;
  FfmpegLog log("pipe:0", "cam", false, out.writer());
  log.take("pipe:0: End of file", t0);
  log.take("[nut @ 0x5612] No main startcode found.", t0);
  log.take("", t0);
  log.take("[tcp @ 0x1] Connection to tcp://admin:secret@cam:554 failed", t0);
  log.finish();
  EXPECT_EQ(out.lines, std::vector<std::string>{"[tcp @ 0x1] Connection to tcp://***@cam:554 failed"});
}

TEST(FfmpegLog, ACameraConnectionTellsOnlyItsFirstExplanationWhenItFails) {
  const std::string url = "rtsp://admin:secret@cam/a";
  struct Case {
    const char* name;
    bool explain;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"first failure of a streak", true, {"[rtsp @ 0x2] method DESCRIBE failed: 404 Not Found"}},
      {"a repeat", false, {}},
  };
  for (const auto& c : cases) {
    Captured out;
    FfmpegLog log(url, "rtsp://***@cam/a", true, out.writer());
    log.take("[rtsp @ 0x2] method DESCRIBE failed: 404 Not Found", t0);
    log.take("[rtsp @ 0x2] another complaint: 401 Unauthorized", t0);
    log.take(url + ": Server returned 404 Not Found", t0);
    EXPECT_EQ(log.report().reason, FailureReason::notAStream) << c.name;
    EXPECT_EQ(log.report().finalError, "Server returned 404 Not Found") << c.name;
    log.failed(c.explain);
    log.take("late line", t0);
    log.finish();
    EXPECT_EQ(out.lines, c.expected) << c.name;
  }
}

TEST(FfmpegLog, ACameraConnectionThatPlaysPassesWhatItHeldThroughTheLimit) {
  Captured out;
  FfmpegLog log("rtsp://cam/a", "rtsp://cam/a", true, out.writer());
  for (int i = 0; i < 20; ++i) log.take("probe error " + std::to_string(i), t0);
  EXPECT_TRUE(out.lines.empty());
  log.playing(t0);
  log.take("[tcp @ 0x1] Connection reset by peer", t0);
  log.take("rtsp://cam/a: End of file", t0);  // its final line repeats the service's own
  // Failing after it played, it keeps the count and tells no explanation twice.
  log.failed(true);
  ASSERT_EQ(out.lines.size(), FfmpegLog::burstLines + 1u);
  EXPECT_EQ(out.lines.front(), "probe error 0");
  EXPECT_EQ(out.lines.back(), "16 lines of ffmpeg suppressed (rtsp://cam/a)");
}

TEST(FfmpegLog, ARefusedLoginAndMissingTimestampsAreReported) {
  FfmpegLog log("rtsp://u:p@cam/a", "rtsp://***@cam/a", true, [](std::string_view) {});
  log.take("[rtsp @ 0x1] method DESCRIBE failed: 401 Unauthorized", t0);
  log.take("[nut @ 0x3] Negative pts not supported stream 0", t0);
  EXPECT_EQ(log.report().refusedLogin, 401);
  EXPECT_TRUE(log.report().missingTimestamps);
  EXPECT_EQ(log.report().reason, FailureReason::loginRefused);
}

TEST(FailureReason, WhatTheServiceMeetsTellsTheReason) {
  struct Case {
    std::string_view text;
    std::optional<FailureReason> fromFfmpeg;
  };
  const Case ffmpegLines[] = {
      {"[tcp @ 0x5] Connection to tcp://127.0.0.1:9?timeout=0 failed: Connection refused", FailureReason::unreachable},
      {"[tcp @ 0x5] Connection to tcp://10.9.9.9:554?timeout=0 failed: Network is unreachable",
       FailureReason::unreachable},
      {"[tcp @ 0x5] Connection to tcp://10.9.9.9:554?timeout=0 failed: Connection timed out",
       FailureReason::unreachable},
      {"[tcp @ 0x5] Failed to resolve hostname cam.lan: Name or service not known", FailureReason::unreachable},
      {"[rtsp @ 0x5] method DESCRIBE failed: 401 Unauthorized", FailureReason::loginRefused},
      {"rtsp://cam/a: Server returned 403 Forbidden (access denied)", FailureReason::loginRefused},
      {"[rtsp @ 0x5] method DESCRIBE failed: 404 Not\x08"
       "Found",
       FailureReason::notAStream},
      {"rtsp://cam/a: Invalid data found when processing input", FailureReason::notAStream},
      {"[tcp @ 0x5] Port missing in uri", FailureReason::badAddress},
      {"[h264 @ 0x5] decode_slice_header error", std::nullopt},
  };
  for (const auto& c : ffmpegLines) EXPECT_EQ(reasonOfFfmpegLine(c.text), c.fromFfmpeg) << c.text;

  struct Miss {
    std::string_view text;
    FailureReason reason;
  };
  const Miss misses[] = {
      {"status 401", FailureReason::loginRefused},
      {"status 404", FailureReason::notAStream},
      {"status 503", FailureReason::unreachable},
      {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", FailureReason::unreachable},
      {"Connection timed out after 2001 milliseconds", FailureReason::unreachable},
      {"Could not resolve host: cam.lan", FailureReason::unreachable},
      {"Protocol \"ftp\" not supported or disabled in libcurl", FailureReason::badAddress},
      {"URL using bad/illegal format or missing URL", FailureReason::badAddress},
      {"answer is no JPEG picture", FailureReason::notAStream},
      {"picture of 9000x9000 is over 40 megapixels", FailureReason::notAStream},
      {"camera account held", FailureReason::held},
  };
  for (const auto& c : misses) EXPECT_EQ(reasonOfFetchMiss(c.text), c.reason) << c.text;

  for (std::string_view url : {"cam.lan/picture.jpg", "://cam", "ht tp://cam/a", "", "192.168.1.5:80/a"})
    EXPECT_TRUE(lacksScheme(url)) << url;
  for (std::string_view url : {"http://cam/a", "rtsp://u:p@cam/a", "svn+ssh://x"})
    EXPECT_FALSE(lacksScheme(url)) << url;
}

TEST(CameraHistory, AFailingCameraIsToldOnceThenOnceAMinuteThenWhenItPlays) {
  CameraHistory history;
  const std::string url = "rtsp://u:p@cam/a";
  std::vector<std::string> lines;
  auto now = t0;
  int starts = 0;
  // A page asking again 3 s after each failure, for ten minutes.
  for (int attempt = 0; attempt < 200; ++attempt, now += 3s) {
    if (history.connecting(url, now).logStart) ++starts;
    if (auto line =
            history.failed(url, "rtsp://***@cam/a", {FailureReason::unreachable, "Connection refused", {}}, now))
      lines.push_back(*line);
  }
  EXPECT_EQ(starts, 1);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Stream failed: rtsp://***@cam/a: Connection refused");
  EXPECT_EQ(lines[1], "Stream still failing: rtsp://***@cam/a: Connection refused (20 tries failed in the last 60 s)");

  auto begun = history.connecting(url, now);
  auto back = history.playing(url, "rtsp://***@cam/a", begun.connection, now);
  EXPECT_EQ(back, "Ondrix Streaming started: rtsp://***@cam/a (plays again after 200 tries failed)");
  EXPECT_EQ(history.status(url, now).state, CameraState::playing);
  // Playing on, it says nothing more; its next failure is news again.
  EXPECT_EQ(history.playing(url, "m", begun.connection, now), std::nullopt);
  EXPECT_EQ(history.failed(url, "m", {FailureReason::stopped, "no picture for 6 s", {}}, now + 1s),
            "Stream failed: m: no picture for 6 s");
}

TEST(CameraHistory, ANewReasonIsNewsButAHoldAfterARefusalIsTheSameTrouble) {
  CameraHistory history;
  const std::string url = "http://u:p@cam/a";
  auto failed = [&](FailureReason reason, std::chrono::seconds at) {
    return history.failed(url, "m", {reason, std::string(reasonCode(reason)), {}}, t0 + at).has_value();
  };
  EXPECT_TRUE(failed(FailureReason::loginRefused, 0s));
  EXPECT_FALSE(failed(FailureReason::held, 3s));
  EXPECT_FALSE(failed(FailureReason::loginRefused, 33s));
  EXPECT_TRUE(failed(FailureReason::unreachable, 36s));
  EXPECT_TRUE(history.repeats(url, FailureReason::unreachable, t0 + 37s));
  EXPECT_FALSE(history.repeats(url, FailureReason::notAStream, t0 + 37s));
  // Long forgotten: told again.
  EXPECT_TRUE(failed(FailureReason::unreachable, 36s + CameraHistory::streakMemory));
}

TEST(CameraHistory, StatusTellsWhatIsKnownForAMinute) {
  CameraHistory history;
  const std::string url = "rtsp://cam/a";
  EXPECT_EQ(history.status(url, t0).state, CameraState::unknown);

  auto begun = history.connecting(url, t0);
  EXPECT_EQ(cameraStatusJSON(history.status(url, t0)), R"({"state":"connecting"})");
  history.failed(url, "m", {FailureReason::held, "held", 30s}, t0 + 1s);
  EXPECT_EQ(cameraStatusJSON(history.status(url, t0 + 11s)), R"({"state":"failed","reason":"held","retryInMs":20000})");
  // A try after a failure is connecting, with the reason of the last one.
  auto again = history.connecting(url, t0 + 12s);
  EXPECT_EQ(cameraStatusJSON(history.status(url, t0 + 12s)), R"({"state":"connecting","reason":"held"})");
  // The earlier connection's end changes nothing of the later one's.
  history.ended(url, begun.connection, t0 + 13s);
  EXPECT_EQ(history.status(url, t0 + 13s).state, CameraState::connecting);
  history.ended(url, again.connection, t0 + 14s);
  EXPECT_EQ(history.status(url, t0 + 14s).state, CameraState::failed);
  EXPECT_EQ(history.status(url, t0 + 1s + CameraHistory::failureMemory).state, CameraState::unknown);

  // The service's own refusals show, but never over a camera that plays for someone else.
  const std::string busy = "rtsp://cam/b";
  history.refused(busy, FailureReason::busy, t0);
  EXPECT_EQ(cameraStatusJSON(history.status(busy, t0)), R"({"state":"failed","reason":"busy"})");
  auto playing = history.connecting(busy, t0);
  history.playing(busy, "m", playing.connection, t0);
  history.refused(busy, FailureReason::busy, t0);
  EXPECT_EQ(cameraStatusJSON(history.status(busy, t0)), R"({"state":"playing"})");
}

TEST(CameraHistory, TheTableStaysBoundedAndComparesWholeURLs) {
  CameraHistory history(8);
  for (int i = 0; i < 100; ++i)
    history.failed("rtsp://cam/" + std::to_string(i), "m", {FailureReason::unreachable, "x", {}}, t0 + i * 1s);
  EXPECT_EQ(history.size(), 8u);
  EXPECT_EQ(history.status("rtsp://cam/99", t0 + 100s).state, CameraState::failed);
  EXPECT_EQ(history.status("rtsp://cam/0", t0 + 100s).state, CameraState::unknown);
  // Two URLs that mask alike are two cameras.
  history.failed("rtsp://a:one@cam/x", "rtsp://***@cam/x", {FailureReason::loginRefused, "x", {}}, t0 + 100s);
  EXPECT_EQ(history.status("rtsp://a:two@cam/x", t0 + 100s).state, CameraState::unknown);
}
