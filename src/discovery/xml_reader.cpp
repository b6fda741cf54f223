#include "discovery/xml_reader.hpp"

#include <cstdint>

namespace discovery {
namespace {

std::string_view localPart(std::string_view qualified) {
  auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

bool isNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Decodes character data with its references; false on a malformed or unknown reference.
bool decodeText(std::string_view raw, std::string& out) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    auto end = raw.find(';', i);
    if (end == std::string_view::npos || end - i > 12) return false;
    std::string_view name = raw.substr(i + 1, end - i - 1);
    if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "amp")
      out += '&';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name.size() >= 2 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      std::uint32_t code = 0;
      for (char c : digits) {
        int value = -1;
        if (c >= '0' && c <= '9')
          value = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          value = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          value = c - 'A' + 10;
        if (value < 0) return false;
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
        if (code > 0x10FFFF) return false;
      }
      if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
      appendUtf8(out, code);
    } else {
      return false;
    }
    i = end;
  }
  return true;
}

std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

class Parser {
 public:
  explicit Parser(std::string_view input) : in_(input) {}

  std::optional<XmlElement> document() {
    if (!skipMisc()) return std::nullopt;
    if (pos_ >= in_.size() || in_[pos_] != '<') return std::nullopt;
    XmlElement root;
    if (!element(root, 1)) return std::nullopt;
    if (!skipMisc() || pos_ != in_.size()) return std::nullopt;
    return root;
  }

 private:
  // Blanks, comments and processing instructions between elements; a DTD fails.
  bool skipMisc() {
    while (true) {
      while (pos_ < in_.size() && isBlank(in_[pos_])) ++pos_;
      if (in_.substr(pos_, 4) == "<!--") {
        if (!skipPast("-->")) return false;
      } else if (in_.substr(pos_, 2) == "<?") {
        if (!skipPast("?>")) return false;
      } else if (in_.substr(pos_, 2) == "<!") {
        return false;
      } else {
        return true;
      }
    }
  }

  bool skipPast(std::string_view end) {
    auto found = in_.find(end, pos_);
    if (found == std::string_view::npos) return false;
    pos_ = found + end.size();
    return true;
  }

  std::string_view name() {
    auto start = pos_;
    while (pos_ < in_.size() && isNameChar(in_[pos_])) ++pos_;
    return in_.substr(start, pos_ - start);
  }

  void skipBlanks() {
    while (pos_ < in_.size() && isBlank(in_[pos_])) ++pos_;
  }

  bool element(XmlElement& out, int depth) {
    if (depth > maxXmlDepth || ++elements_ > maxXmlElements) return false;
    ++pos_;  // '<'
    std::string_view qualified = name();
    if (qualified.empty()) return false;
    out.name = std::string(localPart(qualified));
    while (true) {
      skipBlanks();
      if (pos_ >= in_.size()) return false;
      if (in_[pos_] == '/') {
        if (in_.substr(pos_, 2) != "/>") return false;
        pos_ += 2;
        return true;
      }
      if (in_[pos_] == '>') {
        ++pos_;
        break;
      }
      std::string_view attributeName = name();
      if (attributeName.empty()) return false;
      skipBlanks();
      if (pos_ >= in_.size() || in_[pos_] != '=') return false;
      ++pos_;
      skipBlanks();
      if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) return false;
      char quote = in_[pos_++];
      auto end = in_.find(quote, pos_);
      if (end == std::string_view::npos) return false;
      std::string_view rawValue = in_.substr(pos_, end - pos_);
      if (rawValue.find('<') != std::string_view::npos) return false;
      std::string value;
      if (!decodeText(rawValue, value)) return false;
      out.attributes.emplace_back(std::string(localPart(attributeName)), std::move(value));
      pos_ = end + 1;
    }
    std::string text;
    while (true) {
      auto next = in_.find('<', pos_);
      if (next == std::string_view::npos) return false;
      if (!decodeText(in_.substr(pos_, next - pos_), text)) return false;
      pos_ = next;
      if (in_.substr(pos_, 2) == "</") {
        pos_ += 2;
        if (name() != qualified) return false;
        skipBlanks();
        if (pos_ >= in_.size() || in_[pos_] != '>') return false;
        ++pos_;
        out.text = trimmed(text);
        return true;
      }
      if (in_.substr(pos_, 4) == "<!--") {
        if (!skipPast("-->")) return false;
      } else if (in_.substr(pos_, 9) == "<![CDATA[") {
        auto end = in_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return false;
        text.append(in_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
      } else if (in_.substr(pos_, 2) == "<?") {
        if (!skipPast("?>")) return false;
      } else if (in_.substr(pos_, 2) == "<!") {
        return false;
      } else {
        out.children.emplace_back();
        if (!element(out.children.back(), depth + 1)) return false;
      }
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t elements_ = 0;
};

void collect(const XmlElement& at, std::string_view localName, std::vector<const XmlElement*>& out) {
  for (const auto& c : at.children) {
    if (c.name == localName) out.push_back(&c);
    collect(c, localName, out);
  }
}

}  // namespace

const XmlElement* XmlElement::child(std::string_view localName) const {
  for (const auto& c : children)
    if (c.name == localName) return &c;
  return nullptr;
}

const XmlElement* XmlElement::find(std::string_view localName) const {
  for (const auto& c : children) {
    if (c.name == localName) return &c;
    if (const auto* below = c.find(localName)) return below;
  }
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::findAll(std::string_view localName) const {
  std::vector<const XmlElement*> out;
  collect(*this, localName, out);
  return out;
}

const XmlElement* XmlElement::path(std::string_view slashSeparated) const {
  const XmlElement* at = this;
  while (at && !slashSeparated.empty()) {
    auto slash = slashSeparated.find('/');
    at = at->child(slashSeparated.substr(0, slash));
    slashSeparated = slash == std::string_view::npos ? std::string_view() : slashSeparated.substr(slash + 1);
  }
  return at;
}

std::string XmlElement::attribute(std::string_view localName) const {
  for (const auto& [key, value] : attributes)
    if (key == localName) return value;
  return {};
}

std::string XmlElement::textAt(std::string_view slashSeparated) const {
  const XmlElement* at = path(slashSeparated);
  return at ? at->text : std::string();
}

std::optional<XmlElement> parseXml(std::string_view document) {
  if (document.size() > maxXmlBytes) return std::nullopt;
  // A byte order mark some cameras put first.
  if (document.substr(0, 3) == "\xEF\xBB\xBF") document.remove_prefix(3);
  return Parser(document).document();
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace discovery
