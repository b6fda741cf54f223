#include "discovery/discovery_text.hpp"
#include "discovery/ws_discovery.hpp"
#include "discovery/xml_reader.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <sstream>

// What a search sends and reads, apart from the sockets (no coroutine here, so the fuzzer's
// compiler takes it too).
namespace discovery {

namespace {

// Beyond this many devices in one search the rest are ignored: a network flooding us with
// made-up answers must not grow the list without end.
constexpr std::size_t maxDevices = 256;

std::vector<std::string> splitBlanks(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The rest of a scope after `prefix` ("onvif://www.onvif.org/name/"), decoded, or "".
std::string scopeValue(const std::vector<std::string>& scopes, std::string_view prefix) {
  for (const auto& scope : scopes) {
    if (scope.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), scope.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return percentDecode(std::string_view(scope).substr(prefix.size()));
  }
  return {};
}

}  // namespace

std::string randomUuidUrn() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) bytes.fill(0);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[64];
  std::snprintf(text, sizeof text, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string probeMessage(std::string_view messageId, bool typed) {
  std::string probe = typed ? "<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>" : "<d:Probe/>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
         "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
         "<s:Header>"
         "<a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
         "<a:MessageID>" +
         xmlEscape(messageId) +
         "</a:MessageID>"
         "<a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address>"
         "</a:ReplyTo>"
         "<a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
         "</s:Header><s:Body>" +
         probe + "</s:Body></s:Envelope>";
}

void mergeProbeMatches(std::string_view datagram, std::string_view source, const LocalSubnet& subnet,
                       const std::set<std::string>& ourMessageIds, std::vector<DiscoveredDevice>& devices) {
  auto envelope = parseXml(datagram);
  if (!envelope || envelope->name != "Envelope") return;
  // Another client's search, or a made-up answer: only answers to our probes count.
  if (const auto* relatesTo = envelope->find("RelatesTo"); relatesTo && !ourMessageIds.contains(relatesTo->text))
    return;
  const auto* body = envelope->child("Body");
  const auto* matches = body ? body->child("ProbeMatches") : nullptr;
  if (!matches) return;
  for (const auto* match : matches->findAll("ProbeMatch")) {
    std::string id = match->textAt("EndpointReference/Address");
    if (id.empty()) id = "ip:" + std::string(source);
    std::vector<std::string> xaddrs;
    for (auto& xaddr : splitBlanks(match->textAt("XAddrs"))) {
      auto parts = urlParts(xaddr);
      if (!parts || (parts->scheme != "http" && parts->scheme != "https")) continue;
      if (isWrongHost(parts->host, &subnet)) xaddr = withHost(xaddr, source);
      xaddrs.push_back(std::move(xaddr));
    }
    auto scopes = splitBlanks(match->textAt("Scopes"));
    auto known = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
    if (known == devices.end()) {
      if (devices.size() >= maxDevices) return;
      devices.push_back({id, "", "", std::string(source), {}});
      known = devices.end() - 1;
    }
    if (known->name.empty()) known->name = scopeValue(scopes, "onvif://www.onvif.org/name/");
    if (known->model.empty()) known->model = scopeValue(scopes, "onvif://www.onvif.org/hardware/");
    for (auto& xaddr : xaddrs)
      if (std::find(known->xaddrs.begin(), known->xaddrs.end(), xaddr) == known->xaddrs.end() &&
          known->xaddrs.size() < 8)
        known->xaddrs.push_back(std::move(xaddr));
  }
}

}  // namespace discovery
