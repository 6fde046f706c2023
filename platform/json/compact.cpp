// The block scanner, 64 bytes at a time. Each block yields bit masks of quotes, backslashes,
// white space, brackets and the characters to escape; strings are masked out with the quote and
// backslash bit tricks, brackets outside strings are counted to find where a container closes,
// and, when the text is wanted, the bytes kept are packed together with byte shuffles (AVX2) or
// copied run by run (SSE2). Blocks that hold a character to escape, which real records seldom
// do, go run by run too. A scan for the end alone computes only the masks it needs.

#include "platform/json/internal/compact.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/json/internal/escapes.h"
#include "platform/json/internal/scan.h"

namespace sarnik::json::detail {

void compactBuffer::makeRoom(size_t n) {
  if (sink_ != nullptr && capacity_ >= spillBytes) {
    sink_->append(data_.get(), size_);
    size_ = 0;
    if (capacity_ >= n) return;
  }
  size_t want = std::max(capacity_ * 2, size_ + n);
  if (sink_ != nullptr) want = std::max(want, spillBytes);
  auto bigger = std::make_unique_for_overwrite<char[]>(want);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = want;
}

namespace {

// The room one block may need: every byte written as a six-byte escape, plus the 16-byte stores
// that run past the last byte kept.
constexpr size_t blockRoom = 64 * 6 + 16;

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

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

// A byte that can be part of a number or literal: what must not meet another across dropped
// white space. Bytes beyond ASCII count too, which can only make the answer more careful.
inline bool isScalarByte(char c) {
  return static_cast<unsigned char>(c) > 0x20 && c != '{' && c != '}' && c != '[' && c != ']' &&
         c != ',' && c != ':' && c != '"';
}

}  // namespace

const char* compactBytewise(const char* p, const char* end, compaction& job) {
  compactBuffer* out = job.Out;
  bool inString = false;
  size_t depth = 0;
  bool afterScalar = false;  // the last byte kept outside strings is a scalar byte
  bool gap = false;          // and white space was dropped since
  while (p < end) {
    const char c = *p;
    char* w = out != nullptr ? out->room(6) : nullptr;
    if (!inString) {
      ++p;
      if (isSpace(c)) {
        gap = true;
        continue;
      }
      const bool scalar = isScalarByte(c);
      if (gap && afterScalar && scalar) job.Lossy = true;
      afterScalar = scalar;
      gap = false;
      if (out != nullptr) {
        *w++ = c;
        out->written(w);
      }
      if (c == '"') {
        inString = true;
      } else if (job.Container && (c == '[' || c == '{')) {
        ++depth;
      } else if (job.Container && (c == ']' || c == '}') && --depth == 0) {
        return p;
      }
      continue;
    }
    if (c == '\\') {
      const size_t n = end - p >= 2 ? 2 : 1;
      if (out != nullptr) std::memcpy(w, p, n), w += n;
      p += n;
    } else if (out != nullptr && isEscapedASCII(c)) {
      w = put6(w, escapeFor(c));
      ++p;
    } else if (out != nullptr && isLineSeparator(p, end)) {
      w = put6(w, escapeFor(p[2]));
      p += 3;
    } else {
      if (out != nullptr) *w++ = c;
      inString = c != '"';
      ++p;
    }
    if (out != nullptr) out->written(w);
  }
  return end;
}

namespace {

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
  // <, >, & and the start of U+2028 or U+2029 (at the block's last two bytes, any 0xE2, whose
  // sequence continues in the next block).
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
size_t emitRuns(char*& w, const char* src, const blockPlan& plan, const char* textEnd,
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

// Marks the job lossy when a byte the block drops is a control character, when a run of dropped
// white space joins two scalar bytes, or when a character spelled out as an escape follows a
// backslash ("\<" would become the valid "\\u003c"). A run from one scalar byte is followed by
// adding its first bit to the run's bits: the carry ripples through it to the byte after.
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

#ifdef __SSE2__
template <bool Emit>
inline blockMasks masksSse2(const char* block) {
  blockMasks m;
  uint64_t e2 = 0;
  uint64_t x80 = 0;
  uint64_t xA8 = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block) + i);
    const __m128i folded = _mm_or_si128(b, _mm_set1_epi8(0x20));  // '[' -> '{', ']' -> '}'
    auto bits = [i](__m128i v) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v))) << (16 * i);
    };
    auto eq = [&b](char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); };
    m.Quote |= bits(eq('"'));
    m.Backslash |= bits(eq('\\'));
    m.Open |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')));
    m.Close |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
    if constexpr (Emit) {
      m.Low |= bits(_mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x20)), b));
      // '<' | 2 == '>'
      const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(b, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
      m.Special |= bits(_mm_or_si128(angle, eq('&')));
      e2 |= bits(eq('\xE2'));
      x80 |= bits(eq('\x80'));
      xA8 |= bits(_mm_cmpeq_epi8(_mm_or_si128(b, _mm_set1_epi8(1)), _mm_set1_epi8('\xA9')));
      m.Space |= bits(_mm_or_si128(_mm_or_si128(eq(' '), eq('\t')), _mm_or_si128(eq('\n'), eq('\r'))));
      m.Punctuation |= bits(_mm_or_si128(eq(','), eq(':')));
    }
  }
  if constexpr (Emit) m.Special |= separatorStarts(e2, x80, xA8);
  return m;
}

