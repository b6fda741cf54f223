/*
 * Decides whether a socket address belongs to this machine, with or without a port to match. Raw
 * addresses are checked for family and length and copied into an asio endpoint; the asio overload
 * then does the real work, turning the address back into a sockaddr for the interface lookup. An
 * unsupported address, or a failed interface listing, counts as no match.
 */
#include "http/service_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace {

bool isLocalIPv4(in_addr address) {
  std::uint32_t host = ntohl(address.s_addr);
  return (host >> 24) == 127 || host == INADDR_ANY;
}

bool isLocalIPv6(const in6_addr& address) {
  return IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address);
}

// Interface addresses change (DHCP, VPN, Wi-Fi), so they are read at each check; only connections
// to the service's port get this far.
bool isInterfaceAddress(const sockaddr* address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface entry can have no address, and the casts below need both families to be equal.
    if (!i->ifa_addr || i->ifa_addr->sa_family != address->sa_family) continue;
    if (address->sa_family == AF_INET) {
      found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
              reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    } else {
      // Only the address bytes count; the scope id is ignored.
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                          &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof(in6_addr)) == 0;
    }
  }
  // A match ends the loop instead of returning, so the list is freed either way.
  freeifaddrs(list);
  return found;
}

// An IPv4 or IPv6 socket address as asio reads it; nothing for another family or a short one.
std::optional<boost::asio::ip::tcp::endpoint> endpointOf(const sockaddr* address, socklen_t length) {
  if (!((address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) ||
        (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))))
    return std::nullopt;
  boost::asio::ip::tcp::endpoint endpoint;
  std::size_t size = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  std::memcpy(endpoint.data(), address, size);
  endpoint.resize(size);
  return endpoint;
}

}  // namespace

bool isServiceAddress(const sockaddr* address, socklen_t length, unsigned short port) {
  auto endpoint = endpointOf(address, length);
  // port() is in host order, so `port` must be too. Comparing it first spares other ports the
  // interface listing.
  return endpoint && endpoint->port() == port && isThisMachine(endpoint->address());
}

bool isThisMachine(const sockaddr* address, socklen_t length) {
  auto endpoint = endpointOf(address, length);
  return endpoint && isThisMachine(endpoint->address());
}

bool isThisMachine(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return isThisMachine(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
  }
  if (address.is_v4()) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    auto bytes = address.to_v4().to_bytes();
    // to_bytes() gives network order, as sin_addr needs, so nothing is swapped.
    std::memcpy(&v4.sin_addr, bytes.data(), bytes.size());
    return isLocalIPv4(v4.sin_addr) || isInterfaceAddress(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  auto bytes = address.to_v6().to_bytes();
  std::memcpy(&v6.sin6_addr, bytes.data(), bytes.size());
  return isLocalIPv6(v6.sin6_addr) || isInterfaceAddress(reinterpret_cast<const sockaddr*>(&v6));
}
