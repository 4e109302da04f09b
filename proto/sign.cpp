/*
 * Hashes the bytes with OpenSSL's one-shot EVP_Digest and SHA-1, throwing on failure rather than
 * returning an error. The 20-byte digest is rendered as hex, high nibble first, so 0xA5 becomes
 * "a5".
 */
#include "proto/sign.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace proto {

std::string Sha1Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace proto
