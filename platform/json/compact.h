#pragma once
// Compaction of JSON text as the writer gives raw values: white space between tokens dropped,
// <, >, &, U+2028 and U+2029 escaped, every other byte kept. For a container the same pass also
// finds where it ends, which is how the reader fills a compactRaw. Internal to the json facility.
//
//   detail::compactBuffer buf;
//   const char* after = detail::compactContainer(p, end, buf);   // p at '{' or '['
//   std::string text(buf.text());

#include <cstddef>
#include <memory>
#include <string_view>

namespace sarnik::json::detail {

// Output for the compactors, which store whole blocks ahead of what they keep. It is never
// zero-filled, and it keeps its room across clear().
class compactBuffer {
 public:
  // The write position, with room for n more bytes after it.
  char* room(size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  // Everything before w, a position given out by room(), is written.
  void written(const char* w) { size_ = static_cast<size_t>(w - data_.get()); }
  std::string_view text() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

 private:
  void grow(size_t n);
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Appends the compacted form of [p, end), valid JSON text, to buf.
void compactRange(const char* p, const char* end, compactBuffer& buf);

// Appends the compacted form of the array or object that opens at p in validated text to buf,
// and returns one past its closing bracket.
const char* compactContainer(const char* p, const char* end, compactBuffer& buf);

// The compactors behind both, which tests hold against each other: byte by byte, 64-byte blocks
// with SSE2, 64-byte blocks with AVX2. With container set they stop after the container that
// opens at p and return one past it; otherwise they take all of [p, end) and return end. Each
// runs on any CPU: where the CPU lacks its instructions, the next simpler one answers instead.
const char* compactBytewise(const char* p, const char* end, bool container, compactBuffer& buf);
const char* compactSse2(const char* p, const char* end, bool container, compactBuffer& buf);
const char* compactAvx2(const char* p, const char* end, bool container, compactBuffer& buf);

}  // namespace sarnik::json::detail
