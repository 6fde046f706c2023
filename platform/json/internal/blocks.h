#pragma once
// The block scanner's one loop, 64 bytes at a time, written once for every instruction set.
// Each block yields bit masks of quotes, backslashes, white space, brackets and the characters
// to escape; strings are masked out with the quote and backslash bit tricks, brackets outside
// strings are counted to find where a container closes, and, when the text is wanted, the bytes
// kept are packed together. Blocks that hold a character to escape, which real records seldom
// do, go run by run. A scan for the end alone computes only the masks it needs.
//
// An instruction set's traits type supplies what differs:
//
//   struct traits {
//     static constexpr bool copiesTail;     // the last block is read from a blank-padded copy
//     struct constants;                     // the compared bytes, made once per scan
//     using block = ...;                    // one loaded block
//     static block load(const char* src, size_t len, const constants&);  // len < 64: last
//     template <bool Emit> static blockMasks masks(const block&, const constants&);
//     static uint64_t prefixXor(uint64_t);
//     static int closeInBlock(uint64_t open, uint64_t close, int64_t& depth);
//     // The kept bytes of a block without escapes, packed; returns the position after them.
//     static char* storeKept(char* w, const block&, const char* src, const blockPlan&,
//                            const char* readLimit);
//     // The same with escapes spelled out; returns how many bytes were consumed.
//     static size_t emitEscaped(char*& w, const block&, const char* src, const blockPlan&,
//                               const char* textEnd, const char* readLimit);
//   };
//   const char* after = detail::compactBlocks<traits, true>(p, end, job);
//
// Internal to the json facility. Each instruction set's source includes this header and is
// compiled with its own flags; everything here has internal linkage, so that no function
// compiled for one instruction set can stand in for another's at link time.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/json/internal/compact.h"
#include "platform/json/internal/escapes.h"

#ifdef __PCLMUL__
#include <wmmintrin.h>
#endif

