/*
 * Feeds small documents to the reader and compares the tags it reports, written as one string,
 * with the expected sequence, including where an error ends it.
 */
#include "net/port_mapping/xml.hpp"

#include <gtest/gtest.h>

namespace linkrill::port_mapping {
namespace {

// The tags of a document as "Start[ns|name]" and "End[ns|name]", or the
// reader's error where it stops.
std::string read_all(std::string_view doc) {
  XmlReader reader(doc);
  std::string out;
  for (;;) {
    auto ev = reader.next();
    if (!ev) return out + "error: " + ev.error().message();
    if (ev->kind == XmlEventKind::Eof) return out;
    // A null kind marks text, comments and other events that are not tags; the loop reads past
    // them without output.
    const char* kind = ev->kind == XmlEventKind::Start ? "Start" : ev->kind == XmlEventKind::End ? "End"
                       : ev->kind == XmlEventKind::Empty ? "Empty" : nullptr;
    if (kind) out += std::string(kind) + "[" + ev->ns + "|" + ev->local_name + "] ";
  }
}

TEST(XmlReader, EndTagsMatchWhatIsOpen) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // An empty tag leaves nothing open, so a following end tag fails like one at the start. The
  // prefix is part of the match: x:a does not close a.
  for (auto [doc, want] : {
           Case{"<a><b/></a>", "Start[|a] Empty[|b] End[|a] "},
           Case{"<x:a xmlns:x=\"u\"></x:a>", "Start[u|a] End[u|a] "},
           Case{"</a>", "error: malformed XML: end tag with nothing open a"},
           Case{"</x:a>", "error: malformed XML: end tag with nothing open x:a"},
           Case{"<a></a></a>", "Start[|a] End[|a] error: malformed XML: end tag with nothing open a"},
           Case{"<a/></a>", "Empty[|a] error: malformed XML: end tag with nothing open a"},
           Case{"<a></x:a>", "Start[|a] error: malformed XML: mismatched end tag x:a"},
       }) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(read_all(doc), want);
  }
}

}  // namespace
}  // namespace linkrill::port_mapping
