#include "mask.hpp"

#include <gtest/gtest.h>

TEST(MaskCredentials, HidesEverythingUpToTheLastAt) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"rtsp://admin:secret@10.0.0.5:554/s", "rtsp://***@10.0.0.5:554/s"},
      {"rtsp://admin:p@ss@cam/s", "rtsp://***@cam/s"},
      {"http://cam/snap?user=a@b", "http://***@b"},
      {"http://cam/snap", "http://cam/snap"},
      {"user@host", "user@host"},
      {"http://@cam", "http://***@cam"},
      {"Input #0, rtsp, from 'rtsp://u:p@cam/s':", "Input #0, rtsp, from 'rtsp://***@cam/s':"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(maskCredentials(c.url), c.shown) << c.url;
}
