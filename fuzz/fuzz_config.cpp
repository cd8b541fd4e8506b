// libFuzzer harness for the internal configuration reader,
// velk_read_internal_config, and for the checked environment reading that
// the host applies to what it finds there (velk_getenv).
//
// The input is the file itself. It is written to one memory file (memfd) of the
// process (rewritten for every input) and read; then every stored pair is
// checked against what the reader promises:
//   - keys and values hold no line end and no surrounding white space, and
//     a key holds no '=';
//   - velk_get_config_key finds every key with the same value text;
// a few fixed keys are looked up, and each value is put into the process
// environment (through one buffer handed to putenv once, so that nothing
// accumulates) and read back with velk_getenv, with the key as the default,
// against the rule for which characters pass. The configuration is released
// after every input.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context/config.h"
#include "fuzz/fuzz_support.h"
#include "include/velk_engine.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_config: %s\n", what);
  std::abort();
}

// The environment variable the values are tried in. The buffer stays in the
// environment for the whole process (putenv keeps the pointer), so changing
// its text changes the variable without any allocation.
constexpr char env_name[] = "VELK_FUZZ_CONFIG_VALUE";
constexpr size_t env_name_len = sizeof env_name - 1;
char env_entry[env_name_len + 1 + velk_config_line_max + 1];

bool is_trimmed(const char* s) {
  const size_t n = std::strlen(s);
  if (n == 0) return true;
  return std::isspace(static_cast<unsigned char>(s[0])) == 0 &&
         std::isspace(static_cast<unsigned char>(s[n - 1])) == 0;
}

bool env_acceptable(const char* v) {
  if (v[0] == '\0') return false;
  for (const char* p = v; *p != '\0'; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p)) == 0 && *p != '-' && *p != '_') return false;
  return true;
}

void check_getenv(const char* key, const char* value) {
  const size_t n = std::strlen(value);
  if (n > velk_config_line_max) fail("value longer than a line piece");
  std::memcpy(env_entry + env_name_len + 1, value, n + 1);
  char* got = velk_getenv(env_name, key);
  const char* want = env_acceptable(value) ? value : (key[0] != '\0' ? key : nullptr);
  if ((got == nullptr) != (want == nullptr) || (got != nullptr && std::strcmp(got, want) != 0))
    fail("velk_getenv does not follow its character rule");
  std::free(got);
}

const char* const probe_keys[] = {"", "key", "debug", "log_path", "malware_dir", "=", " key "};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::memcpy(env_entry, env_name, env_name_len);
  env_entry[env_name_len] = '=';
  if (putenv(env_entry) != 0) fail("putenv");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velk_fuzz::MemFile file("internal.conf");
  if (!file.put(data, size)) return 0;

  velk_read_internal_config(file.path);

  map_iter it = map_iter_();
  int tried_env = 0;
  while (const char* key = map_next_(&velk_internal_config, &it)) {
    const char* value = static_cast<const char*>(map_value_(&it));
    if (value == nullptr) fail("key without a value");
    if (std::strchr(key, '=') != nullptr) fail("key holds '='");
    if (std::strchr(key, '\n') != nullptr || std::strchr(value, '\n') != nullptr) fail("line end kept");
    if (!is_trimmed(key) || !is_trimmed(value)) fail("white space kept around a key or value");
    const char* found = velk_get_config_key(key);
    if (found == nullptr || std::strcmp(found, value) != 0) fail("velk_get_config_key misses a stored key");
    // Environment reading scans the value once; a few per input suffice.
    if (tried_env++ < 8) check_getenv(key, value);
  }
  for (const char* key : probe_keys) (void)velk_get_config_key(key);

  velk_free_internal_config();
  if (velk_get_config_key("key") != nullptr || velk_internal_config.node_count != 0)
    fail("configuration not empty after release");
  return 0;
}