namespace sarnik::json::detail {
namespace {

// The bytes preceded by an odd run of backslashes: the escaped ones.
inline uint64_t escapedBytes(uint64_t backslash, uint64_t& oddCarry) {
  constexpr uint64_t even = 0x5555555555555555ULL;
  const uint64_t startEdges = backslash & ~(backslash << 1);
  // An odd run ending the previous block escapes this block's first byte: flip its parity.
  const uint64_t evenStartMask = even ^ oddCarry;
  const uint64_t evenStarts = startEdges & evenStartMask;
  const uint64_t oddStarts = startEdges & ~evenStartMask;
  const uint64_t evenCarries = backslash + evenStarts;
  uint64_t oddCarries = 0;
  const bool endsOdd = __builtin_add_overflow(backslash, oddStarts, &oddCarries);
  oddCarries |= oddCarry;
  oddCarry = endsOdd ? 1 : 0;
  const uint64_t evenCarryEnds = evenCarries & ~backslash;
  const uint64_t oddCarryEnds = oddCarries & ~backslash;
  return (evenCarryEnds & ~even) | (oddCarryEnds & even);
}

// The escaped bytes of a block, resolved only where a backslash can matter, which most blocks
// lack. The quotes among them neither open nor close strings.
inline uint64_t escapedIfAny(uint64_t backslash, uint64_t& oddBackslash) {
  return (backslash | oddBackslash) != 0 ? escapedBytes(backslash, oddBackslash) : 0;
}

inline uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes inside strings (opening quote included) from the prefix XOR of the block's string
// quotes and the state carried from the block before, which is updated.
inline uint64_t stringBytes(uint64_t quoteParity, uint64_t& inString) {
  const uint64_t strings = quoteParity ^ inString;
  inString = uint64_t{0} - (strings >> 63);
  return strings;
}

// The bracket bookkeeping of one 64-byte block, given its brackets outside strings: the bit of
// the closing bracket that brings the depth to zero, or -1 with the depth carried past the block.
// After the k-th closing bracket of the block, at bit t, the depth is depth + (opening brackets
// before t) - k, so it can first be zero at the depth-th one; a block with fewer is passed over
// with a count, and the candidates are tested independently of each other.
inline int closeInBlock(uint64_t open, uint64_t close, int64_t& depth) {
  const int closes = __builtin_popcountll(close);
  if (closes < depth) {
    depth += __builtin_popcountll(open) - closes;
    return -1;
  }
  uint64_t rest = close;
  int64_t k = 0;
  for (; k + 1 < depth; ++k) rest &= rest - 1;
  for (; rest != 0; rest &= rest - 1) {
    ++k;
    const int t = __builtin_ctzll(rest);
    const uint64_t upTo = (uint64_t{2} << t) - 1;  // bits 0..t; all of them for t = 63
    if (depth + __builtin_popcountll(open & upTo) == k) {
      depth = 0;
      return t;
    }
  }
  depth += __builtin_popcountll(open) - closes;
  return -1;
}

// The last block, shorter than 64 bytes, copied and padded with blanks, which match nothing and
// are dropped as white space. The copy has 16 more blanks for 16-byte reads near its end.
inline const char* paddedTail(const char* base, const char* end, char (&tail)[80]) {
  std::memset(tail, ' ', sizeof tail);
  std::memcpy(tail, base, static_cast<size_t>(end - base));
  return tail;
}

// The room one block may need: every byte written as a six-byte escape, plus the 16-byte stores
// that run past the last byte kept.
constexpr size_t blockRoom = 64 * 6 + 16;

inline char* put6(char* w, const char* six) {
  std::memcpy(w, six, 6);
  return w + 6;
}

// Copies n bytes; a short copy is one 16-byte move when the source has room for it.
inline char* copyRun(char* w, const char* s, size_t n, const char* readLimit) {
  if (n <= 16 && readLimit - s >= 16) {
    std::memcpy(w, s, 16);
  } else {
    std::memcpy(w, s, n);
  }
  return w + n;
}

// What the block scanners carry from one 64-byte block to the next.
struct blockCarry {
  uint64_t InString = 0;  // all ones or zero
  uint64_t OddBackslash = 0;
  int64_t Depth = 0;
  // For the lossy check: the block's last byte is a scalar byte outside strings, and a run of
  // dropped white space that follows a scalar byte reaches the block's end.
  uint64_t AfterScalar = 0;
  uint64_t RunOpen = 0;
};

// Where a block scanner writes: a position and the end of the room asked for, kept in locals so
// that the stores through the position need not reload the buffer's fields; the buffer learns
// what was written when more room is asked for and when the scan ends.
struct blockWriter {
  static constexpr size_t chunk = 8 * blockRoom;
  explicit blockWriter(compactBuffer* out) : Out(out) {
    if (Out != nullptr) refill();
  }
  // A position with room for one block.
  char* at() {
    if (static_cast<size_t>(Limit - W) < blockRoom) [[unlikely]] {
      Out->written(W);
      refill();
    }
    return W;
  }
  void done(bool lossy, compaction& job) {
    if (Out != nullptr) Out->written(W);
    job.Lossy = job.Lossy || lossy;
  }

  compactBuffer* Out;
  char* W = nullptr;
  char* Limit = nullptr;

