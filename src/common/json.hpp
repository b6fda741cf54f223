// The little JSON the service writes: flat objects of a few fields, in the order given, no spaces.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Which bytes besides the quote and the backslash a string escapes (as \u00XX, lower-case hex).
enum class JsonEscape {
  controls,           // below 0x20
  controlsAndDelete,  // below 0x20 and 0x7F: discovery's answers carry text cameras sent
};

// `text` as a JSON string literal, quotes included. Other bytes, UTF-8 included, go as they are.
std::string jsonString(std::string_view text, JsonEscape escape = JsonEscape::controls);

// `items` as a JSON array of strings.
std::string jsonStrings(const std::vector<std::string>& items);

class JsonObject {
 public:
  JsonObject& string(std::string_view key, std::string_view value);
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& number(std::string_view key, std::int64_t value);
  JsonObject& null(std::string_view key);
  // A value that is JSON already: an array, an object, a literal.
  JsonObject& raw(std::string_view key, std::string_view json);
  // The object, closed.
  std::string text() const;

 private:
  JsonObject& key(std::string_view name);
  std::string json_ = "{";
};
