/*
 * Checks a pattern's header in stages, each of which the next relies on: room for the fixed head,
 * the library's own header test, the recorded size against avail, then the tables address, name
 * table and back references. *size is written only when all of them pass.
 */
#include "util/pcre_image.h"

#include <pcre.h>

#include "util/bytes.h"

bool velk_pcre_image_ok(const void* image, size_t avail, size_t* size) {
  if (image == nullptr || avail < sizeof(velk_pcre_head)) return false;
  const auto* re = static_cast<const pcre*>(image);
  size_t recorded = 0;
  // Fails on a wrong magic number, the other byte order or another mode.
  if (pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &recorded) != 0) return false;
  if (recorded < sizeof(velk_pcre_head) || recorded > avail) return false;
  const auto* bytes = static_cast<const unsigned char*>(image);
  // An address saved in a file means nothing in this process, yet pcre_exec would follow it.
  if (velk::load_le<uint64_t>(bytes + offsetof(velk_pcre_head, tables)) != 0) return false;

  // The code follows the name table; both must lie inside the pattern.
  const unsigned char* names = nullptr;
  int name_count = 0;
  int name_size = 0;
  int groups = 0;
  int backref = 0;
  if (pcre_fullinfo(re, nullptr, PCRE_INFO_NAMETABLE, &names) != 0 ||
      pcre_fullinfo(re, nullptr, PCRE_INFO_NAMECOUNT, &name_count) != 0 ||
      pcre_fullinfo(re, nullptr, PCRE_INFO_NAMEENTRYSIZE, &name_size) != 0 ||
      pcre_fullinfo(re, nullptr, PCRE_INFO_CAPTURECOUNT, &groups) != 0 ||
      pcre_fullinfo(re, nullptr, PCRE_INFO_BACKREFMAX, &backref) != 0) {
    return false;
  }
  if (names != bytes + sizeof(velk_pcre_head) || name_count < 0 || name_size < 0) return false;
  // Widened before multiplying so that the product cannot overflow int. With 3 names of 10 bytes
  // the code starts at 64 + 30 = 94, so a recorded size of 94 is refused.
  const uint64_t code_at = sizeof(velk_pcre_head) +
                           static_cast<uint64_t>(name_count) * static_cast<uint64_t>(name_size);
  if (code_at >= recorded) return false;
  if (backref < 0 || backref > groups) return false;
  if (size != nullptr) *size = recorded;
  return true;
}
