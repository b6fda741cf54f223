// Why the registry would not let a viewer join a camera. A join gives the running source or output,
// or one of these: `Joined<T>`.
#pragma once
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <memory>

enum class JoinRefusal { tooManyTranscoders, tooManyStarts, tooManyViewers, credentialsRefused };

template <class T>
using Joined = boost::system::result<std::shared_ptr<T>, JoinRefusal>;

// For Joined<T>::value(), which throws when the join was refused.
[[noreturn]] void throw_exception_from_error(JoinRefusal refusal, const boost::source_location& location);
