#include "sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace qm {

// Failures of these calls mean libcrypto itself is broken (no memory for a
// context): there is no checksum to be had, and storing unchecked data
// while claiming otherwise would be worse than stopping.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const unsigned char> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

Digest Sha256::finish() {
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size() ||
        EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        std::abort();
    return out;
}

Digest sha256_of(std::span<const unsigned char> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace qm
