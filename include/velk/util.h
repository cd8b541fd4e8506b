/* velk/util.h - part of the engine interface; include <velk_engine.h>.
 *
 * Path, string and number utilities shared by the engine and the host.
 * Every path buffer is VELK_PATH_MAX (4096) bytes: at most 4095 characters
 * and the terminator. None of these functions prints. */
#ifndef VELK_UTIL_H
#define VELK_UTIL_H

#include "export.h"

VELK_EXTERN_C_BEGIN

/* Normalises path textually into out (VELK_PATH_MAX bytes): runs of slashes
 * become one, "/./" is dropped, "/../" removes the last component written
 * (never going above the root), a trailing slash is dropped unless it is the
 * whole result. Nothing touches the file system.
 * Returns out, or NULL when path or out is NULL or when the result would need
 * more than 4095 characters at any point while it is built; out then holds the
 * empty text (a cut path would name another file, so none is produced). */
VELK_API char* velk_resolve_path(const char* path, char* out);

/* Resolves path against the directory base, textually: an absolute path is
 * normalised on its own (when that fails, it is copied as given); a relative
 * one is appended to the normalised base with one slash between them (the
 * joined text is kept within 4095 characters) and the whole is normalised.
 * At most size-1 characters are copied into out, which is terminated.
 * Returns out, or NULL when the base or the joined text cannot be normalised
 * or size is 0; out then holds the empty text when size > 0. */
VELK_API char* velk_realpath_local(const char* path, const char* base, char* out, size_t size);

/* Builds the path as velk_realpath_local does, then asks the system for its
 * canonical form (links followed, the file must exist).
 * Returns 0 with the canonical path in out; 1 when it could not be found, out
 * then holding the normalised path (the callers' fallback), or the empty text
 * when even that could not be built. */
VELK_API int velk_translate_to_real_path(const char* path, const char* base, char* out, size_t size);

/* Returns a new text (release with free) holding text without its leading and
 * trailing white space (isspace of the current locale), or NULL when memory
 * runs out or text is NULL. */
VELK_API char* velk_my_strtrim(const char* text);

/* Writes value in the given base (2 to 36, digits 0-9 then a-z) and a
 * terminator into buffer; returns the number of digits. A value of 0 or less
 * is written as "0" (result 1). A base outside 2..36 writes the empty text
 * and returns 0. The buffer must hold the digits and the terminator
 * (33 bytes for velk_itoa, 65 for the 64-bit forms cover every base). */
VELK_API int velk_itoa(int32_t value, char* buffer, int32_t base);
VELK_API int velk_ltoa(int64_t value, char* buffer, int64_t base);
VELK_API int velk_lltoa(int64_t value, char* buffer, int64_t base);

/* Bounded append: buffer has end usable bytes of which *room are still free;
 * the next byte goes to buffer[end - *room]. Copies min(length, *room) bytes
 * of text, lowers *room by that count and, while *room stays above 0, writes
 * a terminator after them (not counted against *room). Start with a zeroed
 * buffer and *room == end. Nothing is written when *room > end. */
VELK_API void velk_strnadd(char* buffer, const char* text, size_t length, size_t end, uint64_t* room);

/* 1 when text begins with the whole of prefix (the empty prefix always
 * matches), 0 when not, -1 when either argument is NULL. */
VELK_API int velk_has_prefix(const char* text, const char* prefix);

/* 1 when address lies in mapped memory, else 0 (the first page always gives
 * 0). Cheap rather than exact: every page between the lowest and the highest
 * page ever found mapped counts as mapped. */
VELK_API int velk_is_valid_ptr(const void* address);

VELK_EXTERN_C_END

#endif
