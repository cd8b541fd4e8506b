// Dump scramble: each stored byte is chained to the two stored bytes before
// it, c[i] = p[i] ^ c[i-1] ^ c[i-2] ^ K (the first two are XORed with K only).
//
// Scrambling is a serial recurrence; it runs once per written file. The
// inverse p[i] = c[i] ^ c[i-1] ^ c[i-2] ^ K reads stored bytes only, so every
// position is independent: the reader works 32 bytes at a time, from the
// block's last byte down, so the two stored bytes below each vector are still
// intact when it is loaded.

#include <cstring>

#include "shared-storage/dumper/dump.h"

namespace velk::dump {

namespace {

typedef uint8_t v32 __attribute__((vector_size(32)));

// Descrambles positions [2, n) of buf in place; buf[0], buf[1] are left as
// they are (they need the bytes before the block). Inlined into each caller
// so that every caller's instruction set shapes the vector code.
__attribute__((always_inline)) inline void descramble_body(uint8_t* buf, size_t n, uint8_t key) {
  v32 k;
  std::memset(&k, key, sizeof k);
  size_t i = n;
  while (i >= 2 + 32) {
    i -= 32;
    v32 a, b, c;
    std::memcpy(&a, buf + i, sizeof a);
    std::memcpy(&b, buf + i - 1, sizeof b);
    std::memcpy(&c, buf + i - 2, sizeof c);
    a ^= b ^ c ^ k;
    std::memcpy(buf + i, &a, sizeof a);
  }
  while (i > 2) {
    --i;
    buf[i] = static_cast<uint8_t>(buf[i] ^ buf[i - 1] ^ buf[i - 2] ^ key);
  }
}

__attribute__((target("avx2"))) void descramble_avx2(uint8_t* buf, size_t n, uint8_t key) {
  descramble_body(buf, n, key);
}

void descramble_plain(uint8_t* buf, size_t n, uint8_t key) { descramble_body(buf, n, key); }

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

void scramble(const uint8_t* in, uint8_t* out, size_t n, uint64_t pos, uint8_t key, uint8_t* prev1,
              uint8_t* prev2) {
  uint8_t c1 = *prev1;
  uint8_t c2 = *prev2;
  for (size_t i = 0; i < n; ++i, ++pos) {
    const uint8_t c = pos < 2 ? static_cast<uint8_t>(in[i] ^ key) : static_cast<uint8_t>(in[i] ^ c1 ^ c2 ^ key);
    out[i] = c;
    c2 = c1;
    c1 = c;
  }
  *prev1 = c1;
  *prev2 = c2;
}

void descramble(uint8_t* buf, size_t n, uint64_t pos, uint8_t key, uint8_t prev1, uint8_t prev2) {
  if (n == 0) return;
  // The first two bytes of the block depend on stored bytes before it; take
  // them before the body overwrites buf[0] and buf[1]'s neighbours.
  const uint8_t c0 = buf[0];
  const uint8_t c1 = n > 1 ? buf[1] : 0;
  if (n > 2) {
    if (have_avx2()) {
      descramble_avx2(buf, n, key);
    } else {
      descramble_plain(buf, n, key);
    }
  }
  buf[0] = pos < 2 ? static_cast<uint8_t>(c0 ^ key) : static_cast<uint8_t>(c0 ^ prev1 ^ prev2 ^ key);
  if (n > 1)
    buf[1] = pos + 1 < 2 ? static_cast<uint8_t>(c1 ^ key) : static_cast<uint8_t>(c1 ^ c0 ^ prev1 ^ key);
}

}  // namespace velk::dump
