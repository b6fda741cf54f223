#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

// Completion token for coroutines: errors come back as values, never as exceptions.
inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
