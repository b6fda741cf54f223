#include "discovery/ws_discovery.hpp"

#include "common/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace discovery {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

const auto multicastGroup = asio::ip::make_address_v4("239.255.255.250");
constexpr unsigned short discoveryPort = 3702;
// A ProbeMatches of a camera is a few kilobytes; a datagram cannot exceed this.
constexpr std::size_t datagramBytes = 65536;

struct Search {
  std::vector<DiscoveredDevice> devices;
  std::set<std::string> messageIds;
};

asio::awaitable<void> receiveAnswers(udp::socket& socket, const LocalSubnet& subnet, Search& search) {
  auto buffer = std::make_unique<char[]>(datagramBytes);
  while (true) {
    udp::endpoint sender;
    boost::system::error_code error;
    std::size_t size = co_await socket.async_receive_from(asio::buffer(buffer.get(), datagramBytes), sender,
                                                          asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (error) continue;
    if (!sender.address().is_v4() || !subnet.contains(sender.address().to_v4())) continue;
    mergeProbeMatches(std::string_view(buffer.get(), size), sender.address().to_string(), subnet, search.messageIds,
                      search.devices);
  }
}

asio::awaitable<void> sendProbes(udp::socket& socket, Search& search) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const udp::endpoint group(multicastGroup, discoveryPort);
  for (int round = 0; round < probeRounds; ++round) {
    for (bool typed : {true, false}) {
      std::string id = randomUuidUrn();
      search.messageIds.insert(id);
      std::string probe = probeMessage(id, typed);
      boost::system::error_code error;
      co_await socket.async_send_to(asio::buffer(probe), group, asio::redirect_error(asio::use_awaitable, error));
    }
    timer.expires_after(probeInterval);
    boost::system::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
}

}  // namespace

std::vector<DiscoveredDevice> discoverDevices() {
  asio::io_context io;
  Search search;
  auto subnets = localSubnets();
  std::vector<std::unique_ptr<udp::socket>> sockets;
  for (const auto& subnet : subnets) {
    auto socket = std::make_unique<udp::socket>(io);
    boost::system::error_code error;
    socket->open(udp::v4(), error);
    // From the interface's own address, so that answers come back to it and to nobody else, and
    // the probe leaves by that interface only, one hop.
    if (!error) socket->bind(udp::endpoint(subnet.address, 0), error);
    if (!error) socket->set_option(asio::ip::multicast::outbound_interface(subnet.address), error);
    if (!error) socket->set_option(asio::ip::multicast::hops(1), error);
    if (!error) socket->set_option(asio::ip::multicast::enable_loopback(false), error);
    if (error) {
      logLine("Discovery: no probe on " + subnet.interfaceName + ": " + error.message());
      continue;
    }
    asio::co_spawn(io, receiveAnswers(*socket, subnet, search), asio::detached);
    asio::co_spawn(io, sendProbes(*socket, search), asio::detached);
    sockets.push_back(std::move(socket));
  }
  if (sockets.empty()) return {};
  io.run_for(listenWindow);
  for (auto& socket : sockets) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  // Let the coroutines see their sockets closed and end, so nothing outlives `search`.
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  return std::move(search.devices);
}

}  // namespace discovery
