// Writers of the configuration and exclude-list files (see config_writer.h).

#include "rulewriter/config_writer.h"

#include <pcre.h>

#include <stdexcept>

#include "rulewriter/whitelist_writer.h"

namespace velk::rw {

void write_config_file(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) {
    text += l;
    text += '\n';
  }
  write_bytes_file(path, text);
}

// PCRE reads the pattern only up to its first NUL. The size query passes no study data, so the
// result covers just the compiled block.
std::string compiled_pattern_bytes(const std::string& pattern, int options) {
  const char* err = nullptr;
  int err_off = 0;
  pcre* re = pcre_compile(pattern.c_str(), options, &err, &err_off, nullptr);
  if (re == nullptr) throw std::invalid_argument("pattern does not compile: " + std::string(err ? err : "?"));
  size_t size = 0;
  const int rc = pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  std::string bytes;
  // The bytes are copied while the block still exists. A failed size query is reported only after
  // pcre_free, so that throw does not leak the pattern; if this assignment itself throws,
  // pcre_free is not reached.
  if (rc == 0) bytes.assign(reinterpret_cast<const char*>(re), size);
  pcre_free(re);
  if (rc != 0) throw std::invalid_argument("pattern size unavailable");
  return bytes;
}

void write_exclude_list_file(const std::string& path, const std::string& pattern) {
  write_bytes_file(path, compiled_pattern_bytes(pattern));
}

}  // namespace velk::rw
