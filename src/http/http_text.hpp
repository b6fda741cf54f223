#pragma once
#include <optional>
#include <string>
#include <string_view>

// Form-encoded query reading: pairs separated by "&", "+" read as a blank, percent escapes
// decoded. A pair holding ";" or a malformed escape is skipped on its own; the rest still counts.
// Returns the first value of `key` (matched exactly), or nothing when no pair names it.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key);

// Text for an HTML page or attribute: & < > " and ' escaped.
std::string escapeHTML(std::string_view text);

// Lexical clean form of a URL path: a leading "/", no empty, "." or ".." segments; a trailing
// "/" is kept. Paths that differ from their clean form are redirected to it.
std::string cleanPath(std::string_view path);