template <bool Emit>
const char* blocksSse2(const char* p, const char* end, compaction& job) {
  blockCarry carry;
  blockWriter out(Emit ? job.Out : nullptr);
  bool lossy = false;
  char tail[80];
  for (const char* base = p; base < end;) {
    const bool last = end - base < 64;
    const char* block = last ? paddedTail(base, end, tail) : base;
    const size_t len = last ? static_cast<size_t>(end - base) : 64;
    const blockMasks m = masksSse2<Emit>(block);
    const uint64_t escaped = escapedIfAny(m.Backslash, carry.OddBackslash);
    const uint64_t strings = stringBytes(prefixXor(m.Quote & ~escaped), carry.InString);
    const int closeAt =
        job.Container ? closeInBlock(m.Open & ~strings, m.Close & ~strings, carry.Depth) : -1;
    const blockPlan plan = planBlock(m, strings, len, closeAt);
    size_t consumed = 64;
    if constexpr (Emit) {
      checkDrops(m, strings, escaped, plan, carry, lossy);
      char* w = out.at();
      if ((plan.Drop | plan.Escape) == 0) {
        std::memcpy(w, block, 64);
        w += 64;
      } else {
        consumed =
            emitRuns(w, block, plan, last ? tail + len : end, last ? tail + sizeof tail : end);
      }
      out.W = w;
    }
    if (plan.Closed) {
      out.done(lossy, job);
      return base + plan.Len;
    }
    base += consumed;
  }
  out.done(lossy, job);
  return end;
}
#endif

#ifdef SARNIK_JSON_AVX2
// For eight bytes with a mask of those to remove: the positions of the bytes kept, in order,
// one per byte.
constexpr std::array<uint64_t, 256> keptPositions = [] {
  std::array<uint64_t, 256> t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (((mask >> i) & 1) == 0) t[mask] |= uint64_t{i} << (8 * k++);
    }
  }
  return t;
}();

// Row r joins two packed halves of 16 bytes after r bytes left the low half: the low half's
// 8 - r bytes, then the high half's from byte 8 on.
constexpr std::array<std::array<char, 16>, 9> joinHalves = [] {
  std::array<std::array<char, 16>, 9> t{};
  for (unsigned r = 0; r <= 8; ++r) {
    for (unsigned j = 0; j < 16; ++j) {
      const unsigned from = j < 8 - r ? j : j + r;
      t[r][j] = static_cast<char>(from < 16 ? from : 0x80);
    }
  }
  return t;
}();

