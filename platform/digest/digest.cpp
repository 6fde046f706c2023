#include "platform/digest/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "platform/text/hex.h"

namespace sarnik::digest {

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int size = 0;
  // The one-shot call cannot fail for SHA-256 short of memory exhaustion in the library;
  // a digest that silently stayed zero would be far worse than stopping.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size()) {
    std::abort();
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  std::string out;
  out.reserve(64);
  for (uint8_t b : sha256(data)) text::appendHex(out, b, 2);
  return out;
}

}  // namespace sarnik::digest
