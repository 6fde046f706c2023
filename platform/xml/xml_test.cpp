#include <string>

#include <gtest/gtest.h>

#include "platform/xml/xml.h"

namespace sarnik::xml {
namespace {

// Writes what the reader reports as a trace: "<depth:local{ns}>" for a start, "</local>" for an
// end, and the text as it arrives, pieces joined.
struct tracer : handler {
  std::string Trace;
  void startElement(const name& n, size_t depth) override {
    Trace += "<" + std::to_string(depth) + ":" + std::string(n.Local);
    if (!n.Namespace.empty()) Trace += "{" + std::string(n.Namespace) + "}";
    Trace += ">";
  }
  void endElement(const name& n, size_t) override { Trace += "</" + std::string(n.Local) + ">"; }
  void text(std::string_view chars) override { Trace += chars; }
};

struct readCase {
  const char* Name;
  std::string Document;
  std::string Trace;  // expected trace when Error is empty
  std::string Error;  // expected error text
};

TEST(XMLRead, Documents) {
  const readCase cases[] = {
      {"plain", "<a>x<b>y</b>z</a>", "<0:a>x<1:b>y</b>z</a>", ""},
      {"declaration, comment, doctype and BOM before the root",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- c --><!DOCTYPE a>\n<a/>", "<0:a></a>", ""},
      {"namespaces by prefix and default",
       "<f xmlns=\"http://www.w3.org/2005/Atom\" xmlns:x=\"urn:x\"><x:doi>1</x:doi><doi>2</doi></f>",
       "<0:f{http://www.w3.org/2005/Atom}><1:doi{urn:x}>1</doi><1:doi{http://www.w3.org/2005/Atom}>2</doi></f>", ""},
      {"predefined entities, character references and CDATA resolved",
       "<a>&amp;&lt;&gt;&quot;&apos;&#233;&#x2028;<![CDATA[<b>&amp;]]></a>",
       "<0:a>&<>\"'\xC3\xA9\xE2\x80\xA8<b>&amp;</a>", ""},
      {"line breaks normalised, white space kept", "<a>\r\n  x \r y\n</a>", "<0:a>\n  x \n y\n</a>", ""},
      {"trailing junk after the root is not read", "<a>x</a><b>not even well-formed<<<", "<0:a>x</a>", ""},
      {"empty document", "", "", "xml: line 1, column 0: unexpected end of document"},
      {"truncated inside an element", "<a><b>text", "<0:a><1:b>text",
       "xml: line 1, column 10: unexpected end of document"},
      {"truncated inside a tag", "<a><b", "<0:a>", "xml: line 1, column 3: unexpected end of document"},
      {"mismatched tag", "<a><b></a>", "<0:a><1:b>", "xml: line 1, column 8: mismatched tag"},
      {"ISO-8859-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", "",
       "xml: line 1, column 0: document declares encoding \"ISO-8859-1\"; only UTF-8 is read"},
      {"UTF-16 with byte order mark", std::string("\xFF\xFE<\0a\0/\0>\0", 10), "",
       "xml: document is in UTF-16; only UTF-8 is read"},
      {"UTF-16 without byte order mark", std::string("<\0a\0/\0>\0", 8), "",
       "xml: document is in UTF-16; only UTF-8 is read"},
      {"invalid UTF-8", "<a>\xC3\x28</a>", "<0:a>", "xml: line 1, column 3: not well-formed (invalid token)"},
      {"control character", "<a>\x01</a>", "<0:a>", "xml: line 1, column 3: not well-formed (invalid token)"},
      {"control character through a reference", "<a>&#1;</a>", "<0:a>",
       "xml: line 1, column 3: reference to invalid character number"},
      {"undeclared entity", "<a>&nbsp;</a>", "<0:a>", "xml: line 1, column 3: undefined entity"},
      // The document type is passed over unread: declarations do nothing, uses fail.
      {"entity declared and used", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "<0:a>",
       "xml: line 1, column 33: undefined entity"},
      {"entity expansion bomb",
       "<!DOCTYPE a [<!ENTITY l0 \"ha\"><!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">"
       "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">]><a>&l2;</a>",
       "<0:a>", "xml: line 1, column 145: undefined entity"},
      {"external entity used", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", "<0:a>",
       "xml: line 1, column 57: undefined entity"},
      {"declarations never used", "<!DOCTYPE a [<!ENTITY % p \"\"><!ENTITY x SYSTEM \"file:///etc/passwd\">]><a/>",
       "<0:a></a>", ""},
      {"external subset", "<!DOCTYPE a SYSTEM \"a.dtd\"><a>x</a>", "<0:a>x</a>", ""},
      {"external subset, entity it might declare used", "<!DOCTYPE a SYSTEM \"a.dtd\"><a>&x;</a>", "<0:a>",
       "xml: line 1, column 30: undefined entity"},
      {"two document types", "<!DOCTYPE a><!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "",
       "xml: line 1, column 24: more than one document type declaration"},
      {"unbound prefix", "<a><x:b/></a>", "<0:a>", "xml: line 1, column 3: unbound prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    tracer t;
    Error err = read(c.Document, t);
    EXPECT_EQ(err.text(), c.Error);
    EXPECT_EQ(t.Trace, c.Trace);
  }
}

// A handler that finds no memory ends the reading with an error, not with an exception through
// the parser.
TEST(XMLRead, HandlerOutOfMemory) {
  struct starved : tracer {
    void text(std::string_view) override { throw std::bad_alloc(); }
  } t;
  EXPECT_EQ(read("<a><b>x</b></a>", t).text(), "xml: line 1, column 6: out of memory");
}

TEST(XMLRead, NestingLimit) {
  auto nested = [](size_t levels) {
    std::string doc;
    for (size_t i = 0; i < levels; ++i) doc += "<a>";
    for (size_t i = 0; i < levels; ++i) doc += "</a>";
    return doc;
  };
  tracer t;
  EXPECT_FALSE(read(nested(4), t, {.MaxDepth = 3}));
  Error err = read(nested(5), t, {.MaxDepth = 3});
  EXPECT_EQ(err.text(), "xml: line 1, column 12: elements nested deeper than 3 levels");
  // A document of nothing but start tags fails at the limit, not at its end.
  std::string starts;
  for (int i = 0; i < 1'000'000; ++i) starts += "<a>";
  EXPECT_EQ(read(starts, t).text(), "xml: line 1, column 1539: elements nested deeper than 512 levels");
}

}  // namespace
}  // namespace sarnik::xml
