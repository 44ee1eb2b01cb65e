/*
 * Turns XML text into a stream of events, one per call of next(), which looks at the character
 * under the cursor and hands over to markup() or tag() where needed. The cursor and the stack of
 * open elements are the state shared between calls: a start tag pushes its name and namespace
 * declarations, the matching end tag pops them, and resolve() searches that stack. A call that
 * fails may already have moved the cursor, so reading has to stop at the first error.
 */
#include "net/port_mapping/xml.hpp"

namespace linkrill::port_mapping {
namespace {

auto malformed(std::string text) { return fail(ErrorKind::InvalidData, "malformed XML: " + text); }

bool name_start(unsigned char c) {
  // Bytes from 0x80 up pass undecoded, so a UTF-8 name in another script is accepted; the unsigned
  // parameter keeps such a byte from comparing as negative.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}
bool name_char(unsigned char c) {
  return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void XmlReader::skip_space() {
  while (pos_ < in_.size() && space(in_[pos_])) ++pos_;
}

Result<std::string_view> XmlReader::name() {
  std::size_t start = pos_;
  if (pos_ >= in_.size() || !name_start(static_cast<unsigned char>(in_[pos_])))
    return malformed("name expected");
  while (pos_ < in_.size() && name_char(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return in_.substr(start, pos_ - start);
}

Result<std::string> XmlReader::resolve(std::string_view prefix) const {
  if (prefix == "xml") return std::string("http://www.w3.org/XML/1998/namespace");
  // Innermost element first, so a nested declaration of the same prefix hides the outer one.
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    auto b = it->bindings.find(std::string(prefix));
    if (b != it->bindings.end()) return b->second;
  }
  // An unprefixed tag with no default namespace in scope simply has none; only a named prefix must
  // be bound.
  if (prefix.empty()) return std::string();
  return malformed("unbound namespace prefix " + std::string(prefix));
}

Result<XmlEvent> XmlReader::next() {
  if (pos_ >= in_.size()) return XmlEvent{};
  XmlEvent ev;
  if (in_[pos_] == '&') {
    std::size_t end = in_.find(';', pos_);
    if (end == std::string_view::npos) return malformed("unterminated reference");
    ev.kind = XmlEventKind::EntityRef;
    ev.text = std::string(in_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return ev;
  }
  if (in_[pos_] != '<') {
    // The current character is neither of the two, so a Text event holds at least one character
    // and the cursor moves on.
    std::size_t end = in_.find_first_of("<&", pos_);
    if (end == std::string_view::npos) end = in_.size();
    ev.kind = XmlEventKind::Text;
    ev.text = std::string(in_.substr(pos_, end - pos_));
    pos_ = end;
    return ev;
  }
  if (starts("<?") || starts("<!")) return markup();
  return tag();
}

Result<XmlEvent> XmlReader::markup() {
  XmlEvent ev;
  auto until = [&](std::string_view open, std::string_view close, XmlEventKind kind) -> Result<XmlEvent> {
    // The search starts behind the opener, so its own characters cannot serve as part of the
    // closer, as the dashes of a comment opener otherwise could.
    std::size_t end = in_.find(close, pos_ + open.size());
    if (end == std::string_view::npos) return malformed("unterminated construct");
    ev.kind = kind;
    ev.text = std::string(in_.substr(pos_ + open.size(), end - pos_ - open.size()));
    pos_ = end + close.size();
    return ev;
  };
  if (starts("<!--")) return until("<!--", "-->", XmlEventKind::Comment);
  if (starts("<![CDATA[")) return until("<![CDATA[", "]]>", XmlEventKind::CData);
  if (starts("<!DOCTYPE")) return until("<!DOCTYPE", ">", XmlEventKind::DocType);
  if (starts("<?")) {
    // White space must follow the five-character opener, so a target such as xml-stylesheet stays
    // a processing instruction.
    bool decl = starts("<?xml") && pos_ + 5 < in_.size() && space(in_[pos_ + 5]);
    return until("<?", "?>", decl ? XmlEventKind::Declaration : XmlEventKind::ProcessingInstruction);
  }
  return malformed("unknown markup");
}

Result<XmlEvent> XmlReader::tag() {
  XmlEvent ev;
  ++pos_;  // '<'
  if (pos_ < in_.size() && in_[pos_] == '/') {
    ++pos_;
    LR_TRY_ASSIGN(std::string_view qname, name());
    skip_space();
    if (pos_ >= in_.size() || in_[pos_] != '>') return malformed("end tag not closed");
    ++pos_;
    ev.kind = XmlEventKind::End;
    std::string_view prefix, local = qname;
    if (auto c = qname.find(':'); c != std::string_view::npos) {
      prefix = qname.substr(0, c);
      local = qname.substr(c + 1);
    }
    if (open_.empty()) return malformed("end tag with nothing open " + std::string(qname));
    if (open_.back().qname != qname) return malformed("mismatched end tag " + std::string(qname));
    // Resolved before the pop, because the element's own declarations still apply to its end tag.
    LR_TRY_ASSIGN(ev.ns, resolve(prefix));
    open_.pop_back();
    ev.local_name = std::string(local);
    return ev;
  }
  LR_TRY_ASSIGN(std::string_view qname, name());
  Open entry{std::string(qname), {}};
  for (;;) {
    std::size_t before = pos_;
    skip_space();
    if (pos_ >= in_.size()) return malformed("tag not closed");
    if (in_[pos_] == '>' || starts("/>")) break;
    // The cursor did not move, so the previous name or value ran straight into the next, as in
    // a="1"b="2".
    if (pos_ == before) return malformed("space expected between attributes");
    LR_TRY_ASSIGN(std::string_view aname, name());
    skip_space();
    if (pos_ >= in_.size() || in_[pos_] != '=') return malformed("attribute without value");
    ++pos_;
    skip_space();
    if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) return malformed("attribute value not quoted");
    char q = in_[pos_++];
    std::size_t end = in_.find(q, pos_);
    if (end == std::string_view::npos) return malformed("attribute value not closed");
    std::string_view value = in_.substr(pos_, end - pos_);
    if (value.find_first_of("<&") != std::string_view::npos)
      return malformed("reference or '<' in attribute value");
    pos_ = end + 1;
    for (const auto& a : ev.attributes)
      if (a.name == aname) return malformed("duplicate attribute " + std::string(aname));
    ev.attributes.push_back({std::string(aname), std::string(value)});
    if (aname == "xmlns") entry.bindings[""] = std::string(value);
    else if (aname.starts_with("xmlns:")) entry.bindings[std::string(aname.substr(6))] = std::string(value);
  }
  bool empty = in_[pos_] == '/';
  pos_ += empty ? 2 : 1;
  std::string_view prefix, local = qname;
  if (auto c = qname.find(':'); c != std::string_view::npos) {
    prefix = qname.substr(0, c);
    local = qname.substr(c + 1);
  }
  // Pushed before resolving, so that declarations on this tag cover its own name and attributes,
  // whatever their order.
  open_.push_back(std::move(entry));
  auto ns = resolve(prefix);
  for (const auto& a : ev.attributes) {
    auto c = std::string_view(a.name).find(':');
    // An attribute without a prefix takes no namespace, and an xmlns prefix marks a declaration,
    // so neither is looked up.
    if (c != std::string_view::npos && a.name.substr(0, c) != "xmlns" && !resolve(a.name.substr(0, c)))
      return malformed("unbound attribute prefix");
  }
  // An empty element gets no end tag, so its entry must go now; ns is a copy and survives the pop.
  if (empty) open_.pop_back();
  if (!ns) return fail(std::move(ns).error());
  ev.kind = empty ? XmlEventKind::Empty : XmlEventKind::Start;
  ev.local_name = std::string(local);
  ev.ns = std::move(*ns);
  return ev;
}

}  // namespace linkrill::port_mapping
