#pragma once
// The fast parser's share of validation: arrays and objects of at most pieceBytes, opening at
// most pieceDepth levels deep, are parsed whole, so that its memory follows the piece, not the
// document. Each thread has one such parser. Internal to the json facility.
//
//   startPieces();                                        // a new document
//   const unsigned char* after = takePiece(p, end, depth); // nullptr: left to the grammar walk
//   if (Error err = pieceRefusal()) ...                   // a refusal the grammar allows
//   if (compactedPieceValid(buf)) ... the container buf was compacted from is valid ...
//   if (pieceValid(text)) ...   // text followed by piecePadding readable bytes

#include <cstddef>
#include <string_view>

#include "platform/error/error.h"

namespace sarnik::json::detail {

class compactBuffer;

inline constexpr size_t pieceBytes = size_t{128} << 10;
inline constexpr size_t pieceDepth = 16;
// Bytes after a piece that the fast parser may read.
inline constexpr size_t piecePadding = 64;

// An array or object that the decoder compacted and found valid through its compacted text,
// for validation to pass over.
struct provenPiece {
  const char* Begin;
  const char* End;
};

// Forgets the refusal of an earlier document: the fast parser takes pieces again.
void startPieces();
// The array or object at p, opening depth levels deep, taken whole: one past its end when the
// fast parser accepted it, nullptr when it is left to the grammar walk (too large, too deep,
// refused). The first refusal ends the parser's share until startPieces().
const unsigned char* takePiece(const unsigned char* p, const unsigned char* end, size_t depth);
// For text the grammar walk accepted: an error when the fast parser refused a piece for a
// reason other than the grammar's limits it does not share (wide numbers, unpaired surrogates,
// depth).
Error pieceRefusal();

// True when buf holds one array or object of at most pieceBytes that the fast parser accepts,
// nested no deeper than a piece may be. The buffer gains room after its text for the parser.
bool compactedPieceValid(compactBuffer& buf);
// The same for text in place, with piecePadding readable bytes after it.
bool pieceValid(std::string_view text);

}  // namespace sarnik::json::detail
