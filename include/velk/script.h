/* velk/script.h - part of the engine interface; include <velk_engine.h>.
 *
 * The current script, the internal configuration, checked environment
 * reading, the exclude-list pattern file, a few switches and the path of the
 * rule database in use. All of it is process-wide state used by the thread
 * that runs the request; nothing here prints or reports an error. */
#ifndef VELK_SCRIPT_H
#define VELK_SCRIPT_H

#include "export.h"
#include "containers.h"

VELK_EXTERN_C_BEGIN

/* ---- Current script ------------------------------------------------------ */

/* The normalised name of the script being run, at most 4095 characters;
 * empty when none is set. */
VELK_API extern char velk_cur_php_fname[VELK_PATH_MAX];
/* Its length in characters. */
VELK_API extern size_t velk_cur_php_fname_len;
/* The pointer last passed to velk_set_cur_php_fname, as given; NULL when
 * cleared. The per-script rule cache takes its value as the identity of the
 * current script. */
VELK_API extern const char *velk_cur_php_fname_raw;

/* Making a name the current script, with the choice of its white-list
 * entry, is velk_set_cur_php_fname (velk/whitelist.h). */

/* Clears the name, its length and the raw pointer; the white-list entry is
 * left as it is. */
VELK_API void velk_free_cur_php_fname(void);

/* The normalised name (the empty text when none is set). */
VELK_API const char *velk_get_cur_php_fname(void);

/* Normalises a name as the interpreter reports it, in place: the name ends
 * at its first ':', and a tail of digits, spaces and parentheses that starts
 * with '(' is dropped as well, so "/var/www/a.php(12) : eval()'d code"
 * becomes "/var/www/a.php". */
VELK_API void velk_extract_correct_php_script_name(char *name);

/* ---- Internal configuration ------------------------------------------------
 *
 * A text file of key=value lines. Lines longer than 29999 characters are read
 * as several lines of at most 29999 characters; empty lines and lines without
 * '=' are ignored (there is no comment syntax); key and value are trimmed of
 * white space; a later line replaces an earlier value of the same key. A line
 * holding a NUL byte ends there. */

/* Replaces the configuration with the file's content; an unreadable file
 * leaves it empty. */
VELK_API void velk_read_internal_config(const char *path);
/* The value stored for key (valid until the configuration is read again or
 * released), or NULL. */
VELK_API const char *velk_get_config_key(const char *key);
/* Releases the configuration; it is empty afterwards. */
VELK_API void velk_free_internal_config(void);

/* A new copy (release with free) of the environment variable name when it is
 * set, not empty and made only of letters, digits (isalnum of the current
 * locale), '-' and '_'; otherwise a new copy of def when def is neither NULL
 * nor empty; otherwise NULL. NULL also for a NULL or empty name (def is then
 * not used) and when memory runs out. */
VELK_API char *velk_getenv(const char *name, const char *def);

/* ---- Switches -------------------------------------------------------------- */

/* The test environment always reads as off: velk_check_test_enabled sets the
 * flag to 0, and nothing sets it to any other value. */
VELK_API void velk_check_test_enabled(void);
VELK_API int32_t velk_is_test_env_enabled(void);

/* The exclusion check runs only while this switch is non-zero (1 at start). */
VELK_API void velk_set_exclude_list_opt(int32_t on);

/* ---- Exclude list ------------------------------------------------------------
 *
 * The file "pd-combined-compiled" in the options directory: one compiled PCRE
 * pattern in the library's saved form, in this machine's byte order. */

/* Takes the file again when its modification time (to the nanosecond) is
 * later than the one last taken; otherwise, or when it is missing or empty,
 * the current image stays. The time is recorded before the file is read, so
 * a failed load (which leaves no image) is retried only once the file
 * changes. An image whose size does not cover the compiled pattern it holds
 * is refused like a failed read. text is accepted and not used. */
VELK_API void velk_load_exclude_list(const char *text);
/* Releases the image; the recorded time is kept. */
VELK_API void velk_free_exclude_list(void);

/* ---- Path facts --------------------------------------------------------------
 *
 * The target and exclude checks compare the canonical form of a path
 * argument; each normalised path is asked of the system at most once per
 * request (the answers are dropped at every request start). */

/* Tells the engine the canonical path of path for the rest of the request,
 * as the host's own resolution found it (PHP's realpath cache), so that the
 * checks ask the system nothing about it. Taken only for an absolute path
 * without ".", ".." or empty components (its canonical form then depends on
 * links alone) and an absolute real path, each under 4096 characters; an
 * answer already known for the request is kept. Returns 1 when the path's
 * answer is known afterwards, 0 otherwise. */
VELK_API int32_t velk_note_real_path(const char *path, const char *real);

/* ---- Rule database path ---------------------------------------------------- */

/* The path of the rule database file in use, written by the loaders; empty
 * until a database is loaded. */
VELK_API const char *velk_get_current_db_path(void);

VELK_EXTERN_C_END

#endif
