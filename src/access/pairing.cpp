/*
 * Checks a client's pairing secret against a stored SHA-256 digest. The constructor restores that
 * digest from 64 hex characters, renew() writes the same form and then swaps the digest in memory,
 * and accepts() hashes what a client presents before comparing. cookieValue() touches none of this
 * state; it cuts one cookie out of a header.
 */
#include "access/pairing.hpp"

#include "common/config_file.hpp"
#include "common/random_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// The newline is stripped at the end only, which removes the one renew() writes after the digest.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

Pairing::Pairing(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (!file_) return;
  auto content = readConfigFile(*file_);
  if (!content) return;
  std::string_view text = trimmed(*content);
  // 32 bytes as two hex characters each. A file of another length leaves digest_ empty, so
  // accepts() refuses every secret.
  if (text.size() != 64) return;
  Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int high = nibble(text[2 * i]);
    int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return;
    // The first character is the high half: "3a" gives 3 << 4 | 10, which is 58.
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  // Set only once all 32 bytes have parsed, so a damaged file never leaves a partial digest.
  digest_ = digest;
}

std::optional<Pairing::Digest> Pairing::digestOf(std::string_view secret) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(secret.data(), secret.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

bool Pairing::accepts(std::string_view secret) const {
  if (!digest_ || secret.empty()) return false;
  auto digest = digestOf(secret);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // matched.
  return digest && CRYPTO_memcmp(digest->data(), digest_->data(), digest->size()) == 0;
}

std::optional<std::string> Pairing::renew() {
  std::string secret = randomToken(32);
  if (secret.empty()) return std::nullopt;
  auto digest = digestOf(secret);
  if (!digest) return std::nullopt;
  // The file comes before memory: when the write fails, digest_ is unchanged and the old secret
  // still works.
  if (file_ && !writeConfigFile(*file_, hex(digest->data(), digest->size()) + "\n")) return std::nullopt;
  digest_ = digest;
  return secret;
}

std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    size_t semicolon = cookieHeader.find(';');
    std::string_view pair = trimmed(cookieHeader.substr(0, semicolon));
    // Advance before the pair is examined, so that the continue below cannot loop on the same
    // pair.
    cookieHeader = semicolon == std::string_view::npos ? std::string_view{} : cookieHeader.substr(semicolon + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // The first match wins, and only the first '=' splits: "b=x=y" gives "x=y". The result points
    // into the caller's header text.
    if (trimmed(pair.substr(0, eq)) == name) return trimmed(pair.substr(eq + 1));
  }
  return std::nullopt;
}
