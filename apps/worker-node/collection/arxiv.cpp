// arXiv export API: an Atom feed paged by start offset, turned into one small JSON work record
// per entry.

#include <utility>

#include "apps/worker-node/collection/collection.h"
#include "apps/worker-node/collection/page.h"
#include "platform/http/http.h"
#include "platform/text/text.h"
#include "platform/xml/xml.h"

namespace sarnik {
namespace {

// Builds the records while the feed is read: entries are children of the outermost element,
// their fields and authors are children of an entry, an author's name is a child of it. Only
// text directly inside such an element counts, and a repeated element replaces the earlier.
// Each entry is written straight into the page's one text of records: "authors" comes first,
// so each author is written there as it closes, and an entry of a million authors holds no
// list of them; the other fields follow when the entry closes.
class feedReader : public xml::handler {
 public:
  explicit feedReader(size_t feedBytes) {
    // Records are about as large as the feed's text; more doubles the room as usual.
    Records.Text.reserve(feedBytes + 512);
    Records.Text += '[';
  }
  // Closed by finish() once the whole feed was read.
  json::compactArray Records;

  void finish() { Records.Text += ']'; }

  void startElement(const xml::name& n, size_t depth) override {
    current_ = depth;
    if (depth == 1) {
      inEntry_ = n.Local == "entry";
      if (inEntry_) startEntry();
    } else if (depth == 2 && inEntry_) {
      inAuthor_ = false;
      if (n.Local == "author") {
        authorName_.clear();
        inAuthor_ = true;
      } else if (std::string* f = fieldNamed(n.Local)) {
        openField(f, depth);
      }
    } else if (depth == 3 && inAuthor_ && n.Local == "name") {
      openField(&authorName_, depth);
    }
  }

  void endElement(const xml::name&, size_t depth) override {
    current_ = depth - 1;
    if (field_ != nullptr && depth == fieldDepth_) field_ = nullptr;
    if (depth == 2 && inAuthor_) {
      std::string& out = Records.Text;
      out += authors_++ == 0 ? "{\"name\":" : ",{\"name\":";
      json::appendString(out, authorName_);
      out += '}';
      inAuthor_ = false;
    }
    if (depth == 1 && inEntry_) {
      finishEntry();
      ++Records.Count;
      inEntry_ = false;
    }
  }

  void text(std::string_view chars) override {
    if (field_ != nullptr && current_ == fieldDepth_) field_->append(chars);
  }

 private:
  std::string* fieldNamed(std::string_view local) {
    if (local == "id") return &id_;
    if (local == "title") return &title_;
    if (local == "summary") return &summary_;
    if (local == "published") return &published_;
    if (local == "updated") return &updated_;
    if (local == "doi") return &doi_;
    return nullptr;
  }
  void openField(std::string* f, size_t depth) {
    f->clear();
    field_ = f;
    fieldDepth_ = depth;
  }
  void startEntry() {
    authors_ = 0;
    id_.clear(), title_.clear(), summary_.clear(), published_.clear(), updated_.clear(), doi_.clear();
    field_ = nullptr;
    if (Records.Count > 0) Records.Text += ',';
    Records.Text += "{\"authors\":[";
  }

  // The members after "authors", in byte order of their names.
  void finishEntry() {
    std::string& out = Records.Text;
    out += ']';
    for (const auto& [name, value] : {std::pair{",\"doi\":", &doi_}, {",\"id\":", &id_},
                                      {",\"published\":", &published_}, {",\"summary\":", &summary_},
                                      {",\"title\":", &title_}, {",\"updated\":", &updated_}}) {
      out += name;
      json::appendString(out, *value);
    }
    out += '}';
  }

  size_t current_ = 0;  // depth of the innermost open element
  bool inEntry_ = false;
  bool inAuthor_ = false;
  std::string* field_ = nullptr;  // the element whose text is being gathered
  size_t fieldDepth_ = 0;
  size_t authors_ = 0;  // of the entry, written so far
  std::string authorName_;
  std::string id_, title_, summary_, published_, updated_, doi_;
};

Error rateLimited() { return Error::make("arxiv rate limited; retry after 900 seconds"); }

}  // namespace

int64_t arxivStart(std::string_view cursor) {
  return text::parseInt64(cursor).value_or(0);
}

std::string arxivNextCursor(int64_t start, int64_t perPage, size_t entries) {
  if (perPage < 0 || static_cast<uint64_t>(perPage) != entries) return {};
  // A start near the top of the range must not wrap; entries is below 2^63.
  if (start >= 0) return std::to_string(static_cast<uint64_t>(start) + entries);
  return std::to_string(start + static_cast<int64_t>(entries));
}

Result<pageResult> decodeArxivFeed(std::string_view body, const collectionTask& task) {
  feedReader feed(body.size());
  if (Error err = xml::read(body, feed)) return err;
  feed.finish();
  const size_t entries = feed.Records.Count;
  return pageResult{.NextCursor = arxivNextCursor(arxivStart(task.Cursor), task.PerPage, entries),
                    .Records = std::move(feed.Records)};
}

Result<pageResult> fetchArxivPage(std::string_view baseURL, collectionTask task, const fetchOptions& opt) {
  std::string query = http::encodeQuery({{"max_results", std::to_string(task.PerPage)},
                                         {"search_query", task.Filter},
                                         {"sortBy", "submittedDate"},
                                         {"sortOrder", "ascending"},
                                         {"start", std::to_string(arxivStart(task.Cursor))}});
  http::request req = pageRequest(std::string(baseURL) + "?" + query, opt);
  // The status decides before anything of the body is read: an error answer whose body
  // trickles in is reported at once.
  req.BodyOnlyForSuccess = true;
  Result<http::response> res = http::send(req);
  if (!res) return res.error();
  if (res->Status == 429) return rateLimited();
  if (res->Status < 200 || res->Status > 299) return sourceReturned("arxiv", *res);
  // A feed that the window cut off fails in the reader as a document that ends too early.
  return decodeArxivFeed(res->Body, task);
}

}  // namespace sarnik
