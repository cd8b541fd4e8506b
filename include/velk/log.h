/* velk/log.h - part of the engine interface; include <velk_engine.h>.
 *
 * The debug log and the per-thread RCE-logger mode. */
#ifndef VELK_LOG_H
#define VELK_LOG_H

#include "export.h"

VELK_EXTERN_C_BEGIN

/* Appends one piece of text to the file named "<base>.<pid>" (cut to 4095
 * characters), created when missing. The text is format and its arguments in
 * printf style, cut to 15999 characters. By mode:
 *   0      the text alone;
 *   1      "[<seconds>.<milliseconds>] <text>\n";
 *   2      "[<seconds>.<milliseconds>] <text>" (a line opened, see below);
 *   other  the text and "\n".
 * The time stamp is the wall clock; the milliseconds are written without
 * leading zeros (7 ms after a second appears as ".7"). A line can be built
 * from a mode-2 call, mode-0 calls and a final mode-3 call with "".
 * The file is opened and closed on every call. A file that cannot be opened
 * makes the call a no-op. Always returns 0. */
VELK_API int velk_write_debug_log(const char* base, int mode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* The RCE-logger mode of the calling thread (0 when a thread starts). While
 * it is on, every check reports a match as an internal result. */
VELK_API void velk_set_logger_rce(void);   /* turns it on (1) */
VELK_API void velk_reset_logger_rce(void); /* turns it off (0) */
VELK_API int velk_is_rce_logger_log_mode(void); /* 1 when exactly on, else 0 */

VELK_EXTERN_C_END

#endif