 private:
  [[gnu::noinline, gnu::cold]] void refill() {
    W = Out->room(chunk);
    Limit = W + chunk;
  }
};

// The raw masks of one block; bit i stands for byte i.
struct blockMasks {
  uint64_t Quote = 0;
  uint64_t Backslash = 0;
  uint64_t Low = 0;  // bytes up to 0x20: white space outside strings, the blank inside
  uint64_t Open = 0;
  uint64_t Close = 0;
  // The escaped ASCII characters and the start of U+2028 or U+2029 (at the block's last two
  // bytes, any 0xE2, whose sequence continues in the next block): see escapes.h.
  uint64_t Special = 0;
  // For the lossy check: the four white space characters, and ',' and ':'.
  uint64_t Space = 0;
  uint64_t Punctuation = 0;
};

// What to do with one block: Len bytes of it belong to the text compacted (fewer than 64 in the
// text's last block and in the block where the container closes); Drop marks white space
// outside strings and every byte from Len on; Escape marks what is written as an escape.
struct blockPlan {
  uint64_t Drop = 0;
  uint64_t Escape = 0;
  size_t Len = 64;
  bool Closed = false;
};

// The plan of a block of len bytes whose container closes at bit closeAt (-1: not here).
inline blockPlan planBlock(const blockMasks& m, uint64_t strings, size_t len, int closeAt) {
  blockPlan plan;
  plan.Len = len;
  if (closeAt >= 0) {
    plan.Len = static_cast<size_t>(closeAt) + 1;
    plan.Closed = true;
  }
  const uint64_t valid = plan.Len == 64 ? ~uint64_t{0} : (uint64_t{1} << plan.Len) - 1;
  plan.Drop = (m.Low & ~strings) | ~valid;
  plan.Escape = m.Special & strings & valid;
  return plan;
}

// The start bits of U+2028 and U+2029 among the 0xE2 bytes, from the bits of 0x80 and of 0xA8 or
// 0xA9. A 0xE2 in the last two bytes is kept as a candidate, to be checked against the text.
inline uint64_t separatorStarts(uint64_t e2, uint64_t x80, uint64_t xA8) {
  return e2 & (((x80 >> 1) & (xA8 >> 2)) | (uint64_t{3} << 62));
}

// Writes the escape of the character at src[t], one marked in a plan's Escape, and returns where
// the bytes kept resume: after it, or at t itself for a character that starts with 0xE2 but is
// no line separator, which stays in the run as it is.
inline size_t putEscape(char*& w, const char* src, size_t t, const char* textEnd) {
  if (src[t] != '\xE2') {
    w = put6(w, escapeFor(src[t]));
    return t + 1;
  }
  if (!isLineSeparator(src + t, textEnd)) return t;
  w = put6(w, escapeFor(src[t + 2]));
  return t + 3;
}

// Writes the kept bytes of a block run by run, escapes spelled out. textEnd bounds the text
// for line separators at the block's end; readLimit bounds reads. Returns how many bytes were
// consumed: Len, or more when a line separator at the block's end took bytes of the next block.
inline size_t emitRuns(char*& w, const char* src, const blockPlan& plan, const char* textEnd,
                const char* readLimit) {
  size_t pos = 0;
  uint64_t bits = plan.Drop | plan.Escape;
  if (plan.Len < 64) bits &= (uint64_t{1} << plan.Len) - 1;
  while (bits != 0) {
    const auto t = static_cast<size_t>(__builtin_ctzll(bits));
    bits &= bits - 1;
    if (t < pos) continue;  // inside a line separator already written
    w = copyRun(w, src + pos, t - pos, readLimit);
    const bool dropped = ((plan.Escape >> t) & 1) == 0;  // white space
    pos = dropped ? t + 1 : putEscape(w, src, t, textEnd);
  }
  if (pos < plan.Len) {
    w = copyRun(w, src + pos, plan.Len - pos, readLimit);
    pos = plan.Len;
  }
  return pos;
}

// Marks the job lossy for the causes that compaction::Lossy lists: an escape after a backslash,
// a dropped control character, dropped white space between scalar bytes. A run from one scalar
// byte is followed by adding its first bit to the run's bits: the carry ripples through it to
// the byte after.
inline void checkDrops(const blockMasks& m, uint64_t strings, uint64_t escaped,
                       const blockPlan& plan, blockCarry& carry, bool& lossy) {
  if ((plan.Escape & escaped) != 0) lossy = true;
  const uint64_t valid = plan.Len == 64 ? ~uint64_t{0} : (uint64_t{1} << plan.Len) - 1;
  const uint64_t scalar =
      valid & ~strings & ~m.Low & ~(m.Open | m.Close | m.Quote | m.Punctuation);
  const uint64_t dropped = plan.Drop & valid;
  if ((dropped | carry.RunOpen) != 0) {
    const uint64_t starts = dropped & ((scalar << 1) | carry.AfterScalar);
    uint64_t sum = 0;
    const bool over = __builtin_add_overflow(dropped, starts, &sum);
    const bool overOpen = __builtin_add_overflow(sum, carry.RunOpen, &sum);
    if (((dropped & ~m.Space) | (sum & ~dropped & scalar)) != 0) lossy = true;
    carry.RunOpen = over || overOpen ? 1 : 0;
  }
  carry.AfterScalar = scalar >> 63;
}


// The bits from..to-1 of a block (none when from >= to).
inline uint64_t bitsBetween(size_t from, size_t to) {
  if (from >= to) return 0;
  const uint64_t upTo = to >= 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1;
  return upTo & ~((uint64_t{1} << from) - 1);
}

template <class ISA, bool Emit>
inline const char* compactBlocks(const char* p, const char* end, compaction& job) {
  const bool container = job.Container;
  const typename ISA::constants c;
  blockCarry carry;
  blockWriter out(Emit ? job.Out : nullptr);
  bool lossy = false;
  char tail[80];
  for (const char* base = p; base < end;) {
    const bool last = end - base < 64;
    const size_t len = last ? static_cast<size_t>(end - base) : 64;
    // Where the block's bytes are read, and the bounds of the text and of reads there.
    const char* src = base;
    const char* textEnd = end;
    const char* readLimit = end;
    if constexpr (ISA::copiesTail) {
      if (last) {
        src = paddedTail(base, end, tail);
        textEnd = tail + len;
        readLimit = tail + sizeof tail;
      }
    }
    const typename ISA::block b = ISA::load(src, len, c);
    const blockMasks m = ISA::template masks<Emit>(b, c);
    const uint64_t escaped = escapedIfAny(m.Backslash, carry.OddBackslash);
    const uint64_t strings = stringBytes(ISA::prefixXor(m.Quote & ~escaped), carry.InString);
    const int closeAt =
        container ? ISA::closeInBlock(m.Open & ~strings, m.Close & ~strings, carry.Depth) : -1;
    const blockPlan plan = planBlock(m, strings, len, closeAt);
    size_t consumed = 64;
    if constexpr (Emit) {
      checkDrops(m, strings, escaped, plan, carry, lossy);
      char* w = out.at();
      if (plan.Escape != 0) [[unlikely]] {
        consumed = ISA::emitEscaped(w, b, src, plan, textEnd, readLimit);
      } else {
        w = ISA::storeKept(w, b, src, plan, readLimit);
      }
      out.W = w;
    }
    if (plan.Closed) [[unlikely]] {
      out.done(lossy, job);
      return base + plan.Len;
    }
    base += consumed;
  }
  out.done(lossy, job);
  return end;
}

// The byte values the mask builders compare with, made once per scan by Set, a function object
// that fills a vector with one byte. The escaped characters come from the one table in
// escapes.h.
template <class Set>
struct byteConstants {
  using vector = decltype(Set{}('"'));
  vector Quote = Set{}('"');
  vector Backslash = Set{}('\\');
  vector Fold = Set{}(0x20);  // '[' | 0x20 == '{', ']' | 0x20 == '}'; also the blank
  vector OpenBrace = Set{}('{');
  vector CloseBrace = Set{}('}');
  vector Two = Set{}(2);                       // escapedASCII[0] | 2 == escapedASCII[1]
  vector Greater = Set{}(escapedASCII[1]);
  vector Ampersand = Set{}(escapedASCII[2]);
  vector One = Set{}(1);                       // lineSeparatorLast | 1 == paragraphSeparatorLast
  vector A9 = Set{}(paragraphSeparatorLast);
  vector E2 = Set{}(lineSeparatorLead[0]);
  vector X80 = Set{}(lineSeparatorLead[1]);
  vector Blank = Set{}(' ');
  vector Tab = Set{}('\t');
  vector Newline = Set{}('\n');
  vector Return = Set{}('\r');
  vector Comma = Set{}(',');
  vector Colon = Set{}(':');
};

// The bit tricks in portable code, for traits to inherit.
struct portableBitTricks {
  static uint64_t prefixXor(uint64_t x) { return detail::prefixXor(x); }
  static int closeInBlock(uint64_t open, uint64_t close, int64_t& depth) {
    return detail::closeInBlock(open, close, depth);
  }
};

// Output run by run from the block's bytes in memory, for traits without a packing
// instruction: a block that drops nothing is copied whole.
struct runByRunOutput {
  template <class Block>
  static char* storeKept(char* w, const Block&, const char* src, const blockPlan& plan,
                         const char* readLimit) {
    if (plan.Drop == 0) {
      std::memcpy(w, src, 64);
      return w + 64;
    }
    (void)emitRuns(w, src, plan, src + plan.Len, readLimit);
    return w;
  }
  template <class Block>
  static size_t emitEscaped(char*& w, const Block&, const char* src, const blockPlan& plan,
                            const char* textEnd, const char* readLimit) {
    return emitRuns(w, src, plan, textEnd, readLimit);
  }
};

#ifdef __PCLMUL__
// The prefix XOR as one carry-less multiplication by all ones.
struct carrylessBitTricks : portableBitTricks {
  static uint64_t prefixXor(uint64_t x) {
    const __m128i product =
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(x)), _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
  }
};
#endif

// The entry point of an instruction set's source: the scan with output or without.
template <class ISA>
inline const char* compactWithTraits(const char* p, const char* end, compaction& job) {
  return job.Out != nullptr ? compactBlocks<ISA, true>(p, end, job) : compactBlocks<ISA, false>(p, end, job);
}

}  // namespace
}  // namespace sarnik::json::detail