// Stores the 16 bytes without those marked in remove, packed, and returns the position after
// the last one kept.
SARNIK_AVX2_TARGET inline char* pack16(char* w, __m128i bytes, unsigned remove) {
  const unsigned low = remove & 0xFF;
  const unsigned high = remove >> 8;
  const __m128i positions =
      _mm_add_epi8(_mm_set_epi64x(static_cast<int64_t>(keptPositions[high]),
                                  static_cast<int64_t>(keptPositions[low])),
                   _mm_set_epi64x(0x0808080808080808, 0));
  const __m128i halves = _mm_shuffle_epi8(bytes, positions);
  const __m128i join = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(joinHalves[static_cast<size_t>(__builtin_popcount(low))].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(halves, join));
  return w + 16 - __builtin_popcount(remove);
}

// The bits of a 64-byte block, given as two halves of compare results.
SARNIK_AVX2_TARGET inline uint64_t maskBits(__m256i lo, __m256i hi) {
  const auto low = static_cast<uint32_t>(_mm256_movemask_epi8(lo));
  const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(hi));
  return uint64_t{low} | uint64_t{high} << 32;
}

template <bool Emit>
SARNIK_AVX2_TARGET inline blockMasks masksAvx2(__m256i lo, __m256i hi) {
  blockMasks m;
  const __m256i fold = _mm256_set1_epi8(0x20);  // '[' -> '{', ']' -> '}'
  const __m256i loFolded = _mm256_or_si256(lo, fold);
  const __m256i hiFolded = _mm256_or_si256(hi, fold);
  m.Quote = equalBits(lo, hi, '"');
  m.Backslash = equalBits(lo, hi, '\\');
  m.Open = equalBits(loFolded, hiFolded, '{');
  m.Close = equalBits(loFolded, hiFolded, '}');
  if constexpr (Emit) {
    const __m256i two = _mm256_set1_epi8(2);  // '<' | 2 == '>'
    const __m256i one = _mm256_set1_epi8(1);  // 0xA8 | 1 == 0xA9
    m.Low = maskBits(_mm256_cmpeq_epi8(_mm256_min_epu8(lo, fold), lo),
                     _mm256_cmpeq_epi8(_mm256_min_epu8(hi, fold), hi));
    m.Special = equalBits(_mm256_or_si256(lo, two), _mm256_or_si256(hi, two), '>') |
                equalBits(lo, hi, '&');
    m.Space = equalBits(lo, hi, ' ') | equalBits(lo, hi, '\t') | equalBits(lo, hi, '\n') |
              equalBits(lo, hi, '\r');
    m.Punctuation = equalBits(lo, hi, ',') | equalBits(lo, hi, ':');
    const uint64_t e2 = equalBits(lo, hi, '\xE2');
    if (e2 != 0) {
      m.Special |= separatorStarts(e2, equalBits(lo, hi, '\x80'),
                                   equalBits(_mm256_or_si256(lo, one), _mm256_or_si256(hi, one),
                                             '\xA9'));
    }
  }
  return m;
}

template <bool Emit>
SARNIK_AVX2_TARGET const char* blocksAvx2(const char* p, const char* end, compaction& job) {
  blockCarry carry;
  blockWriter out(Emit ? job.Out : nullptr);
  bool lossy = false;
  char tail[80];
  for (const char* base = p; base < end;) {
    const bool last = end - base < 64;
    const char* block = last ? paddedTail(base, end, tail) : base;
    const size_t len = last ? static_cast<size_t>(end - base) : 64;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block) + 1);
    const blockMasks m = masksAvx2<Emit>(lo, hi);
    const uint64_t escaped = escapedIfAny(m.Backslash, carry.OddBackslash);
    const uint64_t strings = stringBytes(prefixXorClmul(m.Quote & ~escaped), carry.InString);
    const int closeAt =
        job.Container ? closeInBlock(m.Open & ~strings, m.Close & ~strings, carry.Depth) : -1;
    const blockPlan plan = planBlock(m, strings, len, closeAt);
    size_t consumed = 64;
    if constexpr (Emit) {
      checkDrops(m, strings, escaped, plan, carry, lossy);
      char* w = out.at();
      if (plan.Escape != 0) {
        consumed =
            emitRuns(w, block, plan, last ? tail + len : end, last ? tail + sizeof tail : end);
      } else if (plan.Drop == 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w) + 1, hi);
        w += 64;
      } else {
        const uint64_t drop = plan.Drop;
        w = pack16(w, _mm256_castsi256_si128(lo), static_cast<unsigned>(drop & 0xFFFF));
        w = pack16(w, _mm256_extracti128_si256(lo, 1), static_cast<unsigned>((drop >> 16) & 0xFFFF));
        w = pack16(w, _mm256_castsi256_si128(hi), static_cast<unsigned>((drop >> 32) & 0xFFFF));
        w = pack16(w, _mm256_extracti128_si256(hi, 1), static_cast<unsigned>(drop >> 48));
      }
      out.W = w;
    }
    if (plan.Closed) {
      out.done(lossy, job);
      return base + plan.Len;
    }
    base += consumed;
  }
  out.done(lossy, job);
  return end;
}
#endif

