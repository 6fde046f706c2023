#pragma once
// A strict, streaming XML reader on expat. It calls a handler as elements open and close and as
// character data arrives; no tree is built.
//
//   struct titles : xml::handler {
//     void startElement(const xml::name& n, size_t depth) override { inTitle = n.Local == "title"; }
//     void endElement(const xml::name&, size_t) override { inTitle = false; }
//     void text(std::string_view chars) override { if (inTitle) out += chars; }
//   };
//   if (Error err = xml::read(document, h)) ...   // "xml: line 3, column 7: mismatched tag"
//
// What it accepts: one well-formed document in UTF-8 (a declaration of any other encoding, or a
// UTF-16 document, is an error); the five predefined entities and character references only
// (a reference to any other entity is an error); namespaces as XML defines them. The document
// type declaration is passed over unread: its external identifiers are never fetched and what
// its internal subset declares has no effect. Reading ends at the end tag of the outermost
// element, so whatever follows it is never looked at. A document that ends before that fails.
// A handler that throws std::bad_alloc ends the reading with the error "out of memory".

#include <cstddef>
#include <string_view>

#include "platform/error/error.h"

namespace sarnik::xml {

// An element's name: its namespace (empty when it has none) and its local name, "doi" for
// <arxiv:doi xmlns:arxiv="http://arxiv.org/schemas/atom">.
struct name {
  std::string_view Namespace;
  std::string_view Local;
};

class handler {
 public:
  virtual ~handler() = default;
  // depth: 0 for the outermost element, 1 for its children, and so on.
  virtual void startElement(const name& n, size_t depth) = 0;
  virtual void endElement(const name& n, size_t depth) = 0;
  // Character data directly inside the innermost open element, in pieces as it is read: CDATA
  // included, references resolved, line breaks normalised to line feeds, nothing trimmed.
  virtual void text(std::string_view chars) = 0;
};

struct options {
  // Deepest element nesting accepted (0 is the outermost element); deeper fails, so that a
  // document of nothing but start tags cannot make the reader hold millions of open elements.
  size_t MaxDepth = 512;
};

// Reads document, calling h; the first error ends the reading.
[[nodiscard]] Error read(std::string_view document, handler& h, const options& opt = {});

}  // namespace sarnik::xml
