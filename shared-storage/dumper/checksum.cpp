// Dump checksum: CRC-32 with polynomial 0x04C11DB7, most significant bit
// first, initial value 0, no final XOR.
//
// Four ways to the same value: the byte-at-a-time table (the reference),
// slicing by eight (eight tables, eight bytes per step) and, on processors
// with carry-less multiplication, folding 64 bytes per step into four 128-bit
// remainders, or 256 bytes per step into sixteen with 512-bit registers. Folding keeps a 128-bit value congruent, modulo the
// polynomial, to the message read so far; its CRC, and so the message's, is
// then the byte-wise CRC of those 16 bytes.

#include <cstring>

#include "shared-storage/dumper/dump.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velk::dump {

namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

struct Tables {
  uint32_t t[8][256];
};

constexpr Tables make_tables() {
  Tables tb{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
    tb.t[0][i] = r;
  }
  for (int s = 1; s < 8; ++s)
    for (uint32_t i = 0; i < 256; ++i)
      tb.t[s][i] = (tb.t[s - 1][i] << 8) ^ tb.t[0][tb.t[s - 1][i] >> 24];
  return tb;
}

constexpr Tables kTables = make_tables();

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t slice8(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kTables.t;
  for (; n >= 8; p += 8, n -= 8) {
    crc ^= be32(p);
    crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xff] ^ t[5][(crc >> 8) & 0xff] ^ t[4][crc & 0xff] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  return checksum_bytewise(crc, p, n);
}

#if defined(__x86_64__)

// x^k mod P as a 32-bit polynomial (bit j = coefficient of x^j).
constexpr uint64_t xpow_mod(unsigned k) {
  uint32_t r = 1;
  for (unsigned i = 0; i < k; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
  return r;
}

// Folding a 128-bit remainder forward by d bits multiplies its high half by
// x^(d+64) mod P and its low half by x^d mod P.
struct FoldConst {
  uint64_t lo, hi;
};
constexpr FoldConst fold_const(unsigned d) { return {xpow_mod(d), xpow_mod(d + 64)}; }
constexpr FoldConst kFold512 = fold_const(512);
constexpr FoldConst kFold384 = fold_const(384);
constexpr FoldConst kFold256 = fold_const(256);
constexpr FoldConst kFold128 = fold_const(128);

#define VELK_CLMUL_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))

VELK_CLMUL_TARGET inline __m128i load_const(FoldConst k) {
  return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

VELK_CLMUL_TARGET inline __m128i fold(__m128i acc, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), _mm_clmulepi64_si128(acc, k, 0x00));
}

// Sixteen message bytes as one 128-bit polynomial, first byte highest.
VELK_CLMUL_TARGET inline __m128i load_block(const uint8_t* p, __m128i swap) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

// Folds the remaining whole 16-byte blocks into x, then finishes byte-wise:
// the CRC of x's 16 bytes, continued over the last n % 16 bytes.
VELK_CLMUL_TARGET uint32_t finish(__m128i x, const uint8_t* p, size_t n, __m128i swap) {
  const __m128i k128 = load_const(kFold128);
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold(x, k128), load_block(p, swap));
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(x, swap));
  return slice8(checksum_bytewise(0, rest, 16), p, n);
}

VELK_CLMUL_TARGET inline __m128i byte_swap_mask() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Four 128-bit remainders, 64 bytes per step. Requires n >= 64.
VELK_CLMUL_TARGET uint32_t fold_clmul(uint32_t crc, const uint8_t* p, size_t n) {
  const __m128i swap = byte_swap_mask();
  // The running CRC enters as the first 32 bits of the message.
  __m128i x0 = _mm_xor_si128(load_block(p, swap), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i x1 = load_block(p + 16, swap);
  __m128i x2 = load_block(p + 32, swap);
  __m128i x3 = load_block(p + 48, swap);
  p += 64;
  n -= 64;
  const __m128i k512 = load_const(kFold512);
  for (; n >= 64; p += 64, n -= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load_block(p, swap));
    x1 = _mm_xor_si128(fold(x1, k512), load_block(p + 16, swap));
    x2 = _mm_xor_si128(fold(x2, k512), load_block(p + 32, swap));
    x3 = _mm_xor_si128(fold(x3, k512), load_block(p + 48, swap));
  }
  const __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, load_const(kFold384)), fold(x1, load_const(kFold256))),
                                  _mm_xor_si128(fold(x2, load_const(kFold128)), x3));
  return finish(x, p, n, swap);
}

