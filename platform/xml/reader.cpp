#include <expat.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/text/text.h"
#include "platform/xml/xml.h"

namespace sarnik::xml {
namespace {

// Separates namespace and local name in the names expat reports. Local names never contain
// it, so the last one found is the boundary even in an unusual namespace text.
constexpr char namespaceSeparator = ' ';

name splitName(const XML_Char* full) {
  std::string_view s(full);
  size_t cut = s.rfind(namespaceSeparator);
  if (cut == std::string_view::npos) return {{}, s};
  return {s.substr(0, cut), s.substr(cut + 1)};
}

struct parserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

struct state {
  XML_Parser Parser = nullptr;
  handler* H = nullptr;
  size_t MaxDepth = 0;
  size_t Depth = 0;    // open elements
  bool Done = false;   // the outermost element has ended
  std::string Failure; // our own reason for stopping, with its position
  std::string FailureShown;  // the same with the document's text in it made printable
  std::string Root;    // the outermost element's qualified name as reported, for messages

  std::string position() const {
    return "line " + std::to_string(XML_GetCurrentLineNumber(Parser)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(Parser));
  }
  // reason, optionally with a name taken from the document quoted inside it.
  void fail(const std::string& reason, std::string_view quotedName = {}, std::string_view after = {}) {
    if (Failure.empty()) {
      const std::string head = "xml: " + position() + ": " + reason;
      Failure = head + std::string(quotedName) + std::string(after);
      FailureShown = head + text::printable(quotedName) + std::string(after);
    }
    XML_StopParser(Parser, XML_FALSE);
  }
};

state& of(void* user) { return *static_cast<state*>(user); }

// Calls the handler; no exception may cross expat's C frames, and a handler that finds no
// memory ends the reading.
template <class F>
void callHandler(state& s, F&& f) {
  try {
    f();
  } catch (const std::bad_alloc&) {
    s.fail("out of memory");
  }
}

void XMLCALL onStart(void* user, const XML_Char* qname, const XML_Char**) {
  state& s = of(user);
  if (s.Depth > s.MaxDepth) {
    s.fail("elements nested deeper than " + std::to_string(s.MaxDepth) + " levels");
    return;
  }
  callHandler(s, [&] { s.H->startElement(splitName(qname), s.Depth); });
  ++s.Depth;
}

void XMLCALL onEnd(void* user, const XML_Char* qname) {
  state& s = of(user);
  --s.Depth;
  callHandler(s, [&] { s.H->endElement(splitName(qname), s.Depth); });
  if (s.Depth == 0 && s.Failure.empty()) {
    // The document's content is complete; what follows is not read.
    s.Done = true;
    XML_StopParser(s.Parser, XML_FALSE);
  }
}

void XMLCALL onText(void* user, const XML_Char* chars, int len) {
  state& s = of(user);
  if (s.Depth > 0) callHandler(s, [&] { s.H->text(std::string_view(chars, static_cast<size_t>(len))); });
}

void XMLCALL onXMLDecl(void* user, const XML_Char*, const XML_Char* encoding, int) {
  // The parser reads UTF-8 whatever the declaration says; a document that declares another
  // encoding would have its bytes misread, so it is refused.
  if (encoding != nullptr && strcasecmp(encoding, "UTF-8") != 0) {
    of(user).fail("document declares encoding \"", encoding, "\"; only UTF-8 is read");
  }
}

void XMLCALL onSkippedEntity(void* user, const XML_Char* entityName, int) {
  of(user).fail("undefined entity \"", entityName, "\"");
}

// The first document type declaration never reaches the parser (see doctypeSpan); one that
// does is a second, which a well-formed document cannot hold. Refused before its subset
// could declare anything.
void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  of(user).fail("more than one document type declaration");
}

size_t skipQuoted(std::string_view d, size_t i) {
  const size_t end = d.find(d[i], i + 1);
  return end == std::string_view::npos ? d.size() : end + 1;
}

size_t skipPast(std::string_view d, size_t i, std::string_view close) {
  const size_t end = d.find(close, i);
  return end == std::string_view::npos ? d.size() : end + close.size();
}

// One past the ">" that ends the declaration whose name ends at i: quoted literals, and in the
// internal subset also comments and processing instructions, may hold ">", "[" and "]".
size_t doctypeEnd(std::string_view d, size_t i) {
  bool inSubset = false;
  while (i < d.size()) {
    const char c = d[i];
    if (c == '"' || c == '\'') {
      i = skipQuoted(d, i);
    } else if (inSubset && d.substr(i, 4) == "<!--") {
      i = skipPast(d, i + 4, "-->");
    } else if (inSubset && d.substr(i, 2) == "<?") {
      i = skipPast(d, i + 2, "?>");
    } else if (c == '[' || c == ']') {
      inSubset = c == '[';
      ++i;
    } else if (c == '>' && !inSubset) {
      return i + 1;
    } else {
      ++i;
    }
  }
  return d.size();
}

// Where the document type declaration lies in the prolog, [first, second); empty when there is
// none. Its bytes are handed to the parser as blanks (line breaks kept, so that positions in
// messages stay true), so nothing it declares or names is ever read or fetched.
std::pair<size_t, size_t> doctypeSpan(std::string_view d) {
  size_t i = d.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < d.size()) {
    if (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n') {
      ++i;
    } else if (d.substr(i, 4) == "<!--") {
      i = skipPast(d, i + 4, "-->");
    } else if (d.substr(i, 2) == "<?") {
      i = skipPast(d, i + 2, "?>");
    } else if (d.substr(i, 9) == "<!DOCTYPE") {
      return {i, doctypeEnd(d, i + 9)};
    } else {
      break;  // the outermost element, or what the parser will refuse
    }
  }
  return {0, 0};
}

