// The flow string and the prepared buffer.

#include "context/flow.h"
#include "context/path_facts.h"

#include <cctype>
#include <cstring>

// Before the first init the flow reads as empty with folding off, so an
// early call finds a valid string instead of a null head.
char velk_queue_buffer[VELK_QUEUE_AREA] = {};
char* velk_queue_head = velk_queue_buffer + VELK_QUEUE_AREA - 1;
int32_t velk_queue_len = 1;
int32_t velk_queue_count = 0;
uint64_t velk_queue_anyop = 0;
uint64_t velk_queue_anyop_limit = 0;

char velk_prepared_buffer[VELK_PREPARED_ENTRIES][VELK_PREPARED_ENTRY_SIZE] = {};
int32_t velk_prepared_count = 0;
int32_t velk_prepared_fixed = 0;

namespace {

// Each code takes its letter and a separator.
constexpr int32_t kCodeBytes = 2;

int prepared_add(const char* text, int32_t limit) {
  if (text == nullptr) return 0;
  if (velk_prepared_count >= limit) return -1;
  char* entry = velk_prepared_buffer[velk_prepared_count];
  std::strncpy(entry, text, VELK_PREPARED_ENTRY_SIZE - 1);  // zero-fills the rest
  entry[VELK_PREPARED_ENTRY_SIZE - 1] = '\0';
  ++velk_prepared_count;
  return 1;
}

}  // namespace

extern "C" {

VELK_API void velk_queue_buffer_init(uint64_t limit) {
  velk_queue_anyop_limit = limit;
  velk_queue_head = velk_queue_buffer + VELK_QUEUE_AREA - 1;
  *velk_queue_head = '\0';
  velk_queue_len = 1;
  velk_queue_count = 0;
  velk_queue_anyop = 0;
  // A new request: what the system said about paths holds no longer.
  velk_path_facts_clear();
}

VELK_API void velk_queue_buffer_anyop(void) { ++velk_queue_anyop; }

VELK_API void velk_queue_buffer_add(char letter) {
  // A repeat of the newest call with (almost) nothing in between is folded
  // into it, so loops do not flood the flow.
  if (velk_queue_count > 0 && velk_queue_head[0] == letter &&
      velk_queue_anyop < velk_queue_anyop_limit) {
    velk_queue_anyop = 0;
    return;
  }
  if (velk_queue_count >= VELK_QUEUE_MAX_CODES) {
    // Drop the oldest code: the last letter and separator.
    velk_queue_len -= kCodeBytes;
    velk_queue_head[velk_queue_len - 1] = '\0';
  } else {
    ++velk_queue_count;
  }
  if (velk_queue_head - velk_queue_buffer < kCodeBytes) {
    char* const moved = velk_queue_buffer + VELK_QUEUE_AREA - velk_queue_len;
    std::memmove(moved, velk_queue_head, size_t(velk_queue_len));
    velk_queue_head = moved;
  }
  velk_queue_head -= kCodeBytes;
  velk_queue_head[0] = letter;
  velk_queue_head[1] = '|';
  velk_queue_len += kCodeBytes;
  velk_queue_anyop = 0;
}

VELK_API const char* velk_queue_buffer_string(void) { return velk_queue_head; }

VELK_API int velk_queue_buffer_string_len(void) {
  return velk_queue_len > 0 ? velk_queue_len - 1 : 0;
}

VELK_API void velk_queue_buffer_uppercase_last(void) {
  if (velk_queue_len != 0)
    velk_queue_head[0] = char(std::toupper(static_cast<unsigned char>(velk_queue_head[0])));
}

VELK_API void velk_clear_prepared_buffer(void) {
  std::memset(velk_prepared_buffer, 0, sizeof velk_prepared_buffer);
  velk_prepared_count = 0;
  velk_prepared_fixed = 0;
}

VELK_API int velk_add_prepared_buffer_req_data(const char* text) {
  return prepared_add(text, VELK_PREPARED_REQ_ENTRIES);
}

VELK_API int velk_fix_prepared_buffer(void) {
  velk_prepared_fixed = velk_prepared_count;
  return velk_prepared_fixed;
}

VELK_API int velk_add_prepared_buffer_dyn_data(const char* text) {
  return prepared_add(text, VELK_PREPARED_ENTRIES);
}

VELK_API int velk_restore_buffer_for_dynamic(void) {
  velk_prepared_count = velk_prepared_fixed;
  return velk_prepared_fixed;
}

VELK_API int velk_is_prepared_buffer_fixed(void) { return velk_prepared_fixed; }

VELK_API int velk_prepared_buffer_length(void) { return velk_prepared_count; }

VELK_API const char* velk_prepared_buffer_get(int index) {
  if (index < 0 || index >= velk_prepared_count) return nullptr;
  return velk_prepared_buffer[index];
}

}  // extern "C"