// The same with 512-bit registers: four lanes of four registers, 256 bytes
// per step. Requires n >= 256.
constexpr FoldConst kFold2048 = fold_const(2048);
constexpr FoldConst kFold1536 = fold_const(1536);
constexpr FoldConst kFold1024 = fold_const(1024);

#define VELK_VPCLMUL_TARGET __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3,sse4.1")))

VELK_VPCLMUL_TARGET inline __m512i load_const4(FoldConst k) {
  return _mm512_set4_epi64(static_cast<long long>(k.hi), static_cast<long long>(k.lo), static_cast<long long>(k.hi),
                           static_cast<long long>(k.lo));
}

VELK_VPCLMUL_TARGET inline __m512i load_blocks4(const uint8_t* p, __m512i swap) {
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), swap);
}

// fold(acc, k) ^ next, lane by lane.
VELK_VPCLMUL_TARGET inline __m512i fold4(__m512i acc, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x11), _mm512_clmulepi64_epi128(acc, k, 0x00),
                                   next, 0x96);
}

VELK_VPCLMUL_TARGET uint32_t fold_vpclmul(uint32_t crc, const uint8_t* p, size_t n) {
  const __m128i swap1 = byte_swap_mask();
  // byte_swap_mask() in each lane: byte i of a lane takes byte 15 - i.
  const __m512i swap = _mm512_set4_epi64(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL, 0x0001020304050607LL,
                                         0x08090A0B0C0D0E0FLL);
  __m512i z0 = _mm512_xor_si512(load_blocks4(p, swap),
                                _mm512_zextsi128_si512(_mm_set_epi32(static_cast<int>(crc), 0, 0, 0)));
  __m512i z1 = load_blocks4(p + 64, swap);
  __m512i z2 = load_blocks4(p + 128, swap);
  __m512i z3 = load_blocks4(p + 192, swap);
  p += 256;
  n -= 256;
  const __m512i k2048 = load_const4(kFold2048);
  for (; n >= 256; p += 256, n -= 256) {
    z0 = fold4(z0, k2048, load_blocks4(p, swap));
    z1 = fold4(z1, k2048, load_blocks4(p + 64, swap));
    z2 = fold4(z2, k2048, load_blocks4(p + 128, swap));
    z3 = fold4(z3, k2048, load_blocks4(p + 192, swap));
  }
  __m512i z = fold4(z0, load_const4(kFold1536), fold4(z1, load_const4(kFold1024), fold4(z2, load_const4(kFold512), z3)));
  const __m512i k512 = load_const4(kFold512);
  for (; n >= 64; p += 64, n -= 64) z = fold4(z, k512, load_blocks4(p, swap));
  // Lanes 0..3 hold consecutive blocks, the first in lane 0.
  alignas(64) __m128i lane[4];
  _mm512_store_si512(lane, z);
  const __m128i x = _mm_xor_si128(_mm_xor_si128(fold(lane[0], load_const(kFold384)), fold(lane[1], load_const(kFold256))),
                                  _mm_xor_si128(fold(lane[2], load_const(kFold128)), lane[3]));
  return finish(x, p, n, swap1);
}

bool have_vpclmul() {
  static const bool yes = __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("pclmul");
  return yes;
}

bool have_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
                          __builtin_cpu_supports("sse4.1");
  return yes;
}

#endif

}  // namespace

uint32_t checksum_bytewise(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ kTables.t[0][(crc >> 24) ^ p[i]];
  return crc;
}

uint32_t checksum(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (n >= 256 && have_vpclmul()) return fold_vpclmul(crc, p, n);
  if (n >= 64 && have_clmul()) return fold_clmul(crc, p, n);
#endif
  return slice8(crc, p, n);
}

}  // namespace velk::dump
