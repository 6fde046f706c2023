#pragma once
// gzip compression of a test server's answer body, as a server would send it with
// Content-Encoding: gzip.
//
//   res.set_header("Content-Encoding", "gzip");
//   res.set_content(gzipped(body), "application/octet-stream");
//   gzipped(body, 9);   // smallest output: a high ratio of decoded to sent bytes

#include <string>
#include <string_view>

namespace sarnik::http::testing {

// The gzip stream of data at zlib's level (1 fastest ... 9 smallest). Aborts if zlib fails,
// which only a level out of range or a lack of memory makes it do.
std::string gzipped(std::string_view data, int level = 1);

}  // namespace sarnik::http::testing
