/*
 * Signs a message with a private key read from a PEM file and returns the signature as base64, for
 * tests that need signed input to check against verifyEd25519. Failing to open the file, parse the
 * key or sign prints the path to standard error and aborts rather than returning a value.
 */
#include "platform/signature/testing/sign.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/text/base64.h"

namespace sarnik::signature::testing {

std::string signBase64(const std::string& pemPath, std::string_view message) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(pemPath.c_str(), "r"), &std::fclose);
  if (!file) {
    std::fprintf(stderr, "signBase64: cannot open %s\n", pemPath.c_str());
    std::abort();
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // An Ed25519 signature fills these 64 bytes; size goes in as the buffer's room and comes back as
  // the length written, which is what gets encoded.
  unsigned char sig[64];
  size_t size = sizeof sig;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1) {
    std::fprintf(stderr, "signBase64: cannot sign with %s\n", pemPath.c_str());
    std::abort();
  }
  return text::base64Encode(std::string_view(reinterpret_cast<const char*>(sig), size));
}

}  // namespace sarnik::signature::testing