#ifdef SARNIK_JSON_AVX2
// Byte classes looked up by the low half of each byte (a row per 16-byte lane): a byte is in the
// class when the table gives it back. Bytes from 0x80 look up zero, which none of them is. The
// rows without a member of the class hold bytes that cannot be met there (white space), or
// control characters, which the lossy check never takes for scalar bytes (punctuation).
constexpr std::array<char, 64> classRows(std::array<char, 16> row) {
  std::array<char, 64> rows{};
  for (size_t i = 0; i < 64; ++i) rows[i] = row[i % 16];
  return rows;
}
constexpr std::array<char, 64> spaceRows = classRows({' ', '\x81', '\x82', '\x83', '\x84', '\x85', '\x86',
                                                      '\x87', '\x88', '\t', '\n', '\x8b', '\x8c', '\r',
                                                      '\x8e', '\x8f'});
constexpr std::array<char, 64> punctuationRows =
    classRows({'\x10', '\x11', '\x12', '\x13', '\x14', '\x15', '\x16', '\x17', '\x18', '\x19', ':', '\x1b',
               ',', '\x1d', '\x1e', '\x1f'});

// closeInBlock with its candidates tested at once, since which closing bracket ends the
// container is hard to predict in real records. A block with fewer closing brackets than the
// depth is passed over by count, as about three blocks in four are in real records; in the
// others the running depth of every byte comes from a prefix sum of +1 (opening) and -1
// (closing) bytes, sixteen bytes per lane and then across the lanes, and the first byte where it
// reaches zero is the close. Past a depth of 64 no block can close: the depth compared is capped
// at 65, which no prefix reaches, to stay within a byte.
SARNIK_AVX512_TARGET inline int closeInBlock512(uint64_t open, uint64_t close, int64_t& depth) {
  if (__builtin_popcountll(close) < depth) {
    depth += __builtin_popcountll(open) - __builtin_popcountll(close);
    return -1;
  }
  const __m512i one = _mm512_set1_epi8(1);
  __m512i sum = _mm512_sub_epi8(_mm512_maskz_mov_epi8(open, one), _mm512_maskz_mov_epi8(close, one));
  sum = _mm512_add_epi8(sum, _mm512_bslli_epi128(sum, 1));
  sum = _mm512_add_epi8(sum, _mm512_bslli_epi128(sum, 2));
  sum = _mm512_add_epi8(sum, _mm512_bslli_epi128(sum, 4));
  sum = _mm512_add_epi8(sum, _mm512_bslli_epi128(sum, 8));
  // Each lane's total in all its bytes, then the totals of the lanes before each lane.
  const __m512i lane = _mm512_shuffle_epi8(sum, _mm512_set1_epi8(15));
  const __m512i two = _mm512_add_epi8(lane, _mm512_maskz_shuffle_i64x2(0xFC, lane, lane, 0x90));
  const __m512i upTo = _mm512_add_epi8(two, _mm512_maskz_shuffle_i64x2(0xF0, two, two, 0x40));
  sum = _mm512_add_epi8(sum, _mm512_sub_epi8(upTo, lane));
  const auto reach = static_cast<char>(-std::min<int64_t>(depth, 65));
  const uint64_t zero = _mm512_cmple_epi8_mask(sum, _mm512_set1_epi8(reach));
  if (zero == 0) {
    depth += __builtin_popcountll(open) - __builtin_popcountll(close);
    return -1;
  }
  depth = 0;
  return __builtin_ctzll(zero);
}

