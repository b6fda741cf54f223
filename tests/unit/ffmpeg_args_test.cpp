#include "ffmpeg/ffmpeg_args.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Limited range for every picture, then widened to the JPEG's full range by a table per plane.
const std::string fullRangeFilters =
    "lutyuv=y='clip((val-16)*255/219,0,255)':u='clip((val-128)*255/224+128,0,255)'"
    ":v='clip((val-128)*255/224+128,0,255)',setparams=range=pc";
const std::string filtersAt480 = "setpts=N/TB,scale=480:-1:out_range=tv,format=yuv420p," + fullRangeFilters;

}  // namespace

TEST(TranscoderArgs, MatchTheCommandLines) {
  const std::vector<std::string> log = {"-hide_banner", "-nostats", "-loglevel", "error"};
  auto output = [](std::initializer_list<const char*> filters) {
    std::vector<std::string> args = {"-an", "-sn", "-dn"};
    args.insert(args.end(), filters.begin(), filters.end());
    args.insert(args.end(), {"-fps_mode", "passthrough", "-threads", "1", "-strict", "unofficial", "-vcodec", "mjpeg",
                             "-q:v", "5", "-f", "mpjpeg", "-boundary_tag", "frame", "pipe:1"});
    return args;
  };
  auto line = [&](std::initializer_list<const char*> input, std::vector<std::string> outputArgs = {}) {
    std::vector<std::string> args = log;
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), outputArgs.begin(), outputArgs.end());
    return args;
  };
  EXPECT_EQ(rtspCopyArgs("rtsp://x"), line({"-rtsp_transport",
                                            "tcp",
                                            "-probesize",
                                            "100000",
                                            "-analyzeduration",
                                            "200000",
                                            "-fflags",
                                            "genpts+discardcorrupt",
                                            "-i",
                                            "rtsp://x",
                                            "-map",
                                            "0:v:0",
                                            "-an",
                                            "-sn",
                                            "-dn",
                                            "-c:v",
                                            "copy",
                                            "-f",
                                            "nut",
                                            "-write_index",
                                            "0",
                                            "-flush_packets",
                                            "1",
                                            "pipe:1"}));
  // Every width's transcoder of an RTSP camera has one command line: its filters come on descriptor 3.
  EXPECT_EQ(packetTranscoderArgs(), line({"-f", "nut", "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize",
                                          "0", "-threads", "1", "-max_pixels", "40000000", "-i", "pipe:0"},
                                         output({"-filter_script:v", "pipe:3"})));
  EXPECT_EQ(transcoderFilters(480), filtersAt480);
  // A transcoder started on kept pictures encodes from the newest of them on.
  EXPECT_EQ(transcoderFilters(1280, 2960),
            "select=gte(pts\\,2960),setpts=N/TB,scale=1280:-1:out_range=tv,format=yuv420p," + fullRangeFilters);
  EXPECT_EQ(snapshotTranscoderArgs(480),
            line({"-f", "mpjpeg", "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0", "-threads", "1",
                  "-max_pixels", "40000000", "-vcodec", "mjpeg", "-i", "pipe:0"},
                 output({"-vf", filtersAt480.c_str()})));
}

TEST(SnapshotPartHead, NamesThePictureLengthForTheDemuxer) {
  EXPECT_EQ(snapshotPartHead(12345), "\r\n--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 12345\r\n\r\n");
}

TEST(TranscoderArgs, ASnapshotTranscoderScalesToItsWidthStep) {
  auto args = snapshotTranscoderArgs(480);
  auto filter = std::find(args.begin(), args.end(), "-vf");
  ASSERT_LT(filter + 1, args.end());
  EXPECT_EQ(filter[1], filtersAt480);
}