bool endsEarly(XML_Error code) {
  return code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN || code == XML_ERROR_PARTIAL_CHAR ||
         code == XML_ERROR_UNCLOSED_CDATA_SECTION;
}

bool looksLikeUTF16(std::string_view d) {
  if (d.size() < 2) return false;
  auto b0 = static_cast<unsigned char>(d[0]), b1 = static_cast<unsigned char>(d[1]);
  // A byte order mark, or "<" as the first of two bytes with a zero beside it.
  return (b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE) || (b0 == 0 && b1 == '<') ||
         (b0 == '<' && b1 == 0);
}

}  // namespace

Error read(std::string_view document, handler& h, const options& opt) {
  if (looksLikeUTF16(document)) return Error::make("xml: document is in UTF-16; only UTF-8 is read");

  // The encoding given here overrides any declaration, so the bytes are always read as UTF-8.
  std::unique_ptr<XML_ParserStruct, parserDeleter> parser(XML_ParserCreateNS("UTF-8", namespaceSeparator));
  if (!parser) return Error::make("xml: cannot create a parser");
  state s;
  s.Parser = parser.get();
  s.H = &h;
  s.MaxDepth = opt.MaxDepth;
  XML_Parser p = parser.get();
  XML_SetUserData(p, &s);
  XML_SetElementHandler(p, onStart, onEnd);
  XML_SetCharacterDataHandler(p, onText);
  XML_SetXmlDeclHandler(p, onXMLDecl);
  XML_SetSkippedEntityHandler(p, onSkippedEntity);
  XML_SetStartDoctypeDeclHandler(p, onDoctype);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  const auto [skipFrom, skipTo] = doctypeSpan(document);

  // Fed in slices through expat's own buffer: expat copies what it is given into that buffer
  // anyway, and a small one stays in cache and is reused instead of growing to the document.
  constexpr size_t slice = size_t{64} << 10;
  size_t offset = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    const size_t n = std::min(slice, document.size() - offset);
    if (n == 0) {  // an empty document still takes its one final call
      status = XML_Parse(p, "", 0, XML_TRUE);
      break;
    }
    void* buffer = XML_GetBuffer(p, static_cast<int>(n));
    if (buffer == nullptr) return Error::make("xml: out of memory");
    std::memcpy(buffer, document.data() + offset, n);
    // The part of the document type that falls in this slice, blanked.
    for (size_t i = std::max(offset, skipFrom); i < std::min(offset + n, skipTo); ++i) {
      char& c = static_cast<char*>(buffer)[i - offset];
      if (c != '\n' && c != '\r') c = ' ';
    }
    offset += n;
    status = XML_ParseBuffer(p, static_cast<int>(n), offset == document.size() ? XML_TRUE : XML_FALSE);
  } while (status == XML_STATUS_OK && offset < document.size());

  if (s.Done) return Error();
  if (!s.Failure.empty()) return Error::make(s.Failure, s.FailureShown);
  XML_Error code = XML_GetErrorCode(p);
  std::string where = "xml: line " + std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
                      std::to_string(XML_GetCurrentColumnNumber(p)) + ": ";
  if (status == XML_STATUS_OK || endsEarly(code)) return Error::make(where + "unexpected end of document");
  return Error::make(where + XML_ErrorString(code));
}

}  // namespace sarnik::xml
