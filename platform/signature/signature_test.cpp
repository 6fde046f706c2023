// Ed25519 against the test vectors of RFC 8032 section 7.1.

#include <string>

#include <gtest/gtest.h>

#include "platform/signature/signature.h"

namespace sarnik::signature {
namespace {

// Reads two hex digits at a time into one byte; a lone last digit is skipped, and an empty string
// gives an empty result, as the first vector's empty message needs.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Ed25519, RfcVectorsAndTampering) {
  struct row {
    std::string key, message, signature;
  };
  const row rows[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.key);
    const std::string key = fromHex(c.key), message = fromHex(c.message), sig = fromHex(c.signature);
    EXPECT_TRUE(verifyEd25519(key, message, sig));
    std::string flipped = sig;
    // Flipping the low bit of byte 10 keeps the length at 64, so this failure comes from the
    // signature check itself rather than from the length test in verifyEd25519.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(verifyEd25519(key, message, flipped));
    EXPECT_FALSE(verifyEd25519(key, message + "x", sig));
    // A 31-byte key here and a 65-byte signature below are turned away by the length test before
    // libcrypto is called.
    EXPECT_FALSE(verifyEd25519(key.substr(1), message, sig)) << "short key";
    EXPECT_FALSE(verifyEd25519(key, message, sig + '\0')) << "long signature";
    EXPECT_FALSE(verifyEd25519(std::string(32, '\0'), message, sig)) << "another key";
  }
}

}  // namespace
}  // namespace sarnik::signature
