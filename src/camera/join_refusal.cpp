/*
 * Turns a refused join into a thrown std::runtime_error carrying the enumerator's number:
 * tooManyViewers gives "join refused (2)".
 */
#include "camera/join_refusal.hpp"

#include <boost/throw_exception.hpp>

#include <stdexcept>

void throw_exception_from_error(JoinRefusal refusal, const boost::source_location& location) {
  boost::throw_exception(std::runtime_error("join refused (" + std::to_string(static_cast<int>(refusal)) + ")"),
                         location);
}
