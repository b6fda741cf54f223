// The readers discovery trusts with what the network sends: XML, probe matches, SDP and parameter
// sets; and the text it builds from the user's credentials.
#include "discovery/discovery_text.hpp"
#include "discovery/onvif_client.hpp"
#include "discovery/rtsp_probe.hpp"
#include "discovery/sdp_info.hpp"
#include "discovery/ws_discovery.hpp"
#include "discovery/xml_reader.hpp"

#include <gtest/gtest.h>

using namespace discovery;

TEST(XmlReader, ReadsSoapByLocalNameWithReferencesDecoded) {
  auto root = parseXml(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><env:Envelope xmlns:env=\"x\"><env:Body>"
      "<m:Name a:k='v &amp; w'>Door &lt;1&gt; &#x41;&#66;<![CDATA[<raw>]]></m:Name><m:Empty/></env:Body>"
      "</env:Envelope>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "Envelope");
  const XmlElement* name = root->find("Name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text, "Door <1> AB<raw>");
  EXPECT_EQ(name->attribute("k"), "v & w");
  EXPECT_TRUE(root->path("Body/Empty"));
  EXPECT_EQ(root->textAt("Body/Missing/Name"), "");
}

TEST(XmlReader, RefusesWhatIsNotPlainWellFormedXml) {
  std::string deep;
  for (int i = 0; i <= maxXmlDepth; ++i) deep += "<a>";
  for (int i = 0; i <= maxXmlDepth; ++i) deep += "</a>";
  const std::string cases[] = {
      "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",  // no DTD, so no entity expansion
      "<a>&unknown;</a>",
      "<a><b></a></b>",
      "<a>",
      "<a></a><b></b>",
      "<a k=v></a>",
      "<a>&#0;</a>",
      deep,
  };
  for (const auto& text : cases) EXPECT_FALSE(parseXml(text)) << text;
}

namespace {

std::string probeMatches(std::string_view relatesTo, std::string_view endpoint, std::string_view xaddrs) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header><a:RelatesTo>" +
         std::string(relatesTo) +
         "</a:RelatesTo></s:Header><s:Body><d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>" +
         std::string(endpoint) +
         "</a:Address></a:EndpointReference><d:Scopes>onvif://www.onvif.org/name/Front%20Door "
         "onvif://www.onvif.org/hardware/TC-100</d:Scopes><d:XAddrs>" +
         std::string(xaddrs) + "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
}

LocalSubnet subnet(const char* address) {
  return {"test", boost::asio::ip::make_address_v4(address), boost::asio::ip::make_address_v4("255.255.255.0")};
}

}  // namespace

TEST(ProbeMatches, OneDevicePerEndpointWhateverTheAnswers) {
  std::set<std::string> ours{"urn:uuid:1", "urn:uuid:2"};
  std::vector<DiscoveredDevice> devices;
  auto a = subnet("192.0.2.1");
  auto b = subnet("198.51.100.1");
  mergeProbeMatches(probeMatches("urn:uuid:1", "urn:uuid:cam", "http://192.0.2.10/onvif/device_service"), "192.0.2.10",
                    a, ours, devices);
  mergeProbeMatches(probeMatches("urn:uuid:2", "urn:uuid:cam", "http://192.0.2.10/onvif/device_service"), "192.0.2.10",
                    a, ours, devices);
  mergeProbeMatches(probeMatches("urn:uuid:2", "urn:uuid:cam", "http://198.51.100.10/onvif/device_service"),
                    "198.51.100.10", b, ours, devices);
  // Not an answer to us.
  mergeProbeMatches(probeMatches("urn:uuid:other", "urn:uuid:stranger", "http://192.0.2.20/"), "192.0.2.20", a, ours,
                    devices);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "urn:uuid:cam");
  EXPECT_EQ(devices[0].name, "Front Door");
  EXPECT_EQ(devices[0].model, "TC-100");
  EXPECT_EQ(devices[0].address, "192.0.2.10");
  EXPECT_EQ(devices[0].xaddrs, (std::vector<std::string>{"http://192.0.2.10/onvif/device_service",
                                                         "http://198.51.100.10/onvif/device_service"}));
}

