#pragma once
// The block scanner over JSON text: it finds where a value ends and, when asked, writes the
// value compacted as the writer gives raw values (white space between tokens dropped, <, >, &,
// U+2028 and U+2029 escaped, every other byte kept) in the same pass. Internal to the json
// facility; the loop itself is in blocks.h.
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
  // Set when what was dropped or rewritten could have made invalid text valid. Unless it is
  // set, the compacted text is valid JSON exactly when the text it came from is, so validating
  // either one answers for both: the decoder validates records through what it compacted.
  // Compaction drops every byte up to 0x20 outside strings and writes <, >, &, U+2028 and
  // U+2029 inside strings as escapes. That keeps every verdict except in these cases, each of
  // which sets the flag:
  //  1. a byte dropped outside strings is a control character, not one of the four white space
  //     characters ("[1\x01]" would become the valid "[1]");
  //  2. dropped white space stood between two scalar bytes, which now run together ("1 2" ->
  //     "12", "tr ue" -> "true"). A scalar byte is one that can be part of a number or literal:
  //     any byte above 0x20 but {, }, [, ], ",", ":" and the quote. Bytes beyond ASCII count,
  //     which can only make the check more careful;
  //  3. a character written as an escape follows a backslash ("\<" would become the valid
  //     "\\u003c"); the block scanners check this, the test oracle copies escaped pairs as
  //     they stand and never meets it.
  // Guarded by JsonCompact.LossyMarksDropsThatCouldHideAFault (a table of each cause on every
  // scan path, across block edges) and by the fuzz target fuzz/fuzz_json.cpp, which requires
  // that a container whose compacted text is valid without the flag is valid itself.
  bool Lossy = false;
};

// The scan paths: 64-byte blocks by portable code, and on x86-64 by SSE2, AVX2 and AVX-512
// (with byte compression). Tests hold each against the others and against the bytewise oracle
// in json/testing; all agree on the end, the text and the flag for any input.
enum class scanPath { portable, SSE2, AVX2, AVX512 };
// Whether this build and this CPU run path.
bool scanPathAvailable(scanPath path);
// The scan by path, which must be available (the process aborts otherwise).
const char* compactOn(scanPath path, const char* p, const char* end, compaction& job);
// The fastest path that this CPU runs.
const char* compact(const char* p, const char* end, compaction& job);

// Each path's scan, compiled for its instruction set; called only where the CPU runs it.
const char* compactPortable(const char* p, const char* end, compaction& job);
#if defined(__x86_64__)
const char* compactSSE2(const char* p, const char* end, compaction& job);
const char* compactAVX2(const char* p, const char* end, compaction& job);
const char* compactAVX512(const char* p, const char* end, compaction& job);
#endif

// The common jobs, by the fastest scanner. compactRange takes valid JSON text.
void compactRange(const char* p, const char* end, compactBuffer& buf);
// One past the closing bracket of the array or object that opens at p.
const char* containerEnd(const char* p, const char* end);
// One past the closing quote of the string whose opening quote is at p (end when it has none).
const char* stringEnd(const char* p, const char* end);

}  // namespace sarnik::json::detail
