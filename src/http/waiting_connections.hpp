#pragma once
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <list>

// The connections waiting for a request head, oldest first. Each idle connection holds a
// descriptor, and one client could open them until none is left for a stream's pipes or a
// camera's socket: past the cap the oldest waiting connection is closed to make room. A browser
// sends its request within milliseconds, so the one closed is an idle one, which any HTTP client
// expects a server to close.
//
// Only for the io thread.
class WaitingConnections {
 public:
  explicit WaitingConnections(std::size_t cap) : cap_(cap) {}

  // Lists a connection for as long as it lives; the oldest listed one is closed if there is no room.
  class Ticket {
   public:
    Ticket(WaitingConnections& owner, boost::beast::tcp_stream& stream);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    friend class WaitingConnections;
    WaitingConnections& owner_;
    boost::beast::tcp_stream& stream_;
    std::list<Ticket*>::iterator position_;
    bool listed_ = true;
  };

 private:
  void closeOldest();

  std::list<Ticket*> waiting_;
  std::size_t cap_;
  // One log line per burst of closings, not one per connection.
  bool closingLogged_ = false;
};

// How many connections may wait at once under the current limit on open descriptors.
std::size_t waitingConnectionCap();
