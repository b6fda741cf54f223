#pragma once
#include <string>
#include <string_view>

// Hides what a URL may carry of a login, for display and the log:
// - the user information: the stretch from the first "//" up to and including the last "@" after
//   it becomes "//***@";
// - the values of query parameters that may carry a login (see maskedQueryKeys), whose value
//   becomes "***" wherever such a key follows "?", "&" or ";" (or their escapes "%3F" and "%26",
//   as in a camera URL nested in another one).
// Text without either is returned unchanged.
std::string maskCredentials(std::string_view url);

// A query key holding any of these, in any case, has its value hidden. Camera makers spell their
// login parameters every way ("loginpas", "pwd", "sessionToken", "apikey"), so a key is matched by
// what it holds rather than by a list of names: hiding a harmless value costs nothing, logging a
// password does.
inline constexpr std::string_view maskedQueryKeys[] = {"pass", "pw",   "token", "key", "auth", "secret",
                                                       "sig",  "cred", "user",  "usr", "login"};
