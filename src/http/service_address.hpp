// A camera URL can name the service itself (its own /stream, under any spelling of any of this
// machine's addresses): every level of such a URL would start one more stream. The check is made
// on the address a connection is about to be opened to, after name resolution and on every
// redirect, so no spelling of the URL gets around it.
#pragma once
#include <boost/asio/ip/address.hpp>

#include <sys/socket.h>

// Whether `address` (IPv4, IPv6 or IPv4-mapped IPv6) is `port` on this machine: any loopback
// address, the unspecified address (which reaches this machine), or an address of one of its
// network interfaces.
bool isServiceAddress(const sockaddr* address, socklen_t length, unsigned short port);

// Whether `address` is this machine, whatever the port: loopback, unspecified, or an address of one
// of its network interfaces (IPv4-mapped IPv6 read as its IPv4 address).
bool isThisMachine(const boost::asio::ip::address& address);
bool isThisMachine(const sockaddr* address, socklen_t length);
