// Debug log writer and the RCE-logger mode.

#include "context/log.h"

#include <unistd.h>

#include <cstdio>

#include "util/file.h"

// Appends printf-style entries to a per-process file, the variadic entry point handing its va_list
// to the writer with a null stamp, and keeps a separate per-thread flag that the writer does not
// consult.
constinit thread_local int32_t velk_rce_logger_mode = 0;

int velk_vwrite_debug_log_at(const char* base, int mode, const struct timeval* stamp,
                             const char* format, va_list ap) {
  if (base == nullptr || format == nullptr) return 0;
  char name[velk_log_name_chars + 1];
  std::snprintf(name, sizeof name, "%s.%d", base, static_cast<int>(getpid()));
  // "e": the descriptor must not leak into programs the host starts.
  const velk::unique_file file{std::fopen(name, "ae")};
  std::FILE* f = file.get();
  // When the file cannot be opened the entry is dropped, and the caller gets the same 0 as on
  // success.
  if (f == nullptr) return 0;

  struct timeval now;
  if (stamp == nullptr) {
    gettimeofday(&now, nullptr);
    stamp = &now;
  }
  const long long sec = static_cast<long long>(stamp->tv_sec);
  // Whole milliseconds, truncated: 250999 microseconds give 250.
  const long long msec = static_cast<long long>(stamp->tv_usec) / 1000;

  char text[velk_log_text_chars + 1];
  // Longer text is cut at 15999 characters and stays terminated.
  std::vsnprintf(text, sizeof text, format, ap);

  // Modes 0 and 2 add no line end, so later calls can extend the line; 1 and any unlisted value
  // close it.
  switch (mode) {
    case 0: std::fprintf(f, "%s%s", text, ""); break;
    case 1: std::fprintf(f, "[%lld.%lld] %s\n", sec, msec, text); break;
    case 2: std::fprintf(f, "[%lld.%lld] %s", sec, msec, text); break;
    default: std::fprintf(f, "%s\n", text); break;
  }
  return 0;
}

extern "C" {

VELK_API int velk_write_debug_log(const char* base, int mode, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  velk_vwrite_debug_log_at(base, mode, nullptr, format, ap);
  va_end(ap);
  return 0;
}

VELK_API void velk_set_logger_rce(void) { velk_rce_logger_mode = 1; }
VELK_API void velk_reset_logger_rce(void) { velk_rce_logger_mode = 0; }
VELK_API int velk_is_rce_logger_log_mode(void) { return velk_rce_logger_mode == 1 ? 1 : 0; }

}  // extern "C"
