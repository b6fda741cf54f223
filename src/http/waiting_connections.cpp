#include "http/waiting_connections.hpp"

#include "common/log.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <string>

WaitingConnections::Ticket::Ticket(WaitingConnections& owner, boost::beast::tcp_stream& stream)
    : owner_(owner), stream_(stream) {
  if (owner_.waiting_.size() >= owner_.cap_) {
    owner_.closeOldest();
  } else if (owner_.waiting_.size() < owner_.cap_ / 2) {
    owner_.closingLogged_ = false;
  }
  position_ = owner_.waiting_.insert(owner_.waiting_.end(), this);
}

WaitingConnections::Ticket::~Ticket() {
  if (listed_) owner_.waiting_.erase(position_);
}

void WaitingConnections::closeOldest() {
  Ticket* oldest = waiting_.front();
  waiting_.pop_front();
  oldest->listed_ = false;
  // Its read ends with operation_aborted, and its coroutine finishes the connection.
  oldest->stream_.close();
  if (!closingLogged_) {
    logLine("Closing idle connections: more than " + std::to_string(cap_) + " are waiting for a request");
    closingLogged_ = true;
  }
}

std::size_t waitingConnectionCap() {
  rlimit limit{};
  rlim_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) descriptors = limit.rlim_cur;
  // A quarter of the descriptors; the rest stays for streams (a socket, three pipes, a pidfd and a
  // camera connection each, 64 streams at most) and the libraries. Beyond 1024 idle connections
  // no real client is served any better.
  return std::clamp<std::size_t>(descriptors / 4, 16, 1024);
}