// The byte values the AVX-512 scanner compares with, each in all 64 bytes. They are made once
// per scan and hidden from the optimiser, which would otherwise rebuild each of them in every
// block from an immediate.
struct constants512 {
  __m512i Quote, Backslash, Blank, OpenBrace, CloseBrace, Fold, Two, Greater, Ampersand, One, A9,
      E2, X80, Spaces, Punctuation;

  SARNIK_AVX512_TARGET constants512()
      : Quote(set('"')), Backslash(set('\\')), Blank(set(' ')), OpenBrace(set('{')),
        CloseBrace(set('}')), Fold(set(0x20)), Two(set(2)), Greater(set('>')), Ampersand(set('&')),
        One(set(1)), A9(set('\xA9')), E2(set('\xE2')), X80(set('\x80')),
        Spaces(_mm512_loadu_si512(spaceRows.data())),
        Punctuation(_mm512_loadu_si512(punctuationRows.data())) {
    for (__m512i* v : {&Quote, &Backslash, &Blank, &OpenBrace, &CloseBrace, &Fold, &Two, &Greater,
                       &Ampersand, &One, &A9, &E2, &X80, &Spaces, &Punctuation}) {
      asm("" : "+v"(*v));
    }
  }

 private:
  SARNIK_AVX512_TARGET static __m512i set(char c) { return _mm512_set1_epi8(c); }
};

SARNIK_AVX512_TARGET inline uint64_t equal512(__m512i b, __m512i c) {
  return _mm512_cmpeq_epi8_mask(b, c);
}

template <bool Emit>
SARNIK_AVX512_TARGET inline blockMasks masksAvx512(__m512i b, const constants512& c) {
  blockMasks m;
  const __m512i folded = _mm512_or_si512(b, c.Fold);  // '[' -> '{', ']' -> '}'
  m.Quote = equal512(b, c.Quote);
  m.Backslash = equal512(b, c.Backslash);
  m.Open = equal512(folded, c.OpenBrace);
  m.Close = equal512(folded, c.CloseBrace);
  if constexpr (Emit) {
    m.Low = _mm512_cmple_epu8_mask(b, c.Blank);
    m.Special = equal512(_mm512_or_si512(b, c.Two), c.Greater) | equal512(b, c.Ampersand);
    m.Space = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(c.Spaces, b), b);
    m.Punctuation = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(c.Punctuation, b), b);
    const uint64_t e2 = equal512(b, c.E2);
    if (e2 != 0) {
      m.Special |= separatorStarts(e2, equal512(b, c.X80), equal512(_mm512_or_si512(b, c.One), c.A9));
    }
  }
  return m;
}

// The bits from..to-1 of a block (none when from >= to).
inline uint64_t bitsBetween(size_t from, size_t to) {
  if (from >= to) return 0;
  const uint64_t upTo = to >= 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1;
  return upTo & ~((uint64_t{1} << from) - 1);
}

// Stores the bytes of b marked in keep, packed, and returns the position after them. Only those
// bytes are written.
SARNIK_AVX512_TARGET inline char* storeKept512(char* w, __m512i b, uint64_t keep) {
  const int n = __builtin_popcountll(keep);
  const uint64_t written = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  _mm512_mask_storeu_epi8(w, written, _mm512_maskz_compress_epi8(keep, b));
  return w + n;
}

