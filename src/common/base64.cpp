/*
 * Encodes with Beast's encoder into a string sized beforehand, then cut to the length written.
 */
#include "common/base64.hpp"

#include <boost/beast/core/detail/base64.hpp>

std::string base64(std::string_view bytes) {
  std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}
