// A strict, namespace-aware XML event reader for router SOAP replies. It
// decodes nothing: entity and character references, CDATA, processing
// instructions and document types are reported as events of their own so
// that the caller can refuse them instead of having them expanded silently.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"

namespace linkrill::port_mapping {

enum class XmlEventKind {
  Start,
  End,
  Empty,
  Text,
  Comment,
  Declaration,
  CData,
  ProcessingInstruction,
  DocType,
  EntityRef,
  Eof,
};

struct XmlAttribute {
  std::string name;  // as written, prefix included
  std::string value;
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::Eof;
  std::string local_name;              // tags
  std::string ns;                      // tags: the resolved namespace, empty when none
  std::vector<XmlAttribute> attributes;  // start and empty tags
  std::string text;                    // text, comment and the other constructs: raw content
};

class XmlReader {
 public:
  explicit XmlReader(std::string_view input) : in_(input) {}
  // The next event; Eof once the input is used up. A malformed construct, an
  // unbound prefix or a mismatched end tag is an error.
  Result<XmlEvent> next();

 private:
  Result<XmlEvent> tag();
  Result<XmlEvent> markup();
  Result<std::string_view> name();
  Result<std::string> resolve(std::string_view prefix) const;
  void skip_space();
  bool starts(std::string_view s) const { return in_.substr(pos_).starts_with(s); }

  std::string_view in_;
  std::size_t pos_ = 0;
  struct Open {
    std::string qname;
    std::map<std::string, std::string> bindings;  // prefix ("" = default) -> namespace
  };
  std::vector<Open> open_;
};

}  // namespace linkrill::port_mapping