TEST(ProbeMatches, XAddrsThatCannotLeadToTheCameraGetItsAddress) {
  struct Case {
    const char* xaddr;
    const char* expected;
  } cases[] = {
      {"http://0.0.0.0:8080/onvif/device_service", "http://192.0.2.10:8080/onvif/device_service"},
      {"http://127.0.0.1/onvif/device_service", "http://192.0.2.10/onvif/device_service"},
      {"http://[::ffff:127.0.0.1]/onvif/device_service", "http://192.0.2.10/onvif/device_service"},
      {"http://10.1.2.3:80/onvif/device_service", "http://192.0.2.10:80/onvif/device_service"},
      {"http://192.0.2.99/onvif/device_service", "http://192.0.2.99/onvif/device_service"},
      {"http://cam.local/onvif/device_service", "http://cam.local/onvif/device_service"},
  };
  for (const auto& c : cases) {
    std::vector<DiscoveredDevice> devices;
    mergeProbeMatches(probeMatches("urn:uuid:1", "urn:uuid:cam", c.xaddr), "192.0.2.10", subnet("192.0.2.1"),
                      {"urn:uuid:1"}, devices);
    ASSERT_EQ(devices.size(), 1u) << c.xaddr;
    EXPECT_EQ(devices[0].xaddrs, std::vector<std::string>{c.expected}) << c.xaddr;
  }
}

TEST(ProbeMessage, IsWellFormedAndNamesTheTypeWhenTyped) {
  auto typed = parseXml(probeMessage("urn:uuid:x", true));
  auto untyped = parseXml(probeMessage("urn:uuid:x", false));
  ASSERT_TRUE(typed && untyped);
  EXPECT_EQ(typed->textAt("Header/MessageID"), "urn:uuid:x");
  EXPECT_EQ(typed->textAt("Body/Probe/Types"), "dn:NetworkVideoTransmitter");
  EXPECT_FALSE(untyped->path("Body/Probe/Types"));
}

TEST(ParameterSets, PictureSizeFromRealEncoders) {
  struct Case {
    const char* base64;
    bool hevc;
    int width;
    int height;
  } cases[] = {
      {"Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY", false, 1920, 1080},  // x264 High, 4:2:0, cropped
      {"Z/QAKJGbKA8ARPxOAiAAAAMAIAAABkHjBjLA", false, 1920, 1080},  // x264 High 4:4:4
      {"Z/QAHpGbKBQF/xOAiAAAAwAIAAADAZB4sWyw", false, 640, 360},
      {"QgEBAWAAAAMAkAAAAwAAAwBdoAKAgC0WWVmkkyvAWgIAAAMAAgAAAwAyEA==", true, 1280, 720},  // x265 Main
      {"QgEBBAgAAAMAnggAAAMAAHiQAHgQAhyyys0kmV4C3AgIABAAAAMAEAAAAwGQgA==", true, 1920, 1080},
  };
  for (const auto& c : cases) {
    auto nal = base64Decode(c.base64);
    ASSERT_TRUE(nal);
    auto size = c.hevc ? h265PictureSize(*nal) : h264PictureSize(*nal);
    ASSERT_TRUE(size) << c.base64;
    EXPECT_EQ(size->width, c.width) << c.base64;
    EXPECT_EQ(size->height, c.height) << c.base64;
  }
  // Cut short, or not a parameter set at all.
  auto cut = base64Decode("Z2QAKKzZ");
  EXPECT_FALSE(h264PictureSize(*cut));
  EXPECT_FALSE(h264PictureSize(std::string("\x68\xee\x3c\x80", 4)));
  EXPECT_FALSE(h265PictureSize(""));
}

