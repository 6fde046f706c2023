#include "platform/http/testing/gzip.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace sarnik::http::testing {

namespace {

[[noreturn]] void zlibFailed(const char* step, int code) {
  std::fprintf(stderr, "gzipped: zlib %s failed (%d)\n", step, code);
  std::abort();
}

}  // namespace

std::string gzipped(std::string_view data, int level) {
  z_stream z{};
  // Window bits 15 + 16: a gzip header and trailer around the deflate stream.
  if (int rc = deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    zlibFailed("deflateInit2", rc);
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The output has room for the whole stream, so one call finishes it.
  if (int rc = deflate(&z, Z_FINISH); rc != Z_STREAM_END) zlibFailed("deflate", rc);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace sarnik::http::testing
