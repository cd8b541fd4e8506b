// Byte access for records that lie in files and regions at any offset.
//
// Records are packed and unaligned; the only ways into a multi-byte value are
// packed member access or these helpers, never a cast to an aligned pointer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "every file format of the engine is little-endian and read in place");

namespace velk {

template <class T>
inline T load_le(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store_le(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace velk
