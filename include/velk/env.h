/* velk/env.h - part of the engine interface; include <velk_engine.h>.
 *
 * The server variables of the request: a fixed set of 21 environment names
 * (host, port, client address, script, method, URI, query string, document
 * root and a few set by test harnesses) collected from the process
 * environment into one list of the velk_func_params type, plus the 8-bit
 * checksum the host uses on environment texts. */
#ifndef VELK_ENV_H
#define VELK_ENV_H

#include "export.h"
#include "params.h"

VELK_EXTERN_C_BEGIN

/* The set's own copy of the name made of exactly the first length
 * characters of name (no terminator needed), or NULL when that is not one of
 * the 21 names. Exact and case-sensitive. */
VELK_API const char *velk_env_filter_check(const char *name, size_t length);
/* 1 when the environment entry (name=value, or a bare name) of length
 * characters belongs in the server-variable list, else 0. The name is the
 * text before the first '=' within length characters, or all of them; a NUL
 * inside the name gives 0 (no name of the set holds one), and nothing past it
 * is read. */
VELK_API int velk_need_save_env_variable(const char *entry, size_t length);

/* Empty the list, then append every entry of the process environment that
 * belongs, in order, each cut at 1024 characters. When the environment list
 * itself is NULL (cleared), the environment the process started with is
 * read from /proc/self/environ instead. */
VELK_API void velk_init_global_server(void);
/* Empty the list; the host then appends its own entries. */
VELK_API void velk_init_global_server_no_env(void);
/* Append text (NULL reads as "") cut at min(max, 1024) characters; no filter. */
VELK_API void velk_add_value_to_global_server(const char *text, int32_t max);
/* Empty the list (its error flag stays). */
VELK_API void velk_clean_global_server(void);
/* The server-variable list; valid for the process's life. */
VELK_API velk_func_params *velk_get_global_server(void);

/* CRC-8 of text up to its terminator (polynomial 0x31, initial 0xFF, most
 * significant bit first, no reflection, no final XOR): "" gives 0xFF,
 * "123456789" gives 0xF7. */
VELK_API uint8_t velk_env_gencrc(const char *text);

VELK_EXTERN_C_END

#endif
