// Trimming, integer formatting, bounded appending and the prefix test.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "util/util.h"

namespace {

// The class test takes bytes above 127 as signed characters; the C library's
// tables cover -128..255 for that reason.
bool is_space(char c) { return std::isspace(static_cast<signed char>(c)) != 0; }

// Digits least significant first, then reversed in place.
template <class T>
int to_text(T value, char* buffer, T base) {
  if (base < 2 || base > 36) {
    buffer[0] = '\0';
    return 0;
  }
  if (value <= 0) {
    buffer[0] = '0';
    buffer[1] = '\0';
    return 1;
  }
  int n = 0;
  while (value > 0) {
    const int d = static_cast<int>(value % base);
    buffer[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
    value /= base;
  }
  buffer[n] = '\0';
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    const char t = buffer[i];
    buffer[i] = buffer[j];
    buffer[j] = t;
  }
  return n;
}

}  // namespace

extern "C" {

VELK_API char* velk_my_strtrim(const char* text) {
  if (text == nullptr) return nullptr;
  while (*text != '\0' && is_space(*text)) ++text;
  size_t n = std::strlen(text);
  while (n > 0 && is_space(text[n - 1])) --n;
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return out;
}

VELK_API int velk_itoa(int32_t value, char* buffer, int32_t base) { return to_text<int32_t>(value, buffer, base); }
VELK_API int velk_ltoa(int64_t value, char* buffer, int64_t base) { return to_text<int64_t>(value, buffer, base); }
VELK_API int velk_lltoa(int64_t value, char* buffer, int64_t base) { return to_text<int64_t>(value, buffer, base); }

VELK_API void velk_strnadd(char* buffer, const char* text, size_t length, size_t end, uint64_t* room) {
  if (*room > end) return;  // no free byte can lie before the buffer
  const size_t at = end - *room;
  const size_t n = length < *room ? length : *room;
  if (n > 0) std::memcpy(buffer + at, text, n);
  *room -= n;
  if (*room > 0) buffer[at + n] = '\0';
}

VELK_API int velk_has_prefix(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return -1;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

}  // extern "C"
