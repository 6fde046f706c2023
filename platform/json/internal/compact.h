#pragma once
// The one block scanner over JSON text: it finds where a value ends and, when asked, writes the
// value compacted as the writer gives raw values (white space between tokens dropped, <, >, &,
// U+2028 and U+2029 escaped, every other byte kept) in the same pass. Internal to the json
// facility.
//
//   detail::compactBuffer buf;
//   detail::compaction job{.Container = true, .Out = &buf};
//   const char* after = detail::compact(p, end, job);   // p at '{' or '['
//   if (!job.Lossy) ... validating buf.text() tells whether [p, after) is valid ...
//   const char* close = detail::containerEnd(p, end);       // the end alone, in validated text

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace sarnik::json::detail {

// Output for the compactors, which store whole blocks ahead of what they keep. It is never
// zero-filled, and it keeps its room across clear().
class compactBuffer {
 public:
  // The write position, with room for n more bytes after it. Positions given out before are
  // no longer valid.
  char* room(size_t n) {
    if (capacity_ - size_ < n) makeRoom(n);
    return data_.get() + size_;
  }
  // Everything before w, a position given out by room(), is written.
  void written(const char* w) { size_ = static_cast<size_t>(w - data_.get()); }
  std::string_view text() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  // From now on, a buffer of at least spillBytes that runs out of room appends what it holds to
  // sink and starts again, instead of growing: a value of tens of megabytes is then held once,
  // in sink, not twice. text() is only what came after the last spill. nullptr: grow again.
  void spillTo(std::string* sink) { sink_ = sink; }
  static constexpr size_t spillBytes = size_t{64} << 10;

 private:
  void makeRoom(size_t n);
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::string* sink_ = nullptr;
};

// What a compactor is asked to do, and what it found.
struct compaction {
  // Stop after the array or object that opens at p, and return one past it; otherwise take all
  // of [p, end) and return end.
  bool Container = false;
  // Where the compacted text is appended; none: the scan only finds the end.
  compactBuffer* Out = nullptr;
  // Set when the bytes dropped could have made invalid text valid: a control character other
  // than white space outside strings, or white space between two tokens that now run together
  // ("1 2" -> "12"). Unless it is set, the compacted text is valid JSON exactly when the text it
  // came from is, so validating either one answers for both.
  bool Lossy = false;
};

// The scanners, which tests hold against each other: byte by byte, then 64-byte blocks with
// SSE2, AVX2 and AVX-512 (with byte compression). Each runs on any CPU: where the CPU lacks its
// instructions, the next simpler one answers instead. They agree on the end and the text for
// valid JSON.
const char* compactBytewise(const char* p, const char* end, compaction& job);
const char* compactSse2(const char* p, const char* end, compaction& job);
const char* compactAvx2(const char* p, const char* end, compaction& job);
const char* compactAvx512(const char* p, const char* end, compaction& job);
// The fastest of them that this CPU runs.
const char* compact(const char* p, const char* end, compaction& job);

// The common jobs, by the fastest scanner. compactRange takes valid JSON text.
void compactRange(const char* p, const char* end, compactBuffer& buf);
// One past the closing bracket of the array or object that opens at p.
const char* containerEnd(const char* p, const char* end);
// One past the closing quote of the string whose opening quote is at p (end when it has none).
const char* stringEnd(const char* p, const char* end);

}  // namespace sarnik::json::detail
