#pragma once
// The digit zero of every run of ten decimal digits (Unicode Nd), ascending; see
// make_digit_table.py.

#include <cstddef>
#include <cstdint>

namespace sarnik::text::detail {

extern const uint32_t decimalZeros[];
extern const size_t decimalZeroCount;

}  // namespace sarnik::text::detail
