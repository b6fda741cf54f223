// With --listen-all, another machine (a phone, a second computer) may use the service only once it
// has been paired: it opened an address holding a secret, which the service's page on this machine
// showed once, and keeps the secret in a cookie. Only a digest of the secret is kept, so the file
// gives nobody the secret; renewing it ends every pairing. Lives on the service's io thread.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class Pairing {
 public:
  static constexpr std::string_view cookieName = "pellucam_pairing";

  explicit Pairing(std::optional<std::filesystem::path> file);

  bool isPaired() const { return digest_.has_value(); }
  bool accepts(std::string_view secret) const;
  // A new secret, replacing the old one; nothing when it could not be made or kept.
  std::optional<std::string> renew();

 private:
  using Digest = std::array<unsigned char, 32>;
  static std::optional<Digest> digestOf(std::string_view secret);

  std::optional<std::filesystem::path> file_;
  std::optional<Digest> digest_;
};

// The value of cookie `name` in a Cookie header, or nothing.
std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name);
