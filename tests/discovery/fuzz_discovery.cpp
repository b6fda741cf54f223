// One fuzzer for what discovery reads from the network: SOAP answers and probe matches (the XML
// reader), SDP and the parameter sets in it. The first byte picks the reader; each checks what its
// callers rely on, not just the absence of a crash.
#include "discovery/discovery_text.hpp"
#include "discovery/sdp_info.hpp"
#include "discovery/ws_discovery.hpp"
#include "discovery/xml_reader.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::size_t countElements(const discovery::XmlElement& element) {
  std::size_t count = 1;
  for (const auto& child : element.children) count += countElements(child);
  return count;
}

void fuzzXml(std::string_view input) {
  auto root = discovery::parseXml(input);
  if (!root) return;
  check(!root->name.empty());
  check(countElements(*root) <= discovery::maxXmlElements);
  // What we write, we read back the same.
  auto text = root->text.substr(0, 200);
  auto again =
      discovery::parseXml("<a k=\"" + discovery::xmlEscape(text) + "\">" + discovery::xmlEscape(text) + "</a>");
  check(again && again->attribute("k") == text);
}

void fuzzProbeMatches(std::string_view input) {
  static const auto subnet = discovery::LocalSubnet{"fuzz", boost::asio::ip::make_address_v4("192.0.2.1"),
                                                    boost::asio::ip::make_address_v4("255.255.255.0")};
  std::vector<discovery::DiscoveredDevice> devices;
  discovery::mergeProbeMatches(input, "192.0.2.10", subnet, {"urn:uuid:1"}, devices);
  discovery::mergeProbeMatches(input, "192.0.2.10", subnet, {"urn:uuid:1"}, devices);
  std::set<std::string> ids;
  for (const auto& device : devices) {
    check(ids.insert(device.id).second);  // one entry per device, however often it answers
    for (const auto& xaddr : device.xaddrs) {
      // An address literal in a kept XAddr always leads somewhere else than this machine.
      auto parts = discovery::urlParts(xaddr);
      check(parts.has_value());
      boost::system::error_code error;
      auto literal = boost::asio::ip::make_address(parts->host, error);
      if (!error && literal.is_v6() && literal.to_v6().is_v4_mapped())
        literal = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, literal.to_v6());
      if (!error) check(!literal.is_unspecified() && !literal.is_loopback());
    }
  }
}

void fuzzSdp(std::string_view input) {
  auto video = discovery::videoInfoFromSdp(input);
  if (!video) return;
  check(video->width >= 0 && video->width <= 16384 && video->height >= 0 && video->height <= 16384);
  check(video->fps >= 0 && video->fps <= 1000);
}

void fuzzParameterSets(std::string_view input) {
  for (auto size : {discovery::h264PictureSize(input), discovery::h265PictureSize(input)})
    if (size) check(size->width > 0 && size->width <= 16384 && size->height > 0 && size->height <= 16384);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzzXml(input);
      break;
    case 1:
      fuzzProbeMatches(input);
      break;
    case 2:
      fuzzSdp(input);
      break;
    case 3:
      fuzzParameterSets(input);
      break;
  }
  return 0;
}
