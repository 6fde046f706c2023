#pragma once
// The fast parser's share of validation: arrays and objects of at most pieceBytes, opening at
// most pieceDepth levels deep, are parsed whole, so that its memory follows the piece, not the
// document. Internal to the json facility.
//
//   if (compactedPieceValid(buf)) ... the container buf was compacted from is valid ...
//   if (pieceValid(text)) ...   // text followed by piecePadding readable bytes

#include <cstddef>
#include <string_view>

namespace sarnik::json::detail {

class compactBuffer;

inline constexpr size_t pieceBytes = size_t{128} << 10;
inline constexpr size_t pieceDepth = 16;
// Bytes after a piece that the fast parser may read.
inline constexpr size_t piecePadding = 64;

// True when buf holds one array or object of at most pieceBytes that the fast parser accepts,
// nested no deeper than a piece may be. The buffer gains room after its text for the parser.
bool compactedPieceValid(compactBuffer& buf);
// The same for text in place, with piecePadding readable bytes after it.
bool pieceValid(std::string_view text);

}  // namespace sarnik::json::detail
