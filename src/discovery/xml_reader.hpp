// A small XML reader for the few SOAP answers discovery reads (WS-Discovery matches, ONVIF device
// and media answers). Element and attribute names are kept without their namespace prefix: the
// answers are matched by local name, as cameras spell their prefixes every which way. No DTD and
// no entity beyond the predefined and numeric ones: a document type declaration fails the parse,
// so no camera can make us expand entities.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace discovery {

struct XmlElement {
  std::string name;                                             // local name, prefix dropped
  std::vector<std::pair<std::string, std::string>> attributes;  // local names, values decoded
  std::string text;  // the element's own character data, decoded, outer blanks trimmed
  std::vector<XmlElement> children;

  // The first child named `localName`, or null.
  const XmlElement* child(std::string_view localName) const;
  // The first element named `localName` at any depth below this one (depth first, in order).
  const XmlElement* find(std::string_view localName) const;
  // Every element named `localName` below this one, in document order.
  std::vector<const XmlElement*> findAll(std::string_view localName) const;
  // Follows a path of child names ("Resolution/Width"), or null.
  const XmlElement* path(std::string_view slashSeparated) const;
  std::string attribute(std::string_view localName) const;
  // The text at `slashSeparated` below this element, or "" when any step is missing.
  std::string textAt(std::string_view slashSeparated) const;
};

// Bounds on what a peer may send us; beyond them the parse fails.
inline constexpr std::size_t maxXmlBytes = 1024 * 1024;
inline constexpr int maxXmlDepth = 64;
inline constexpr std::size_t maxXmlElements = 20000;

// The document's root element, or nothing when the text is not well-formed within the bounds.
std::optional<XmlElement> parseXml(std::string_view document);

// `text` escaped for element content and attribute values.
std::string xmlEscape(std::string_view text);

}  // namespace discovery
