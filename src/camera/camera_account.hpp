// The account a camera URL logs in to: scheme, host, port and user name. Cameras lock an account,
// not a URL, after a few failed logins, so refusals are counted per account whatever else a URL
// varies (password, path, query, the spelling of the host).
#pragma once
#include <optional>
#include <string>
#include <string_view>

struct CameraAccount {
  std::string scheme;  // lower case
  std::string host;    // canonicalHost(), or the address a connection went to
  int port = 0;        // the URL's, or the scheme's default; 0 when the scheme has none
  std::string user;    // percent-decoded, as it goes to the camera
  // A URL without user information logs in to no account: its refusals are its own, by path and
  // query, so that a camera's protected picture does not hold its open ones.
  bool anonymous = false;
  std::string target;  // for an anonymous URL: the request target
  // A salted digest of the user name and password, so that a refused or accepted one can be told
  // again without being kept; the salt is this run's own.
  std::string passwordDigest;

  // "scheme://host:port" with the user name (or an anonymous URL's target), for table keys.
  std::string key() const;
  // "scheme://host:port", for the log: no credentials.
  std::string origin() const;
};

// The account of `url` as far as the text tells without name resolution: IP literals in every form
// the HTTP client takes (decimal, hexadecimal, shortened IPv4; IPv6; IPv4-mapped IPv6) are
// canonicalised, and loopback names and addresses are all one host, "loopback". Nothing when the
// URL holds no "://" or no host.
std::optional<CameraAccount> cameraAccount(std::string_view url);

// The same account at the address a connection was made to (textual IPv4 or IPv6, as the HTTP
// client reports it) and its port: the host "as resolved".
CameraAccount atAddress(CameraAccount account, std::string_view address, int port);

// A host as written in a URL, in the canonical form above; names are lower-cased, without a
// trailing dot.
std::string canonicalHost(std::string_view host);
