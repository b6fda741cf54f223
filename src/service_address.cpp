/*
 * Decides whether an address leads back to this machine, for a raw socket address with a port or
 * for an Asio address alone. Both paths reduce IPv4-mapped IPv6 to plain IPv4, try the fixed local
 * addresses first and only then walk the interface list.
 */
#include "service_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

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
  // An unreadable interface list counts as no match.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != address->sa_family) continue;
    if (address->sa_family == AF_INET) {
      // Ports are not compared, so callers may leave them zero.
      found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
              reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    } else {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                          &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof(in6_addr)) == 0;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

bool isServiceAddress(const sockaddr* address, socklen_t length, unsigned short port) {
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    // Copied only after the length check, and into a properly aligned structure.
    std::memcpy(&v4, address, sizeof v4);
    if (ntohs(v4.sin_port) != port) return false;
    return isLocalIPv4(v4.sin_addr) || isInterfaceAddress(reinterpret_cast<const sockaddr*>(&v4));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    if (ntohs(v6.sin6_port) != port) return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = v6.sin6_port;
      std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], sizeof v4.sin_addr);
      return isLocalIPv4(v4.sin_addr) || isInterfaceAddress(reinterpret_cast<const sockaddr*>(&v4));
    }
    return isLocalIPv6(v6.sin6_addr) || isInterfaceAddress(reinterpret_cast<const sockaddr*>(&v6));
  }
  return false;
}

bool isThisMachine(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    // Recurses once at most, since the converted address is IPv4.
    return isThisMachine(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
  }
  if (address.is_v4()) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    auto bytes = address.to_v4().to_bytes();
    // Both sides hold network byte order, so no swap is needed.
    std::memcpy(&v4.sin_addr, bytes.data(), bytes.size());
    return isLocalIPv4(v4.sin_addr) || isInterfaceAddress(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  auto bytes = address.to_v6().to_bytes();
  std::memcpy(&v6.sin6_addr, bytes.data(), bytes.size());
  return isLocalIPv6(v6.sin6_addr) || isInterfaceAddress(reinterpret_cast<const sockaddr*>(&v6));
}
