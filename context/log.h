// Debug log and the per-thread RCE-logger mode.
//
// The interface lies in include/velk/log.h. The writer keeps no state: every
// call builds "<base>.<pid>", opens it for appending, writes one piece and
// closes it, so lines of one process appear in call order and nothing stays
// open in the host.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <sys/time.h>

#include "include/velk/log.h"

// Longest log file name and longest entry text, in characters.
inline constexpr int velk_log_name_chars = 4095;
inline constexpr int velk_log_text_chars = 15999;

// The calling thread's RCE-logger mode: "on" means exactly 1. Raised by the
// parameter check and by the host, cleared by the host at request start, read
// by every check through the internal verdict.
extern constinit thread_local int32_t velk_rce_logger_mode;

// velk_write_debug_log with a va_list and a given time stamp instead of the
// wall clock (NULL: now). Always returns 0.
int velk_vwrite_debug_log_at(const char* base, int mode, const struct timeval* stamp,
                             const char* format, va_list ap);
