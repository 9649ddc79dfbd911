// SHA-256 over a stream of pieces, through OpenSSL's libcrypto.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <span>
#include <stdexcept>

namespace sybhost {

class Sha256 {
public:
    // A context that cannot be made or set up for SHA-256 is freed (EVP_MD_CTX_free accepts null)
    // and construction throws.
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx_);
            throw std::runtime_error("SHA-256 unavailable");
        }
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    // Copies are refused because two objects would free the same context.
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(std::span<const unsigned char> bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

    // Finalises the digest, so call it once, after the last update.
    std::array<unsigned char, 32> finish() {
        std::array<unsigned char, 32> out{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, out.data(), &len);
        return out;
    }

private:
    EVP_MD_CTX *ctx_;
};

}  // namespace sybhost
