#include "http/service_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr unsigned short port = 7788;

bool isService(const std::string& address, unsigned short toPort = port) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(toPort);
    return isServiceAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4, port);
  }
  EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr), 1) << address;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(toPort);
  return isServiceAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6, port);
}

TEST(ServiceAddress, EveryLoopbackSpellingOnTheServicePortIsTheService) {
  struct Case {
    const char* address;
    unsigned short port;
    bool service;
  };
  const Case cases[] = {
      {"127.0.0.1", port, true},
      {"127.0.0.2", port, true},
      {"127.255.255.254", port, true},
      {"0.0.0.0", port, true},
      {"::1", port, true},
      {"::", port, true},
      {"::ffff:127.0.0.1", port, true},
      {"::ffff:127.1.2.3", port, true},
      {"127.0.0.1", 7789, false},  // another service on this machine: a camera the tests use
      {"::1", 80, false},
      {"192.0.2.10", port, false},  // TEST-NET: no interface of ours
      {"::ffff:192.0.2.10", port, false},
      {"2001:db8::1", port, false},
      {"128.0.0.1", port, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isService(c.address, c.port), c.service) << c.address << ":" << c.port;
}

TEST(ServiceAddress, AddressesOfThisMachinesInterfacesAreTheService) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int checked = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = i->ifa_addr->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    inet_ntop(i->ifa_addr->sa_family, raw, text, sizeof text);
    EXPECT_TRUE(isService(text)) << i->ifa_name << " " << text;
    EXPECT_FALSE(isService(text, 7789)) << i->ifa_name << " " << text;
    ++checked;
  }
  freeifaddrs(list);
  EXPECT_GT(checked, 0);
}

}  // namespace
