#pragma once
#include <string>
#include <string_view>

// Hides what a URL may carry of a login, for display and the log:
// - the user information: the stretch from the first "//" up to and including the last "@" after
//   it becomes "//***@";
// - the values of query parameters that camera makers use for credentials (see
//   maskedQueryKeys), whose value becomes "***" wherever such a key follows "?", "&" or ";" (or
//   their escapes "%3F" and "%26", as in a camera URL nested in another one).
// Text without either is returned unchanged.
std::string maskCredentials(std::string_view url);

// The query keys whose values are hidden, compared without regard to case.
inline constexpr std::string_view maskedQueryKeys[] = {"pwd",  "password", "passwd",   "pass", "usr",
                                                       "user", "username", "token",    "key",  "auth"};
