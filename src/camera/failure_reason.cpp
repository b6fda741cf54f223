/*
 * Sorts failure texts into FailureReason values by looking for known phrases, and turns those
 * values into fixed codes and log words. Two classifiers do the sorting: reasonOfFfmpegLine may
 * find nothing in a line, while reasonOfFetchMiss gives a reason for whatever text it gets. Both
 * test for a refused login first and share badAddressTexts. The functions keep no state, so they
 * can be called in any order.
 */
#include "camera/failure_reason.hpp"

#include "camera/credential_hold.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <class Parts>
bool containsAny(std::string_view text, const Parts& parts) {
  // Matching is by substring and case-sensitive, so a phrase must be spelled exactly as the tool
  // prints it.
  return std::ranges::any_of(parts, [&](std::string_view part) { return contains(text, part); });
}

// Seen from ffmpeg's tcp and rtsp layers and from libcurl: the address leads nowhere.
constexpr std::string_view unreachableTexts[] = {
    "Connection refused",         "Couldn't connect to server", "Network is unreachable",  "No route to host",
    "Host is unreachable",        "Connection timed out",       "Operation timed out",     "timed out after",
    "Failed to resolve hostname", "Could not resolve host",     "Connection reset by peer"};

// The URL is wrong as written.
constexpr std::string_view badAddressTexts[] = {
    "Port missing in uri",           "URL using bad/illegal format", "malformed URL",
    "Unsupported protocol",          "not supported or disabled",    "Protocol not found",
    "camera address is this service"};

}  // namespace

std::string_view reasonCode(FailureReason reason) {
  switch (reason) {
    case FailureReason::loginRefused:
      return "login-refused";
    case FailureReason::unreachable:
      return "unreachable";
    case FailureReason::notAStream:
      return "not-a-stream";
    case FailureReason::badAddress:
      return "bad-address";
    case FailureReason::stopped:
      return "stopped";
    case FailureReason::held:
      return "held";
    case FailureReason::busy:
      return "busy";
    case FailureReason::internal:
      return "internal";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer; the switch
  // has no default.
  return "internal";
}

std::string_view reasonWords(FailureReason reason) {
  switch (reason) {
    case FailureReason::loginRefused:
      return "the camera refused the login";
    case FailureReason::unreachable:
      return "nothing answers at that address";
    case FailureReason::notAStream:
      return "the address is not a camera stream";
    case FailureReason::badAddress:
      return "the address cannot be used";
    case FailureReason::stopped:
      return "the camera stopped sending";
    case FailureReason::held:
      return "the account is held after refused logins";
    case FailureReason::busy:
      return "too many cameras or streams";
    case FailureReason::internal:
      return "the service could not start the stream";
  }
  return "";
}

bool sameTrouble(FailureReason a, FailureReason b) {
  // Folds held into loginRefused before comparing: held against loginRefused gives true, held
  // against busy gives false.
  auto family = [](FailureReason r) { return r == FailureReason::held ? FailureReason::loginRefused : r; };
  return family(a) == family(b);
}

FailureReason reasonOfHold(const HeldRefusal& held) {
  return held.passwordRefused ? FailureReason::loginRefused : FailureReason::held;
}

std::optional<FailureReason> reasonOfFfmpegLine(std::string_view line) {
  // The login test must come first: "Server returned 401 Unauthorized" also contains "Server
  // returned 4", which the last list would turn into notAStream. The two bare texts catch a
  // refusal worded without the prefixes refusedLoginStatus asks for.
  if (refusedLoginStatus(line) ||
      containsAny(line, std::initializer_list<std::string_view>{"401 Unauthorized", "403 Forbidden"}))
    return FailureReason::loginRefused;
  if (containsAny(line, unreachableTexts)) return FailureReason::unreachable;
  if (containsAny(line, badAddressTexts)) return FailureReason::badAddress;
  // Any other refused request ("method DESCRIBE failed: 404 Not Found", "Server returned 400 Bad
  // Request"), and answers that are no stream ffmpeg can read.
  if (containsAny(line, std::initializer_list<std::string_view>{
                            "method DESCRIBE failed", "method SETUP failed", "method PLAY failed", "Server returned 4",
                            "404 Not Found", "Invalid data found when processing input", "does not contain any stream",
                            "Stream map '0:v:0' matches no streams", "Output file #0 does not contain any stream"}))
    return FailureReason::notAStream;
  // No phrase matched, so the line says nothing about the failure; this is not a reason of its
  // own.
  return std::nullopt;
}

// Goes from exact texts to looser ones and ends in a default. A new kind of miss that matches no
// list is therefore reported as unreachable until its phrase is added.
FailureReason reasonOfFetchMiss(std::string_view miss) {
  // Compared as whole strings, and before the "status " prefix below, which would otherwise make
  // 401 and 403 notAStream. Further down, "status 503" gives unreachable and "status 404" gives
  // notAStream.
  if (miss == "status 401" || miss == "status 403") return FailureReason::loginRefused;
  if (miss.starts_with("status ")) {
    // A camera that is there but overloaded or broken is as good as none; any other status says
    // the address names no picture.
    return miss.starts_with("status 5") ? FailureReason::unreachable : FailureReason::notAStream;
  }
  if (miss == "camera account held") return FailureReason::held;
  if (containsAny(miss, badAddressTexts)) return FailureReason::badAddress;
  if (containsAny(miss, std::initializer_list<std::string_view>{"no JPEG picture", "picture without", "megapixels",
                                                                "larger than"}))
    return FailureReason::notAStream;
  // No answer at all, for whatever reason libcurl gives.
  return FailureReason::unreachable;
}

bool lacksScheme(std::string_view url) {
  auto colon = url.find("://");
  // "cam/live" has no separator and "://cam" has nothing before it; both count as lacking a
  // scheme.
  if (colon == std::string_view::npos || colon == 0) return true;
  return !std::ranges::all_of(url.substr(0, colon),
                              [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::optional<int> refusedLoginStatus(std::string_view line) {
  struct Refusal {
    std::string_view text;
    int status;
  };
  // Each text includes the words before the number, so a bare "401 Unauthorized" elsewhere in a
  // line yields no status here.
  static constexpr std::array<Refusal, 4> refusals{{
      {"Server returned 401 Unauthorized", 401},
      {"Server returned 403 Forbidden", 403},
      {"failed: 401 Unauthorized", 401},
      {"failed: 403 Forbidden", 403},
  }};
  for (const auto& refusal : refusals)
    if (line.find(refusal.text) != std::string_view::npos) return refusal.status;
  return std::nullopt;
}
