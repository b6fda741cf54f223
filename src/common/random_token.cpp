/*
 * Takes bytes from OpenSSL and spells each as two digits, high half first: 0xa5 becomes "a5", and
 * 16 bytes give 32 characters.
 */
#include "common/random_token.hpp"

#include <openssl/rand.h>

#include <vector>

std::string randomToken(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes * 2);
  for (unsigned char byte : random) {
    token += digits[byte >> 4];
    token += digits[byte & 15];
  }
  return token;
}
