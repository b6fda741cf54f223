// ONVIF's WS-Discovery: a Probe multicast on every local IPv4 network, the ProbeMatches collected
// into one entry per device.
#pragma once
#include "discovery/local_networks.hpp"

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace discovery {

struct DiscoveredDevice {
  std::string id;  // its EndpointReference address, the same on every network it answers on
  std::string name;
  std::string model;
  std::string address;              // where its first answer came from
  std::vector<std::string> xaddrs;  // device service addresses, hosts repaired
};

// The search's bounds: probes at 0, 0.7 and 1.4 s, answers taken until 2.6 s.
inline constexpr int probeRounds = 3;
inline constexpr auto probeInterval = std::chrono::milliseconds(700);
inline constexpr auto listenWindow = std::chrono::milliseconds(2600);

// A Probe for network video transmitters, or (`typed` false) for any device.
std::string probeMessage(std::string_view messageId, bool typed);

// Reads one answer from `source` (an IPv4 address on `subnet`) into `devices`: every ProbeMatch
// that relates to one of `ourMessageIds` adds a device or completes the one with its
// EndpointReference. XAddrs naming no way to the device get the answer's source address.
void mergeProbeMatches(std::string_view datagram, std::string_view source, const LocalSubnet& subnet,
                       const std::set<std::string>& ourMessageIds, std::vector<DiscoveredDevice>& devices);

// Probes every network of localSubnets() and returns what answered. Blocks for listenWindow; call
// it off the io thread.
std::vector<DiscoveredDevice> discoverDevices();

// A fresh "urn:uuid:..." (random, version 4).
std::string randomUuidUrn();

}  // namespace discovery
