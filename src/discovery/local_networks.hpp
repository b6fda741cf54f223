// This machine's IPv4 networks, as discovery sends to them and judges the addresses cameras give.
#pragma once
#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace discovery {

struct LocalSubnet {
  std::string interfaceName;
  boost::asio::ip::address_v4 address;  // this machine's address on it
  boost::asio::ip::address_v4 netmask;
  bool contains(const boost::asio::ip::address_v4& other) const;
};

// Every IPv4 interface that is up, not loopback, and can send multicast (one entry per address).
std::vector<LocalSubnet> localSubnets();

// Whether a host a camera gave cannot be the way to it: the unspecified address, a loopback
// address, or an IPv4 literal outside the subnet the camera was reached on (`reachedOn`; a camera
// reached through a router, null, may well name other networks). Names are taken as they are.
bool isWrongHost(std::string_view host, const LocalSubnet* reachedOn);

// The subnet of `subnets` that holds `address` (an IPv4 literal), or null.
const LocalSubnet* subnetHolding(std::string_view address, const std::vector<LocalSubnet>& subnets);

}  // namespace discovery
