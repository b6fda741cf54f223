// What a start gives: the started thing, or why there is none. Every start function of a process
// (a child, an ffmpeg, a transcoder) answers with it.
#pragma once
#include <boost/system/result.hpp>

#include <system_error>

template <class T>
using Started = boost::system::result<T, std::error_code>;
