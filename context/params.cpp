// Arguments of the current hooked call.

#include "context/params.h"

#include <cstdlib>
#include <cstring>

#include "context/log.h"
#include "include/velk/inputs.h"
#include "include/velk/containers.h"

// ---- Slot table ------------------------------------------------------------

namespace {

constexpr velk_param_slot make_slot(char letter) {
  velk_param_slot s{};
  const char head[] = "PHPFP_";
  for (int i = 0; i < 6; ++i) s.prefix[i] = head[i];
  s.prefix[6] = letter;
  s.prefix[7] = '=';
  return s;
}

// The reserved record: "PHPFP_NAM=" runs two bytes into its value area.
constexpr velk_param_slot make_name_record() {
  velk_param_slot s{};
  const char text[] = "PHPFP_NAM=";
  for (int i = 0; i < 8; ++i) s.prefix[i] = text[i];
  s.value[0] = text[8];
  s.value[1] = text[9];
  return s;
}

}  // namespace

velk_param_slot velk_param_slots[VELK_PARAM_SLOT_COUNT + 1] = {
    make_slot('A'), make_slot('B'), make_slot('C'), make_slot('D'), make_slot('E'), make_slot('F'),
    make_slot('G'), make_slot('H'), make_slot('I'), make_slot('J'), make_name_record()};
int32_t velk_param_lens[VELK_PARAM_SLOT_COUNT] = {};
int32_t velk_param_count = 0;
velk_param_view velk_param_views[VELK_PARAM_SLOT_COUNT] = {};

void* (*velk_param_alloc)(size_t size) = std::malloc;

namespace {

// Whether the host keeps each argument's bytes alive until the table is
// emptied (velk_set_params_borrowed).
bool g_borrowed = false;

// The engine's copies of the arguments while borrowing is off. Short
// arguments go to a fixed area per slot; longer ones to a heap block
// released when the table is emptied, so that copying is bounded by what
// the current call holds. The fixed area also takes the two ends of an
// argument whose heap copy could not be made.
constexpr size_t kOwnArea = 2 * VELK_PARAM_VALUE_MAX;
char g_own_area[VELK_PARAM_SLOT_COUNT][kOwnArea];
char* g_own_heap[VELK_PARAM_SLOT_COUNT] = {};

// The view of slot i over length bytes of value, copied unless borrowed.
velk_param_view make_view(int32_t i, const char* value, uint64_t length) {
  if (g_borrowed) return {value, length};
  char* area = g_own_area[i];
  if (length <= kOwnArea) {
    if (length != 0) std::memcpy(area, value, size_t(length));
    return {area, length};
  }
  if (length <= SIZE_MAX) {
    if (char* heap = static_cast<char*>(velk_param_alloc(size_t(length)))) {
      std::memcpy(heap, value, size_t(length));
      g_own_heap[i] = heap;
      return {heap, length};
    }
  }
  // Memory is short: both ends, so that padding one end cannot hide the
  // other.
  std::memcpy(area, value, VELK_PARAM_VALUE_MAX);
  std::memcpy(area + VELK_PARAM_VALUE_MAX, value + (length - VELK_PARAM_VALUE_MAX), VELK_PARAM_VALUE_MAX);
  return {area, kOwnArea};
}

// Store one argument in the next slot. The value area receives at most
// min(length, 1024) bytes of value, stops at its first NUL and is
// zero-filled up to and including byte min(length, 1024): the text is
// always terminated and the recorded length never reaches stale bytes.
// The slot's view covers the whole argument.
int slot_add(const char* value, uint64_t length) {
  if (velk_param_count >= VELK_PARAM_SLOT_COUNT) return -1;
  if (value == nullptr) {
    value = "";
    length = 0;
  }
  const size_t n = length > VELK_PARAM_VALUE_MAX ? VELK_PARAM_VALUE_MAX : size_t(length);
  char* area = velk_param_slots[velk_param_count].value;
  std::strncpy(area, value, n);  // reads up to the first NUL, zero-fills to n
  area[n] = '\0';
  velk_param_lens[velk_param_count] = int32_t(n);
  velk_param_views[velk_param_count] = make_view(velk_param_count, value, length);
  ++velk_param_count;
  return 0;
}

void empty_table() {
  velk_param_count = 0;
  for (int i = 0; i < VELK_PARAM_SLOT_COUNT; ++i) {
    velk_param_views[i] = {nullptr, 0};
    std::free(g_own_heap[i]);
    g_own_heap[i] = nullptr;
  }
}

bool in_filled_range(int32_t i) {
  return i >= 0 && i < velk_param_count && i < VELK_PARAM_SLOT_COUNT;
}

}  // namespace

