// SHA-256 against the published test vectors of FIPS 180-4 and a long input.

#include <string>

#include <gtest/gtest.h>

#include "platform/digest/digest.h"

namespace sarnik::digest {
namespace {

TEST(SHA256, KnownVectors) {
  struct row {
    std::string input;
    std::string hex;
  };
  const row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const row& c : rows) {
    EXPECT_EQ(sha256Hex(c.input), c.hex) << c.input.size();
  }
  EXPECT_EQ(sha256("abc")[0], 0xba);
}

}  // namespace
}  // namespace sarnik::digest
