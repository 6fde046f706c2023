#pragma once
// Signing for tests: Ed25519 signatures made with a private key in a PEM file, in base64.
//
//   std::string sig = signature::testing::signBase64(dir + "/test-a.pem", statement);

#include <string>
#include <string_view>

namespace sarnik::signature::testing {

// The padded standard base64 of the Ed25519 signature of message by the PEM private key at
// pemPath. Aborts when the key cannot be read: a test without its key has nothing to test.
std::string signBase64(const std::string& pemPath, std::string_view message);

}  // namespace sarnik::signature::testing
