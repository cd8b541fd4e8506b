// Server variables of the request.

#include "context/env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/params.h"
#include "util/file.h"

velk_func_params velk_global_server = {};

namespace {

// ---- Name filter -----------------------------------------------------------
//
// Every environment entry of every request passes through the filter, so it
// is a perfect hash over the name's length and two of its characters,
// confirmed by one full comparison: no allocation, no loop over the set.

constexpr const char* kNames[] = {
    "DOCUMENT_ROOT",       "HTTP_HOST",           "HTTP_JENKINS_JOB", "HTTP_REPEATER_HASH",
    "HTTP_TEST_SUITE",     "PHPE_DOCUMENT_ROOT",  "SERVER_PORT",      "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_SCHEME", "PHPE_REQUEST_URI",    "PHPE_SCRIPT_URI",  "PHPE_SERVER_NAME",
    "QUERY_STRING",        "REMOTE_ADDR",         "REQUEST_METHOD",   "REQUEST_SCHEME",
    "REQUEST_URI",         "SCRIPT_FILENAME",     "SCRIPT_NAME",      "SCRIPT_URI",
    "SERVER_NAME",
};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];
static_assert(kNameCount == 21);

// Names outside these lengths cannot be in the set. The longest name has 19
// characters; 20 is accepted by the length test and then fails the compare.
constexpr size_t kMinName = 9;
constexpr size_t kMaxName = 20;

constexpr size_t cstr_len(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

constexpr unsigned kHashSize = 64;

// Defined for 9 <= len: reads name[4] and name[len - 1] only.
constexpr unsigned name_hash(const char* name, size_t len) {
  return (unsigned(len) * 2u + static_cast<unsigned char>(name[4]) +
          static_cast<unsigned char>(name[len - 1])) &
         (kHashSize - 1);
}

struct HashTable {
  signed char slot[kHashSize];  // index into kNames, or -1
  size_t len[kNameCount];
  bool perfect;
};

constexpr HashTable build_table() {
  HashTable t{};
  t.perfect = true;
  for (unsigned i = 0; i < kHashSize; ++i) t.slot[i] = -1;
  for (int i = 0; i < kNameCount; ++i) {
    const size_t len = cstr_len(kNames[i]);
    t.len[i] = len;
    if (len < kMinName || len > kMaxName) t.perfect = false;
    const unsigned h = name_hash(kNames[i], len);
    if (t.slot[h] != -1) t.perfect = false;
    t.slot[h] = static_cast<signed char>(i);
  }
  return t;
}

constexpr HashTable kTable = build_table();
static_assert(kTable.perfect, "the server-variable name hash must be collision-free");

const char* filter_lookup(const char* name, size_t len) {
  if (len < kMinName || len > kMaxName) return nullptr;
  const int i = kTable.slot[name_hash(name, len)];
  if (i < 0 || kTable.len[i] != len || std::memcmp(kNames[i], name, len) != 0) return nullptr;
  return kNames[i];
}

// An entry of len characters belongs when its name, the text before its
// first '=' (the whole entry without one), is in the set. Names longer than
// kMaxName are rejected by the filter anyway, so the scan stops one character
// past that bound and entries of any size cost the same. A NUL byte inside
// the name makes it a name no set entry equals; the scan stops there, so a
// length that runs past the text's terminator is never followed.
bool entry_belongs(const char* entry, size_t len) {
  const size_t bound = len < kMaxName + 1 ? len : kMaxName + 1;
  size_t n = 0;
  while (n < bound && entry[n] != '=') {
    if (entry[n] == '\0') return false;
    ++n;
  }
  return filter_lookup(entry, n) != nullptr;
}

// ---- Collection ------------------------------------------------------------

void collect_from_environ(char** env) {
  for (char** e = env; *e != nullptr; ++e) {
    // Only the first kMaxName + 1 characters can decide, so the entry is not
    // measured further. The append cuts at 1024 characters and at the
    // terminator: max 1024 stores the same as the entry's full length would.
    if (entry_belongs(*e, strnlen(*e, kMaxName + 1)))
      velk_func_params_append(&velk_global_server, *e, nullptr, VELK_PARAM_VALUE_MAX);
  }
}

// The whole of /proc/self/environ in a new heap block (its length in
// *used), or null. The file's size is not known in advance (it reads as 0
// in stat), so the buffer doubles for as long as reads fill it.
char* read_proc_environ(size_t* used) {
  const velk::unique_file file{std::fopen("/proc/self/environ", "rb")};
  if (file.get() == nullptr) return nullptr;
  size_t cap = 4096;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (buf == nullptr) return nullptr;
  *used = 0;
  for (;;) {
    const size_t want = cap - *used;
    const size_t got = std::fread(buf + *used, 1, want, file.get());
    *used += got;
    if (got < want) return buf;
    char* grown = static_cast<char*>(std::realloc(buf, cap * 2));
    if (grown == nullptr) {
      std::free(buf);
      return nullptr;
    }
    buf = grown;
    cap *= 2;
  }
}

// The environment the process was started with, for when the live list was
// cleared.
void collect_from_proc() {
  size_t used = 0;
  const velk::unique_heap<char> data{read_proc_environ(&used)};
  const char* buf = data.get();
  if (buf == nullptr) return;
  // NUL-separated entries; the last one may lack its terminator if the
  // data ends inside it, so every entry is bounded by the end of the data.
  const char* p = buf;
  const char* const end = buf + used;
  while (p < end) {
    const void* nul = std::memchr(p, '\0', size_t(end - p));
    const size_t len = nul ? size_t(static_cast<const char*>(nul) - p) : size_t(end - p);
    if (entry_belongs(p, len)) {
      const int32_t max = len > VELK_PARAM_VALUE_MAX ? VELK_PARAM_VALUE_MAX : int32_t(len);
      velk_func_params_append(&velk_global_server, p, nullptr, max);
    }
    if (nul == nullptr) break;
    p += len + 1;
  }
}

}  // namespace

extern "C" {

VELK_API const char* velk_env_filter_check(const char* name, size_t length) {
  return filter_lookup(name, length);
}

VELK_API int velk_need_save_env_variable(const char* entry, size_t length) {
  return entry_belongs(entry, length) ? 1 : 0;
}

VELK_API void velk_init_global_server(void) {
  velk_free_func_params(&velk_global_server);
  if (environ != nullptr)
    collect_from_environ(environ);
  else
    collect_from_proc();
}

VELK_API void velk_init_global_server_no_env(void) { velk_free_func_params(&velk_global_server); }

VELK_API void velk_add_value_to_global_server(const char* text, int32_t max) {
  velk_func_params_append(&velk_global_server, text, nullptr, max);
}

VELK_API void velk_clean_global_server(void) { velk_free_func_params(&velk_global_server); }

VELK_API velk_func_params* velk_get_global_server(void) { return &velk_global_server; }

VELK_API uint8_t velk_env_gencrc(const char* text) {
  unsigned crc = 0xFF;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    crc ^= *p;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? ((crc << 1) ^ 0x31) & 0xFF : (crc << 1) & 0xFF;
  }
  return uint8_t(crc);
}

}  // extern "C"
