// SHA-256 through libcrypto (which uses the CPU's SHA extensions when it
// has them).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace qm {

using Digest = std::array<unsigned char, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(std::span<const unsigned char> bytes);
    // The digest of everything fed since the last reset; starts afresh.
    Digest finish();

private:
    evp_md_ctx_st *ctx_;
};

Digest sha256_of(std::span<const unsigned char> bytes);
std::string hex(std::span<const unsigned char> bytes);

}  // namespace qm