TEST(Sdp, VideoOfTheFirstVideoSection) {
  auto h264 = videoInfoFromSdp(
      "v=0\r\no=- 1 1 IN IP4 192.0.2.30\r\ns=Session\r\nt=0 0\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id=640028;"
      "sprop-parameter-sets=Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY,aOvjyyLA\r\na=framerate:25\r\n"
      "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\n");
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->codec, "h264");
  EXPECT_EQ(h264->width, 1920);
  EXPECT_EQ(h264->height, 1080);
  EXPECT_EQ(h264->fps, 25);

  auto h265 = videoInfoFromSdp(
      "v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\n"
      "a=fmtp:96 sprop-vps=QAEMAf//; sprop-sps=QgEBAWAAAAMAkAAAAwAAAwBdoAKAgC0WWVmkkyvAWgIAAAMAAgAAAwAyEA==; "
      "sprop-pps=RAHA\n");
  ASSERT_TRUE(h265);
  EXPECT_EQ(h265->codec, "h265");
  EXPECT_EQ(h265->width, 1280);
  EXPECT_EQ(h265->height, 720);
  EXPECT_EQ(h265->fps, 0);

  // No parameter sets: the size the camera states beside them.
  auto stated = videoInfoFromSdp("m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=x-dimensions:704,576\n");
  ASSERT_TRUE(stated);
  EXPECT_EQ(stated->width, 704);
  EXPECT_EQ(stated->height, 576);

  EXPECT_FALSE(videoInfoFromSdp("v=0\nm=audio 0 RTP/AVP 0\n"));
}

TEST(Credentials, DigestAndUrlsAsCamerasReadThem) {
  // Base64(SHA-1(nonce + created + password)), as the WS-Security username token profile has it.
  EXPECT_EQ(passwordDigest("0123456789abcdef", "2024-01-02T03:04:05Z", "secret"), "TjxByUPMFoQMjTJfLfAxj67d7B4=");
  // An RTSP camera URL holds its password raw, as the service reads it (it encodes it for ffmpeg);
  // an HTTP one percent-encoded, as the snapshot client decodes it.
  EXPECT_EQ(withUserInfo("rtsp://192.0.2.10:8554/main", "ad min", "pa ss@w:rd/#"),
            "rtsp://ad%20min:pa ss@w:rd/#@192.0.2.10:8554/main");
  EXPECT_EQ(withUserInfo("http://192.0.2.10/snap.jpg", "ad min", "pa ss@w:rd/#"),
            "http://ad%20min:pa%20ss%40w%3Ard%2F%23@192.0.2.10/snap.jpg");
  // A URI that carries its own login keeps it.
  EXPECT_EQ(withUserInfo("rtsp://viewer:x@192.0.2.10/main", "admin", "p"), "rtsp://viewer:x@192.0.2.10/main");
  EXPECT_EQ(withHost("rtsp://0.0.0.0:554/a?b=c", "198.51.100.20"), "rtsp://198.51.100.20:554/a?b=c");
}

TEST(BareAddress, HostAndPortOnly) {
  struct Case {
    const char* text;
    bool accepted;
    const char* host;
    unsigned short port;
  } cases[] = {
      {"192.168.1.64", true, "192.168.1.64", 0},
      {"cam.local", true, "cam.local", 0},
      {"cam.local:8554", true, "cam.local", 8554},
      {"[fe80::1]:554", true, "fe80::1", 554},
      {"rtsp://192.168.1.64", false, "", 0},
      {"192.168.1.64/stream1", false, "", 0},
      {"user@192.168.1.64", false, "", 0},
      {"192.168.1.64:", false, "", 0},
      {"192.168.1.64:70000", false, "", 0},
      {"a b", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    unsigned short port = 0;
    EXPECT_EQ(splitBareAddress(c.text, host, port), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}
