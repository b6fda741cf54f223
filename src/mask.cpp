/*
 * Cuts a URL at two marks and joins the outer pieces around a fixed one.
 */
#include "mask.hpp"

std::string maskCredentials(std::string_view url) {
  size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  size_t lastAt = url.rfind('@');
  if (lastAt == std::string_view::npos || lastAt < slashes + 2) return std::string(url);

  std::string masked(url.substr(0, slashes));
  masked += "//***@";
  masked += url.substr(lastAt + 1);
  return masked;
}