// emitRuns for a block held in a register: the runs between escapes packed from the register,
// so that the loop makes no call. src is the block's place in the text, read only at escapes.
SARNIK_AVX512_TARGET inline size_t emitEscaped512(char*& w, __m512i b, const char* src,
                                                  const blockPlan& plan, const char* textEnd) {
  const uint64_t keep = ~plan.Drop;
  size_t pos = 0;
  for (uint64_t escapes = plan.Escape; escapes != 0; escapes &= escapes - 1) {
    const auto t = static_cast<size_t>(__builtin_ctzll(escapes));
    if (t < pos) continue;  // inside a line separator already written
    w = storeKept512(w, b, keep & bitsBetween(pos, t));
    pos = putEscape(w, src, t, textEnd);
  }
  w = storeKept512(w, b, keep & bitsBetween(pos, plan.Len));
  return std::max(pos, plan.Len);
}

// As the AVX2 scanner, with 64-byte compares into mask registers and the kept bytes packed by
// one byte compression. The text's last block is read with a masked load, blanks beyond its
// end; the loop calls nothing but the buffer's growth, so its constants stay in registers.
template <bool Emit>
SARNIK_AVX512_TARGET const char* blocksAvx512(const char* p, const char* end, compaction& job) {
  const bool container = job.Container;
  const constants512 c;
  blockCarry carry;
  blockWriter out(Emit ? job.Out : nullptr);
  bool lossy = false;
  for (const char* base = p; base < end;) {
    const bool last = end - base < 64;
    const size_t len = last ? static_cast<size_t>(end - base) : 64;
    const __m512i b =
        last ? _mm512_mask_loadu_epi8(c.Blank, (uint64_t{1} << len) - 1, base)
             : _mm512_loadu_si512(base);
    const blockMasks m = masksAvx512<Emit>(b, c);
    const uint64_t escaped = escapedIfAny(m.Backslash, carry.OddBackslash);
    const uint64_t strings = stringBytes(prefixXorClmul(m.Quote & ~escaped), carry.InString);
    const int closeAt =
        container ? closeInBlock512(m.Open & ~strings, m.Close & ~strings, carry.Depth) : -1;
    const blockPlan plan = planBlock(m, strings, len, closeAt);
    size_t consumed = 64;
    if constexpr (Emit) {
      checkDrops(m, strings, escaped, plan, carry, lossy);
      char* w = out.at();
      if (plan.Escape != 0) [[unlikely]] {
        consumed = emitEscaped512(w, b, base, plan, end);
      } else {
        _mm512_storeu_si512(w, _mm512_maskz_compress_epi8(~plan.Drop, b));
        w += 64 - __builtin_popcountll(plan.Drop);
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
#endif

}  // namespace

const char* compactSse2(const char* p, const char* end, compaction& job) {
#ifdef __SSE2__
  return job.Out != nullptr ? blocksSse2<true>(p, end, job) : blocksSse2<false>(p, end, job);
#else
  return compactBytewise(p, end, job);
#endif
}

const char* compactAvx2(const char* p, const char* end, compaction& job) {
#ifdef SARNIK_JSON_AVX2
  if (haveAvx2()) {
    return job.Out != nullptr ? blocksAvx2<true>(p, end, job) : blocksAvx2<false>(p, end, job);
  }
#endif
  return compactSse2(p, end, job);
}

const char* compactAvx512(const char* p, const char* end, compaction& job) {
#ifdef SARNIK_JSON_AVX2
  if (haveAvx512()) {
    return job.Out != nullptr ? blocksAvx512<true>(p, end, job) : blocksAvx512<false>(p, end, job);
  }
#endif
  return compactAvx2(p, end, job);
}

const char* compact(const char* p, const char* end, compaction& job) { return compactAvx512(p, end, job); }

void compactRange(const char* p, const char* end, compactBuffer& buf) {
  compaction job{.Out = &buf};
  (void)compact(p, end, job);
}

const char* containerEnd(const char* p, const char* end) {
  compaction job{.Container = true};
  return compact(p, end, job);
}

const char* stringEnd(const char* p, const char* end) {
  ++p;
  for (;;) {
    p = findAny<'"', '\\'>(p, end);
    if (p >= end) return end;
    if (*p == '"') return p + 1;
    p += 2;  // an escape; its second byte is never the closing quote
  }
}

}  // namespace sarnik::json::detail
