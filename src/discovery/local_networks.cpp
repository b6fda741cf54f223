/*
 * Lists the machine's IPv4 networks that are up and can multicast, loopback left out, and tests
 * addresses against them. A subnet found by `subnetHolding` can be passed to `isWrongHost`, which
 * then also rejects IPv4 hosts outside it.
 */
#include "discovery/local_networks.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace discovery {
namespace asio = boost::asio;

bool LocalSubnet::contains(const asio::ip::address_v4& other) const {
  return (other.to_uint() & netmask.to_uint()) == (address.to_uint() & netmask.to_uint());
}

std::vector<LocalSubnet> localSubnets() {
  std::vector<LocalSubnet> subnets;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return subnets;
  for (ifaddrs* at = list; at; at = at->ifa_next) {
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET || !at->ifa_netmask) continue;
    unsigned flags = at->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_MULTICAST)) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    const auto* netmask = reinterpret_cast<const sockaddr_in*>(at->ifa_netmask);
    subnets.push_back({at->ifa_name, asio::ip::address_v4(ntohl(address->sin_addr.s_addr)),
                       asio::ip::address_v4(ntohl(netmask->sin_addr.s_addr))});
  }
  freeifaddrs(list);
  return subnets;
}

// The result points into `subnets`, so it is valid only while that vector lives unchanged.
const LocalSubnet* subnetHolding(std::string_view address, const std::vector<LocalSubnet>& subnets) {
  boost::system::error_code error;
  auto v4 = asio::ip::make_address_v4(address, error);
  if (error) return nullptr;
  for (const auto& subnet : subnets)
    if (subnet.contains(v4)) return &subnet;
  return nullptr;
}

bool isWrongHost(std::string_view host, const LocalSubnet* reachedOn) {
  boost::system::error_code error;
  auto v4 = asio::ip::make_address_v4(host, error);
  if (error) {
    auto v6 = asio::ip::make_address_v6(host, error);
    // A host name cannot be judged without resolving it, so it passes as not wrong.
    if (error) return false;
    if (!v6.is_v4_mapped()) return v6.is_unspecified() || v6.is_loopback();
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  if (v4.is_unspecified() || v4.is_loopback()) return true;
  return reachedOn && !reachedOn->contains(v4);
}

}  // namespace discovery
