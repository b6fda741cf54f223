// The HTTP side of discovery. Every request body is form-encoded (application/x-www-form-urlencoded,
// as URLSearchParams sends it); every answer is JSON. The work runs on discovery's own worker
// threads, never on the io thread.
//
//   POST /discover                 -> {"devices":[{id, name, model, address, xaddrs, needsLogin}]}
//   POST /discover/streams         id=<device id> or xaddr=<device service URL>, user, password
//                                  -> {"streams":[{url, kind, codec, width, height, fps, snapshot}]}
//                                     or {"error":"login-refused" | "no-answer" | "not-onvif" |
//                                             "no-streams" | "unknown-device"}
//   POST /discover/probe           address=<host or host:port>, user, password -> as /discover/streams
#pragma once
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

boost::asio::awaitable<void> handleDiscover(ResponseWriter& w, const Request& r);
boost::asio::awaitable<void> handleDiscoverStreams(ResponseWriter& w, const Request& r);
boost::asio::awaitable<void> handleDiscoverProbe(ResponseWriter& w, const Request& r);
