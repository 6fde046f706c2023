#pragma once
// Where a value ends in text that validate() accepted: the reader's way of passing over values
// and of taking a raw value's exact text. Internal to the json facility.
//
//   const char* after = detail::containerEnd(p, end);   // p at '{' or '[', after its close

namespace sarnik::json::detail {

// One past the closing quote of the string whose opening quote is at p.
const char* stringEnd(const char* p, const char* end);

// One past the closing bracket of the array or object that opens at p, by the fastest scanner
// this CPU runs.
const char* containerEnd(const char* p, const char* end);

// The scanners behind containerEnd, which tests hold against each other: byte by byte, 64-byte
// blocks with SSE2, 64-byte blocks with AVX2. Each runs on any CPU: where the CPU lacks its
// instructions, the next simpler scanner answers instead.
const char* containerEndBytewise(const char* p, const char* end);
const char* containerEndSse2(const char* p, const char* end);
const char* containerEndAvx2(const char* p, const char* end);

}  // namespace sarnik::json::detail