extern "C" {

VELK_API int velk_add_func_param_value_add_new(const char* value, uint64_t length) {
  return slot_add(value, length);
}

VELK_API int velk_add_func_param_value_new(const char* value, uint64_t length) {
  return slot_add(value, length);
}

VELK_API int velk_add_func_param_new(const char* value, uint64_t length) {
  return slot_add(value, length);
}

// The call facts belong to the call in the slots (context/inputs.h).
VELK_API void velk_free_func_params_new(void) {
  empty_table();
  velk_set_call_facts(0);
}

VELK_API void velk_set_params_borrowed(int on) {
  empty_table();
  g_borrowed = on != 0;
}

VELK_API const char* velk_get_params_new(int32_t* iter, int32_t* len) {
  const int32_t i = *iter;
  if (!in_filled_range(i)) {
    *iter = -1;
    *len = 0;
    return nullptr;
  }
  *len = velk_param_lens[i];
  *iter = i + 1;
  return velk_param_slots[i].value;
}

VELK_API const char* velk_get_params_index_new(int32_t* index, int32_t* len) {
  const int32_t i = *index;
  if (!in_filled_range(i)) {
    *index = -1;
    *len = 0;
    return nullptr;
  }
  *len = velk_param_lens[i];
  return velk_param_slots[i].value;
}

VELK_API int velk_get_params_new_numb(void) { return velk_param_count; }

VELK_API const char* velk_get_params_new_raw(int index) {
  if (!in_filled_range(index)) return nullptr;
  return velk_param_slots[index].prefix;
}

}  // extern "C"

// ---- List interface --------------------------------------------------------

int velk_func_params_append(velk_func_params* list, const char* value, const char* name,
                            int32_t max) {
  auto* entry = static_cast<velk_func_param*>(velk_param_alloc(sizeof(velk_func_param)));
  if (entry == nullptr) {
    list->error = 1;
    return -1;
  }
  std::memset(entry, 0, sizeof *entry);
  if (value == nullptr) value = "";
  // A negative limit is outside the contract; it keeps nothing.
  const int32_t limit = max < 0 ? 0 : (max > VELK_PARAM_VALUE_MAX ? VELK_PARAM_VALUE_MAX : max);
  const size_t n = strnlen(value, size_t(limit));
  entry->value = static_cast<char*>(velk_param_alloc(n + 1));
  if (entry->value == nullptr) {
    std::free(entry);
    list->error = 1;
    return -1;
  }
  std::memcpy(entry->value, value, n);
  entry->value[n] = '\0';
  entry->limit = limit;
  if (name != nullptr) {
    const size_t name_len = std::strlen(name);
    entry->name = static_cast<char*>(velk_param_alloc(name_len + 1));
    if (entry->name == nullptr) {
      std::free(entry->value);
      std::free(entry);
      list->error = 1;
      return -1;
    }
    std::memcpy(entry->name, name, name_len + 1);
  }
  if (list->head == nullptr) {
    entry->position = 1;
    list->head = entry;
    list->count = 1;
  } else {
    entry->position = list->tail->position + 1;
    list->tail->next = entry;
    ++list->count;
  }
  list->tail = entry;
  return 0;
}

extern "C" {

VELK_API int velk_add_func_param_value_add(velk_func_params* list, const char* value,
                                           const char* name, int32_t max) {
  return velk_func_params_append(list, value, name, max);
}

VELK_API int velk_add_func_param_value(velk_func_params* list, const char* value, int32_t unused,
                                       int32_t max) {
  (void)unused;
  return velk_func_params_append(list, value, nullptr, max);
}

VELK_API int velk_add_func_param(velk_func_params* list, const char* value, int32_t max) {
  return velk_func_params_append(list, value, nullptr, max);
}

VELK_API void velk_free_func_params(velk_func_params* list) {
  if (list->head == nullptr) return;
  velk_func_param* e = list->head;
  while (e != nullptr) {
    velk_func_param* next = e->next;
    std::free(e->value);
    std::free(e->name);
    std::free(e);
    e = next;
  }
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
}

VELK_API int velk_get_params_flags(const char* code) {
  return int(static_cast<signed char>(code[2])) - '0';
}

// ---- Debug log -------------------------------------------------------------

// One line, assembled from pieces: the time-stamped head (mode 2), each
// value followed by a comma (mode 0), then the line end (mode 3, empty
// text).
VELK_API void velk_print_params(const velk_func_params* list, const char* func_name,
                                const char* log_base) {
  if (list == nullptr || log_base == nullptr) return;
  velk_write_debug_log(log_base, 2, "FUNC PARAMS %s:", func_name ? func_name : "");
  for (const velk_func_param* e = list->head; e != nullptr; e = e->next)
    velk_write_debug_log(log_base, 0, "%s,", e->value);
  velk_write_debug_log(log_base, 3, "%s", "");
}

VELK_API void velk_print_params_new(const char* func_name, const char* log_base) {
  if (velk_param_count == 0 || log_base == nullptr) return;
  velk_write_debug_log(log_base, 2, "FUNC PARAMS %s:", func_name ? func_name : "");
  for (int32_t i = 0; i < velk_param_count && i < VELK_PARAM_SLOT_COUNT; ++i)
    velk_write_debug_log(log_base, 0, "%s,", velk_param_slots[i].value);
  velk_write_debug_log(log_base, 3, "%s", "");
}

}  // extern "C"
