// The block scanner with AVX-512: 64-byte compares into mask registers, the container's close
// found by a prefix sum of bracket depths, and the kept bytes packed by one byte compression.
// The text's last block is read with a masked load, blanks beyond its end. Compiled with
// -mavx512f -mavx512bw -mavx512vbmi2 and what AVX2 needs, and called only where the CPU has them.

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/json/internal/blocks.h"
#include "platform/json/internal/compact.h"
#include "platform/json/internal/escapes.h"

namespace sarnik::json::detail {
namespace {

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
inline int closeInBlock512(uint64_t open, uint64_t close, int64_t& depth) {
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
  const auto reach = static_cast<char>(-(depth < 65 ? depth : int64_t{65}));
  const uint64_t zero = _mm512_cmple_epi8_mask(sum, _mm512_set1_epi8(reach));
  if (zero == 0) {
    depth += __builtin_popcountll(open) - __builtin_popcountll(close);
    return -1;
  }
  depth = 0;
  return __builtin_ctzll(zero);
}

// Stores the bytes of b marked in keep, packed, and returns the position after them. Only those
// bytes are written.
inline char* storeKept512(char* w, __m512i b, uint64_t keep) {
  const int n = __builtin_popcountll(keep);
  const uint64_t written = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  _mm512_mask_storeu_epi8(w, written, _mm512_maskz_compress_epi8(keep, b));
  return w + n;
}

// emitRuns for a block held in a register: the runs between escapes packed from the register,
// so that the loop makes no call. src is the block's place in the text, read only at escapes.
inline size_t emitEscaped512(char*& w, __m512i b, const char* src,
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
  return pos > plan.Len ? pos : plan.Len;
}

struct avx512Traits : carrylessBitTricks {
  static constexpr bool copiesTail = false;

  // Made once per scan and hidden from the optimiser, which would otherwise rebuild each of them
  // in every block from an immediate; the loop calls nothing but the buffer's growth, so they
  // stay in registers.
  struct set {
    __m512i operator()(char c) const { return _mm512_set1_epi8(c); }
  };
  // Made once per scan and hidden from the optimiser, which would otherwise rebuild each of them
  // in every block from an immediate; the loop calls nothing but the buffer's growth, so they
  // stay in registers.
  struct constants : byteConstants<set> {
    __m512i Spaces = _mm512_loadu_si512(spaceRows.data());
    __m512i Punctuation = _mm512_loadu_si512(punctuationRows.data());
    constants() {
      for (__m512i* v : {&Quote, &Backslash, &Blank, &OpenBrace, &CloseBrace, &Fold, &Two, &Greater,
                         &Ampersand, &One, &A9, &E2, &X80, &Spaces, &Punctuation}) {
        asm("" : "+v"(*v));
      }
    }
  };
  using block = __m512i;

  static block load(const char* src, size_t len, const constants& c) {
    return len < 64 ? _mm512_mask_loadu_epi8(c.Blank, (uint64_t{1} << len) - 1, src)
                    : _mm512_loadu_si512(src);
  }

  static uint64_t equal(__m512i b, __m512i c) { return _mm512_cmpeq_epi8_mask(b, c); }

  template <bool Emit>
  static blockMasks masks(const block& b, const constants& c) {
    blockMasks m;
    const __m512i folded = _mm512_or_si512(b, c.Fold);  // '[' -> '{', ']' -> '}'
    m.Quote = equal(b, c.Quote);
    m.Backslash = equal(b, c.Backslash);
    m.Open = equal(folded, c.OpenBrace);
    m.Close = equal(folded, c.CloseBrace);
    if constexpr (Emit) {
      m.Low = _mm512_cmple_epu8_mask(b, c.Blank);
      m.Special = equal(_mm512_or_si512(b, c.Two), c.Greater) | equal(b, c.Ampersand);
      m.Space = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(c.Spaces, b), b);
      m.Punctuation = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(c.Punctuation, b), b);
      const uint64_t e2 = equal(b, c.E2);
      if (e2 != 0) {
        m.Special |= separatorStarts(e2, equal(b, c.X80), equal(_mm512_or_si512(b, c.One), c.A9));
      }
    }
    return m;
  }

  static int closeInBlock(uint64_t open, uint64_t close, int64_t& depth) {
    return closeInBlock512(open, close, depth);
  }

  static char* storeKept(char* w, const block& b, const char*, const blockPlan& plan, const char*) {
    _mm512_storeu_si512(w, _mm512_maskz_compress_epi8(~plan.Drop, b));
    return w + 64 - __builtin_popcountll(plan.Drop);
  }
  static size_t emitEscaped(char*& w, const block& b, const char* src, const blockPlan& plan,
                            const char* textEnd, const char*) {
    return emitEscaped512(w, b, src, plan, textEnd);
  }
};

}  // namespace

const char* compactAVX512(const char* p, const char* end, compaction& job) {
  return compactWithTraits<avx512Traits>(p, end, job);
}

}  // namespace sarnik::json::detail
