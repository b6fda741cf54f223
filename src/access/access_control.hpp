// The service's door: the checks every request passes before any route runs (request_guard.hpp
// says which), and the state they need: the sites the user allowed, the pairing of other
// machines, the token that the service's own settings forms carry. Lives on the io thread.
#pragma once
#include "access/origin_grants.hpp"
#include "access/pairing.hpp"
#include "access/request_guard.hpp"
#include "http/refusal.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class AccessControl {
 public:
  explicit AccessControl(bool listenAll);

  bool listenAll() const { return listenAll_; }
  OriginGrants& grants() { return grants_; }
  Pairing& pairing() { return pairing_; }
  // Proof that a settings form came from the service's own page: only that page is given it.
  const std::string& formToken() const { return formToken_; }
  bool isFormToken(std::string_view token) const;

  // Judges a request by its head and the address it came from; fills in who asks. Nothing when
  // it may go on to its route.
  std::optional<Refusal> admit(const boost::beast::http::request_header<>& head, const boost::asio::ip::address& peer,
                               Request& request) const;

  // For a request from another machine to a route that reaches a camera: refused when the camera
  // URL names this machine (its loopback servers are not the neighbours' to read).
  boost::asio::awaitable<std::optional<Refusal>> checkCameraForOtherMachine(const Request& request) const;

  // Connections of allowed sites and of paired machines, so that a revoked grant or a renewed
  // pairing ends them at once rather than at their next request.
  std::uint64_t holdConnection(const std::string& key, int socket);
  void releaseConnection(std::uint64_t ticket);
  void endConnections(const std::string& key);
  static std::string otherMachinesKey() { return "other machines"; }

 private:
  bool listenAll_;
  OriginGrants grants_;
  Pairing pairing_;
  std::string formToken_;
  struct HeldConnection {
    std::string key;
    int socket;
  };
  std::map<std::uint64_t, HeldConnection> connections_;
  std::uint64_t nextTicket_ = 1;
};

// While it lives, a connection can be ended by AccessControl::endConnections.
class HeldConnectionTicket {
 public:
  HeldConnectionTicket() = default;
  HeldConnectionTicket(AccessControl& access, const std::string& key, int socket)
      : access_(&access), ticket_(access.holdConnection(key, socket)) {}
  HeldConnectionTicket(const HeldConnectionTicket&) = delete;
  HeldConnectionTicket& operator=(const HeldConnectionTicket&) = delete;
  ~HeldConnectionTicket() {
    if (access_) access_->releaseConnection(ticket_);
  }

 private:
  AccessControl* access_ = nullptr;
  std::uint64_t ticket_ = 0;
};
