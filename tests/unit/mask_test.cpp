#include "common/mask.hpp"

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

TEST(MaskCredentials, HidesCredentialsInTheQuery) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://cam/snap.cgi?usr=admin&pwd=secret", "http://cam/snap.cgi?usr=***&pwd=***"},
      {"http://cam/cgi-bin/CGIProxy.fcgi?cmd=snapPicture2&user=admin&password=s3cr3t&x=1",
       "http://cam/cgi-bin/CGIProxy.fcgi?cmd=snapPicture2&user=***&password=***&x=1"},
      // Every key, in any case; the value ends at the next parameter, a fragment or a blank.
      {"http://cam/a?PWD=1&Passwd=2;pass=3&UserName=4&token=5&KEY=6&auth=7#frag",
       "http://cam/a?PWD=***&Passwd=***;pass=***&UserName=***&token=***&KEY=***&auth=***#frag"},
      {"Input from 'http://cam/s?pwd=x y': refused", "Input from 'http://cam/s?pwd=*** y': refused"},
      // Keys are matched by what they hold, as cameras spell them.
      {"http://cam/snapshot.cgi?loginuse=admin&loginpas=SECRET", "http://cam/snapshot.cgi?loginuse=***&loginpas=***"},
      {"http://cam/s?apiKey=1&sessionToken=2&X-Amz-Signature=3&client_secret=4&Credential=5",
       "http://cam/s?apiKey=***&sessionToken=***&X-Amz-Signature=***&client_secret=***&Credential=***"},
      {"http://cam/s?ch=1&PassWord=2&usrName=3&pw=4&authcode=5&LOGIN=6&user_id=7",
       "http://cam/s?ch=1&PassWord=***&usrName=***&pw=***&authcode=***&LOGIN=***&user_id=***"},
      // Other keys, and a key without "=", stay.
      {"http://cam/s?channel=1&quality=high&resolution=640x480&pwd",
       "http://cam/s?channel=1&quality=high&resolution=640x480&pwd"},
      {"http://cam/s?channel=1&pwd=", "http://cam/s?channel=1&pwd=***"},
      // A camera URL nested, escaped, in another one, as a self-request would log it.
      {"http://127.0.0.1:7788/stream?url=http%3A%2F%2Fcam%2Fs%3Fuser%3Dadmin%26pwd%3Dsecret%26ch%3D1",
       "http://127.0.0.1:7788/stream?url=http%3A%2F%2Fcam%2Fs%3Fuser%3D***%26pwd%3D***%26ch%3D1"},
      {"http://127.0.0.1:7788/stream?url=http%3A%2F%2Fcam%2Fs.cgi%3Floginpas%3DSECRET",
       "http://127.0.0.1:7788/stream?url=http%3A%2F%2Fcam%2Fs.cgi%3Floginpas%3D***"},
      // Both at once.
      {"http://u:p@cam/s?token=abc", "http://***@cam/s?token=***"},
      {"http://cam/pwd=notaquery", "http://cam/pwd=notaquery"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskCredentials(c.url), c.shown) << c.url;
}
