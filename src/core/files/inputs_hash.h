// The identity of a model's inputs: 64-bit XXH3 hashes of the dimensions of
// links and priors and of the bytes of their doubles, in column-major order.
// Names play no part. The bytes are hashed in little-endian order whatever
// the machine's, so that a hash made on one platform holds on another.
#ifndef CORVATH_CORE_INPUTS_HASH_H
#define CORVATH_CORE_INPUTS_HASH_H

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#define XXH_INLINE_ALL
#include "vendor/xxhash/xxhash.h"

namespace corvathlib {
namespace core {

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// An XXH3 64-bit hash fed in pieces.
class StreamHash {
 public:
  StreamHash() : state_(XXH3_createState()) {
    if (state_ == nullptr || XXH3_64bits_reset(state_) == XXH_ERROR) {
      XXH3_freeState(state_);
      throw std::bad_alloc();
    }
  }
  ~StreamHash() { XXH3_freeState(state_); }
  StreamHash(const StreamHash&) = delete;
  StreamHash& operator=(const StreamHash&) = delete;

  void add(const void* bytes, std::size_t n) {
    if (n > 0) XXH3_64bits_update(state_, bytes, n);
  }
  std::uint64_t value() const { return XXH3_64bits_digest(state_); }

 private:
  XXH3_state_t* state_;
};

// Sixteen lower-case hex digits.
inline std::string hex64(std::uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = digits[v & 0xF];
  return out;
}

// The hash of `n` doubles as little-endian bytes. On a little-endian machine
// the values are hashed where they lie, without a copy.
inline std::uint64_t hash_doubles(const double* values, std::uint64_t n) {
  if (kLittleEndian) return XXH3_64bits(values, n * sizeof(double));
  StreamHash hash;
  std::uint64_t block[512];
  for (std::uint64_t at = 0; at < n; at += 512) {
    const std::uint64_t m = n - at < 512 ? n - at : 512;
    std::memcpy(block, values + at, m * sizeof(double));
    for (std::uint64_t k = 0; k < m; ++k) block[k] = __builtin_bswap64(block[k]);
    hash.add(block, m * sizeof(double));
  }
  return hash.value();
}

struct InputsHash {
  std::uint64_t dimensions;
  std::uint64_t links;
  std::uint64_t priors;
};

// links is link_rows x link_cols and priors prior_rows x prior_cols, both
// column-major.
inline InputsHash hash_inputs(const double* links, std::uint64_t link_rows,
                              std::uint64_t link_cols, const double* priors,
                              std::uint64_t prior_rows, std::uint64_t prior_cols) {
  std::uint64_t dims[4] = {link_rows, link_cols, prior_rows, prior_cols};
  if (!kLittleEndian) {
    for (std::uint64_t& d : dims) d = __builtin_bswap64(d);
  }
  return InputsHash{XXH3_64bits(dims, sizeof dims),
                    hash_doubles(links, link_rows * link_cols),
                    hash_doubles(priors, prior_rows * prior_cols)};
}

}  // namespace core
}  // namespace corvathlib

#endif
