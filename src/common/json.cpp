/*
 * Builds JSON by appending to strings. The JsonObject setters go through key(), which adds the
 * comma, the quoted name and the colon, then append their value and return the object for
 * chaining. text() closes a copy, so fields can still be added afterwards.
 */
#include "common/json.hpp"

std::string jsonString(std::string_view text, JsonEscape escape) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string quoted = "\"";
  // Unsigned, or UTF-8 bytes would be negative where char is signed and count as below 0x20.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || (c == 0x7F && escape == JsonEscape::controlsAndDelete)) {
      quoted += "\\u00";
      // High half first: 0x1f gives 1, then f.
      quoted += digits[c >> 4];
      quoted += digits[c & 15];
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::string jsonStrings(const std::vector<std::string>& items) {
  std::string array = "[";
  for (const auto& item : items) {
    // Longer than the bracket alone means an item came before; even an empty one adds its two
    // quotes.
    if (array.size() > 1) array += ',';
    array += jsonString(item);
  }
  return array + "]";
}

JsonObject& JsonObject::key(std::string_view name) {
  if (json_.size() > 1) json_ += ',';
  json_ += jsonString(name);
  json_ += ':';
  return *this;
}

JsonObject& JsonObject::string(std::string_view name, std::string_view value) {
  key(name).json_ += jsonString(value);
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view name, bool value) {
  key(name).json_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::number(std::string_view name, std::int64_t value) {
  key(name).json_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::null(std::string_view name) {
  key(name).json_ += "null";
  return *this;
}

JsonObject& JsonObject::raw(std::string_view name, std::string_view json) {
  key(name).json_ += json;
  return *this;
}

std::string JsonObject::text() const { return json_ + "}"; }
