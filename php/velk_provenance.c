/* velk_provenance.c - the files a request wrote, recorded for later requests
 * (the provenance store, include/velk/provenance.h; the seams of
 * velk_seams.h).
 *
 * Recording. After a hooked call that writes a file ran (file_put_contents,
 * fwrite, fputs, error_log to a file, move_uploaded_file, rename, copy: the
 * rule set's dictionary must name them to have them hooked), the file is
 * recorded (by device and inode, with its modification time and size) when
 *   - its content came from the request: a request input changes the PHP
 *     code of what was written (it opens PHP, or adds tokens to the code
 *     around it, as the engine's request conditions judge it; a value that
 *     stays inside a string literal does not); or any input occurs in it,
 *     when the file is one PHP reads as configuration (.user.ini, .htaccess,
 *     php.ini) or the write went through a php://filter (which hides the
 *     content it stores); or the source of a copy was php://input;
 *   - it is an uploaded file, stored by move_uploaded_file, rename or copy,
 *     or still in its temporary file (recorded at request start);
 *   - it was copied from a recorded file (the record is carried over; a
 *     rename keeps the inode, so the record holds by itself);
 *   - it is already recorded and was appended to (an application's log line
 *     after a dropped shell does not clean it).
 * A name from the request alone records nothing: a template cache named
 * after the page a request asked for holds the application's own code. It
 * is noted (VELK_PROV_WHY_NAME) when the file is recorded for another reason.
 *
 * Facts. At request start the entry script, the auto_prepend_file and
 * auto_append_file in force and every .user.ini PHP read for the script are
 * looked up: one that a request wrote makes the request's fact; an include
 * or require of such a file makes the call's fact. The rules decide what the
 * facts mean. Running such a file is including it: the entry script and
 * the prepended and appended files a request wrote are also checked as an
 * include of them, with the call's fact, at request start. When a request-start verdict refuses a request whose entry
 * script (or prepended file) a request wrote, that file is not run at all.
 *
 * Only a SAPI that serves requests keeps provenance (not the command line).
 * The store is opened lazily, in the worker, at first use (an FPM master
 * forks its workers after module start, and an LMDB environment must not
 * cross a fork). When it cannot be opened or fails, one log line says so,
 * the request goes on without provenance facts, and the store is tried
 * again a minute later. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <php.h>
#include <SAPI.h>
#include <zend_interfaces.h>
#include <main/php_streams.h>
#include <main/php_globals.h>
#include <ext/standard/file.h>
#include <zend_ini.h>

#include <velk_engine.h>
#include <velk/provenance.h>

#include "velk_seams.h"
#include "velk_settings.h"
#include "velk_hooks.h"
#include "velk_log.h"

/* Seconds before a store that could not be opened is tried again. */
#define VELK_PROV_RETRY_SECONDS 60

/* What a request's start found (velk_status, and what a refusal stops). */
#define VELK_PROV_HIT_SCRIPT 1u
#define VELK_PROV_HIT_PREPEND 2u
#define VELK_PROV_HIT_APPEND 4u
#define VELK_PROV_HIT_USER_INI 8u

/* ---- The store ----------------------------------------------------------- */

static velk_prov_store *velk_prov = NULL;
static time_t velk_prov_retry_at = 0;
static bool velk_prov_down_logged = false;
static uint32_t velk_prov_hits = 0;
/* Includes of files a request wrote, in this request (velk_status). */
static uint64_t velk_prov_include_hits = 0;
/* Whether this process keeps provenance (set at module start). */
static bool velk_prov_active = false;

static void velk_prov_down(const char *what, int32_t rc) {
  if (velk_prov != NULL) velk_prov_close(velk_prov);
  velk_prov = NULL;
  velk_prov_retry_at = time(NULL) + VELK_PROV_RETRY_SECONDS;
  if (velk_prov_down_logged) return;
  velk_prov_down_logged = true;
  char msg[VELK_PATH_MAX + 200];
  snprintf(msg, sizeof msg,
           "provenance store %s/%s %s (%s): files written by requests are not "
           "recognised until it works",
           VELK_G(provenance_dir), VELK_PROV_FILE_NAME, what, velk_prov_strerror(rc));
  velk_log_notice_event("provenance_unavailable", msg, NULL);
}

/* Whether this process serves requests. The command line serves none:
 * nothing it writes came from a request, and what it runs is what its
 * operator named, so it neither records nor looks up (nor logs a missing
 * store on every run of a cron job). */
static bool velk_prov_serves_requests(void) {
  return sapi_module.name == NULL ||
         (strcmp(sapi_module.name, "cli") != 0 && strcmp(sapi_module.name, "phpdbg") != 0);
}

void velk_provenance_startup(void) {
  const char *dir = VELK_G(provenance_dir);
  velk_prov_active = dir != NULL && *dir != '\0' && velk_prov_serves_requests();
}

static velk_prov_store *velk_prov_store_get(void) {
  if (velk_prov != NULL) return velk_prov;
  const char *dir = VELK_G(provenance_dir);
  if (!velk_prov_active) return NULL;
  if (velk_prov_retry_at != 0 && time(NULL) < velk_prov_retry_at) return NULL;
  int32_t rc = velk_prov_open(&velk_prov, dir, 1, NULL);
  if (rc != VELK_PROV_OK) {
    velk_prov = NULL;
    velk_prov_down("unavailable", rc);
    return NULL;
  }
  if (velk_prov_down_logged)
    velk_log_notice_event("provenance_available", "provenance store available again", NULL);
  velk_prov_down_logged = false;
  velk_prov_retry_at = 0;
  return velk_prov;
}

/* The result of a call on the store, which it returns: a handle inherited
 * through fork (a worker forked from a process that had opened it) is
 * dropped, to be opened again by the caller's retry; a failing store is put
 * aside. */
static int32_t velk_prov_checked(int32_t rc) {
  if (rc == VELK_PROV_ERR_FORKED) {
    velk_prov_close(velk_prov);
    velk_prov = NULL;
    velk_prov_retry_at = 0;
  } else if (rc < 0 && rc != VELK_PROV_ERR_STAT && rc != VELK_PROV_ERR_ARG) {
    velk_prov_down("failed", rc);
  }
  return rc;
}

/* Whether the file at ident is recorded and unchanged; rec (may be NULL)
 * receives the record when it is recorded at all. Returns the lookup's
 * result. */
static int32_t velk_prov_lookup_ident(const velk_prov_ident *id, velk_prov_record *rec) {
  for (int attempt = 0; attempt < 2; attempt++) {
    velk_prov_store *s = velk_prov_store_get();
    if (s == NULL) return VELK_PROV_ERR_MISSING;
    int32_t rc = velk_prov_checked(velk_prov_get(s, id, rec));
    if (rc != VELK_PROV_ERR_FORKED) return rc;
  }
  return VELK_PROV_ERR_FORKED;
}

static bool velk_prov_written(const char *path) {
  velk_prov_ident id;
  if (path == NULL || *path == '\0' || velk_prov_stat(path, &id) != VELK_PROV_OK) return false;
  return velk_prov_lookup_ident(&id, NULL) == VELK_PROV_FOUND;
}

/* ---- What came from the request ----------------------------------------- */

/* The engine holds the request's inputs (velk/inputs.h): whether one of
 * them occurs in s, and with code_only, whether one changes the PHP code of
 * s (a file that opens PHP where the request's bytes stand, or code whose
 * tokens an input adds to or breaks out of). */
static bool velk_prov_from_request(const char *s, size_t n, bool code_only) {
  if (!code_only) return velk_input_from_request(s, (uint64_t)n) != 0;
  return (velk_inputs_test(s, (uint64_t)n, VELK_REQ_ADDS_CODE, "file_put_contents") &
          VELK_REQ_ADDS_CODE) != 0;
}

/* Whether path is a temporary file of this request's uploads. */
static bool velk_prov_is_upload(const char *path, size_t len) {
  return SG(rfc1867_uploaded_files) != NULL &&
         zend_hash_str_exists(SG(rfc1867_uploaded_files), path, len);
}

/* ---- Paths ----------------------------------------------------------------- */

/* The file a write's path names: a plain path or file:// URL, or the
 * resource of a php://filter (*filtered set). Returns NULL for any other
 * wrapper, whose bytes do not land in a local file. */
static const char *velk_prov_target(const char *path, bool *filtered) {
  *filtered = false;
  if (strncasecmp(path, "file://", 7) == 0) return path + 7;
  if (strncasecmp(path, "php://filter/", 13) == 0) {
    const char *r = strstr(path, "/resource=");
    if (r == NULL) return NULL;
    const char *inner = velk_prov_target(r + 10, filtered);
    *filtered = true;
    return inner;
  }
  for (const char *p = path; *p && *p != '/'; p++) {
    if (p[0] == ':' && p[1] == '/' && p[2] == '/') return NULL;
  }
  return path;
}

/* Files PHP itself reads as its configuration: any request input in them
 * counts, code or not. */
static bool velk_prov_is_config(const char *path) {
  const char *base = strrchr(path, '/');
  base = base != NULL ? base + 1 : path;
  const char *ini = PG(user_ini_filename);
  return strcasecmp(base, ".user.ini") == 0 || strcasecmp(base, ".htaccess") == 0 ||
         strcasecmp(base, "php.ini") == 0 || (ini != NULL && *ini && strcmp(base, ini) == 0);
}

/* ---- Recording --------------------------------------------------------------- */

/* The request, for the record: the id its log lines carry (the front
 * server's when it gave one), its method and its URI. */
static void velk_prov_request_text(char *out, size_t size) {
  const char *m = SG(request_info).request_method;
  const char *uri = SG(request_info).request_uri;
  snprintf(out, size, "%s %s %s", velk_log_request_id(), m != NULL ? m : "-",
           uri != NULL ? uri : "-");
}

/* Records the file now at ident (written through path). keep_why keeps
 * the reasons of an earlier record of the same file. */
static void velk_prov_record_ident(const velk_prov_ident *id, const char *path, uint32_t why,
                                   bool keep_why) {
  char request[VELK_PROV_REQUEST_MAX + 1];
  velk_prov_request_text(request, sizeof request);
  char resolved[MAXPATHLEN];
  if (VCWD_REALPATH(path, resolved) == NULL) snprintf(resolved, sizeof resolved, "%s", path);
  /* The file whose code wrote it; before any code runs, the entry script. */
  const char *script =
      zend_is_executing() ? zend_get_executed_filename() : SG(request_info).path_translated;
  velk_prov_record rec = {*id, why, 0, 0, resolved, script != NULL ? script : "", request};
  for (int attempt = 0; attempt < 2; attempt++) {
    velk_prov_store *s = velk_prov_store_get();
    if (s == NULL) return;
    if (velk_prov_checked(velk_prov_put(s, &rec, keep_why)) != VELK_PROV_ERR_FORKED) return;
  }
}

static void velk_prov_record_path(const char *path, uint32_t why, bool keep_why) {
  velk_prov_ident id;
  if (velk_prov_stat(path, &id) != VELK_PROV_OK) return;
  velk_prov_record_ident(&id, path, why, keep_why);
}

/* After n bytes were appended to the file now at id: when its record
 * matched it just before (same file, its recorded size plus n), the record
 * follows the file. */
static void velk_prov_follow_append(const velk_prov_ident *id, const char *path, size_t n) {
  velk_prov_record rec;
  int32_t rc = velk_prov_lookup_ident(id, &rec);
  if (rc != VELK_PROV_CHANGED && rc != VELK_PROV_FOUND) return;
  if (rc == VELK_PROV_CHANGED && rec.ident.size + (int64_t)n != id->size) return;
  velk_prov_record_ident(id, path, rec.why, true);
}

/* Why the content s (n bytes) written to path counts as from the request
 * (0 when it does not). */
static uint32_t velk_prov_content_why(const char *path, bool filtered, const char *s, size_t n) {
  bool any = filtered || velk_prov_is_config(path);
  if (!velk_prov_from_request(s, n, !any)) return 0;
  uint32_t why = VELK_PROV_WHY_CONTENT;
  if (velk_prov_from_request(path, strlen(path), false)) why |= VELK_PROV_WHY_NAME;
  return why;
}

static bool velk_prov_true(const zval *rv) {
  return rv != NULL && Z_TYPE_P(rv) != IS_FALSE && Z_TYPE_P(rv) != IS_NULL &&
         Z_TYPE_P(rv) != IS_UNDEF;
}

/* file_put_contents(path, data, flags) */
static void velk_prov_after_put_contents(zval *args, uint32_t argc) {
  if (argc < 2 || Z_TYPE(args[0]) != IS_STRING) return;
  bool filtered;
  const char *path = velk_prov_target(Z_STRVAL(args[0]), &filtered);
  if (path == NULL) return;
  velk_prov_ident id;
  if (velk_prov_stat(path, &id) != VELK_PROV_OK) return;
  zval *data = &args[1];
  ZVAL_DEREF(data);
  uint32_t why = 0;
  size_t n = 0;
  if (Z_TYPE_P(data) == IS_STRING) {
    n = Z_STRLEN_P(data);
    why = velk_prov_content_why(path, filtered, Z_STRVAL_P(data), n);
  } else if (Z_TYPE_P(data) == IS_ARRAY) {
    zval *item;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(data), item) {
      ZVAL_DEREF(item);
      if (Z_TYPE_P(item) != IS_STRING) continue;
      n += Z_STRLEN_P(item);
      if (why == 0) why = velk_prov_content_why(path, filtered, Z_STRVAL_P(item), Z_STRLEN_P(item));
    }
    ZEND_HASH_FOREACH_END();
  }
  if (why != 0) {
    velk_prov_record_ident(&id, path, why, false);
    return;
  }
  zend_long flags = argc >= 3 && Z_TYPE(args[2]) == IS_LONG ? Z_LVAL(args[2]) : 0;
  if (flags & PHP_FILE_APPEND) velk_prov_follow_append(&id, path, n);
}

/* fwrite(stream, data) / fputs */
static void velk_prov_after_fwrite(zval *args, uint32_t argc, zval *rv) {
  if (argc < 2 || Z_TYPE(args[0]) != IS_RESOURCE || Z_TYPE(args[1]) != IS_STRING) return;
  if (rv == NULL || Z_TYPE_P(rv) != IS_LONG || Z_LVAL_P(rv) <= 0) return;
  php_stream *stream = (php_stream *)zend_fetch_resource2(Z_RES(args[0]), NULL,
                                                          php_file_le_stream(),
                                                          php_file_le_pstream());
  if (stream == NULL || stream->orig_path == NULL || !php_stream_is(stream, PHP_STREAM_IS_STDIO))
    return;
  /* The open file itself, whatever its name has become since. */
  int fd = -1;
  struct stat st;
  if (php_stream_cast(stream, PHP_STREAM_AS_FD_FOR_SELECT, (void **)&fd, 0) != SUCCESS ||
      fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return;
  velk_prov_ident id = {(uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_mtim.tv_sec,
                        (int64_t)st.st_mtim.tv_nsec, (int64_t)st.st_size};
  const char *path = stream->orig_path;
  size_t n = (size_t)Z_LVAL_P(rv);
  if (n > Z_STRLEN(args[1])) n = Z_STRLEN(args[1]);
  uint32_t why = velk_prov_content_why(path, false, Z_STRVAL(args[1]), n);
  if (why != 0) {
    velk_prov_record_ident(&id, path, why, true);
  } else {
    velk_prov_follow_append(&id, path, n);
  }
}

/* move_uploaded_file(from, to), rename(from, to), copy(from, to) */
static void velk_prov_after_move(const char *name, zval *args, uint32_t argc) {
  if (argc < 2 || Z_TYPE(args[0]) != IS_STRING || Z_TYPE(args[1]) != IS_STRING) return;
  bool filtered;
  const char *to = velk_prov_target(Z_STRVAL(args[1]), &filtered);
  if (to == NULL) return;
  const char *from = Z_STRVAL(args[0]);
  uint32_t why = 0;
  if (strcmp(name, "move_uploaded_file") == 0 || velk_prov_is_upload(from, Z_STRLEN(args[0]))) {
    why = VELK_PROV_WHY_UPLOAD;
  } else if (strncasecmp(from, "php://input", 11) == 0) {
    why = VELK_PROV_WHY_CONTENT;
  } else if (strcmp(name, "copy") == 0) {
    /* A copy of a recorded file is recorded too. */
    velk_prov_ident src;
    velk_prov_record rec;
    if (velk_prov_stat(from, &src) == VELK_PROV_OK &&
        velk_prov_lookup_ident(&src, &rec) == VELK_PROV_FOUND)
      why = VELK_PROV_WHY_CARRIED | rec.why;
  }
  if (why == 0) return;
  if (velk_prov_from_request(to, strlen(to), false)) why |= VELK_PROV_WHY_NAME;
  velk_prov_record_path(to, why, false);
}

/* Most members of one archive recorded after it was unpacked; an archive of
 * more still has these, and the rest of it goes unrecorded. */
#define VELK_PROV_ARCHIVE_MEMBERS_MAX 4096

/* ZipArchive::extractTo(destination[, entries]): when the archive is an
 * upload of this request or a file a request wrote, every member it put
 * under destination is recorded, as a stored upload is. */
static void velk_prov_after_extract(zval *args, uint32_t argc) {
  zend_execute_data *ex = EG(current_execute_data);
  if (ex == NULL || Z_TYPE(ex->This) != IS_OBJECT || argc < 1 || Z_TYPE(args[0]) != IS_STRING) return;
  zend_object *zip = Z_OBJ(ex->This);
  zval rv;
  zval *file = zend_read_property(zip->ce, zip, "filename", sizeof "filename" - 1, 1, &rv);
  if (file == NULL || Z_TYPE_P(file) != IS_STRING || Z_STRLEN_P(file) == 0) return;
  uint32_t why = 0;
  if (velk_prov_is_upload(Z_STRVAL_P(file), Z_STRLEN_P(file))) {
    why = VELK_PROV_WHY_UPLOAD;
  } else if (velk_prov_written(Z_STRVAL_P(file))) {
    why = VELK_PROV_WHY_CARRIED;
  }
  if (why == 0) return;
  const char *dest = Z_STRVAL(args[0]);
  size_t dest_len = Z_STRLEN(args[0]);
  char path[MAXPATHLEN];
  /* One member name: its file under destination (a directory entry, ending
   * in '/', is not a file). */
  #define VELK_PROV_MEMBER(name, len)                                                         \
    do {                                                                                     \
      if ((len) > 0 && (name)[(len) - 1] != '/' &&                                          \
          snprintf(path, sizeof path, "%.*s/%.*s", (int)dest_len, dest, (int)(len), (name)) < \
              (int)sizeof path)                                                              \
        velk_prov_record_path(path, why, false);                                             \
    } while (0)
  if (argc >= 2 && Z_TYPE(args[1]) == IS_STRING) {
    VELK_PROV_MEMBER(Z_STRVAL(args[1]), Z_STRLEN(args[1]));
  } else if (argc >= 2 && Z_TYPE(args[1]) == IS_ARRAY) {
    zval *item;
    uint32_t n = 0;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL(args[1]), item) {
      if (Z_TYPE_P(item) == IS_STRING && n++ < VELK_PROV_ARCHIVE_MEMBERS_MAX)
        VELK_PROV_MEMBER(Z_STRVAL_P(item), Z_STRLEN_P(item));
    }
    ZEND_HASH_FOREACH_END();
  } else {
    zval *count = zend_read_property(zip->ce, zip, "numFiles", sizeof "numFiles" - 1, 1, &rv);
    zend_long members = count != NULL && Z_TYPE_P(count) == IS_LONG ? Z_LVAL_P(count) : 0;
    if (members > VELK_PROV_ARCHIVE_MEMBERS_MAX) members = VELK_PROV_ARCHIVE_MEMBERS_MAX;
    for (zend_long i = 0; i < members && EG(exception) == NULL; i++) {
      zval index, name;
      ZVAL_LONG(&index, i);
      ZVAL_UNDEF(&name);
      zend_call_method_with_1_params(zip, zip->ce, NULL, "getnameindex", &name, &index);
      if (Z_TYPE(name) == IS_STRING) VELK_PROV_MEMBER(Z_STRVAL(name), Z_STRLEN(name));
      zval_ptr_dtor(&name);
    }
  }
  #undef VELK_PROV_MEMBER
}

/* error_log(message, 3, destination): the message is appended to the file. */
static void velk_prov_after_error_log(zval *args, uint32_t argc) {
  if (argc < 3 || Z_TYPE(args[0]) != IS_STRING || Z_TYPE(args[1]) != IS_LONG ||
      Z_LVAL(args[1]) != 3 || Z_TYPE(args[2]) != IS_STRING)
    return;
  bool filtered;
  const char *path = velk_prov_target(Z_STRVAL(args[2]), &filtered);
  velk_prov_ident id;
  if (path == NULL || velk_prov_stat(path, &id) != VELK_PROV_OK) return;
  uint32_t why = velk_prov_content_why(path, filtered, Z_STRVAL(args[0]), Z_STRLEN(args[0]));
  if (why != 0) {
    velk_prov_record_ident(&id, path, why, true);
  } else {
    velk_prov_follow_append(&id, path, Z_STRLEN(args[0]));
  }
}

void velk_provenance_after_call(const char *name, zval *args, uint32_t argc, zval *return_value) {
  if (!velk_prov_active || EG(exception) != NULL || !velk_prov_true(return_value)) return;
  switch (name[0]) {
    case 'f':
      if (strcmp(name, "file_put_contents") == 0) {
        velk_prov_after_put_contents(args, argc);
      } else if (strcmp(name, "fwrite") == 0 || strcmp(name, "fputs") == 0) {
        velk_prov_after_fwrite(args, argc, return_value);
      }
      return;
    case 'e':
      if (strcmp(name, "error_log") == 0) velk_prov_after_error_log(args, argc);
      return;
    case 'Z':
      if (strcmp(name, "ZipArchive::extractTo") == 0) velk_prov_after_extract(args, argc);
      return;
    case 'm':
    case 'r':
    case 'c':
      if (strcmp(name, "move_uploaded_file") == 0 || strcmp(name, "rename") == 0 ||
          strcmp(name, "copy") == 0)
        velk_prov_after_move(name, args, argc);
      return;
    default:
      return;
  }
}

/* ---- Facts --------------------------------------------------------------- */

uint32_t velk_provenance_include_facts(zval *arg) {
  ZVAL_DEREF(arg);
  if (!velk_prov_active || Z_TYPE_P(arg) != IS_STRING || Z_STRLEN_P(arg) == 0) return 0;
  /* The file include will open: include_path, the including script's
   * directory, the working directory, symbolic links resolved. */
  zend_string *resolved = zend_resolve_path(Z_STR_P(arg));
  if (resolved == NULL) return 0;
  bool hit = velk_prov_written(ZSTR_VAL(resolved));
  zend_string_release(resolved);
  if (!hit) return 0;
  velk_prov_include_hits++;
  return VELK_FACT_WRITTEN_BY_REQUEST;
}

/* A setting naming a file PHP runs (auto_prepend_file, auto_append_file):
 * whether a request wrote that file. */
static bool velk_prov_setting_written(const char *file) {
  if (file == NULL || *file == '\0') return false;
  zend_string *name = zend_string_init(file, strlen(file), 0);
  zend_string *resolved = zend_resolve_path(name);
  zend_string_release(name);
  if (resolved == NULL) return false;
  bool hit = velk_prov_written(ZSTR_VAL(resolved));
  zend_string_release(resolved);
  return hit;
}

/* The .user.ini files PHP read for the script: one in each directory from
 * the script's up to the document root (or to the root when there is
 * none). */
static bool velk_prov_user_ini_written(const char *script) {
  const char *ini = PG(user_ini_filename);
  if (script == NULL || ini == NULL || *ini == '\0') return false;
  char dir[MAXPATHLEN];
  snprintf(dir, sizeof dir, "%s", script);
  char *doc_root = sapi_getenv("DOCUMENT_ROOT", sizeof "DOCUMENT_ROOT" - 1);
  size_t root_len = doc_root != NULL ? strlen(doc_root) : 0;
  while (root_len > 1 && doc_root[root_len - 1] == '/') root_len--;
  bool hit = false;
  for (int depth = 0; depth < 64 && !hit; depth++) {
    char *slash = strrchr(dir, '/');
    if (slash == NULL) break;
    *slash = '\0';
    char path[MAXPATHLEN];
    if (snprintf(path, sizeof path, "%s/%s", dir, ini) < (int)sizeof path) hit = velk_prov_written(path);
    if (dir[0] == '\0' || (root_len > 0 && strlen(dir) <= root_len)) break;
  }
  if (doc_root != NULL) efree(doc_root);
  return hit;
}

/* The request's uploads, in their temporary files: another request that
 * includes one while this one runs (a temporary file raced into an include)
 * finds it written by a request. The record goes stale with the file. */
static void velk_prov_record_uploads(void) {
  HashTable *uploads = SG(rfc1867_uploaded_files);
  if (uploads == NULL) return;
  zend_string *tmp;
  ZEND_HASH_FOREACH_STR_KEY(uploads, tmp) {
    if (tmp != NULL) velk_prov_record_path(ZSTR_VAL(tmp), VELK_PROV_WHY_UPLOAD, false);
  }
  ZEND_HASH_FOREACH_END();
}

void velk_provenance_request_start(void) {
  velk_prov_hits = 0;
  velk_prov_include_hits = 0;
  if (!velk_prov_active) return;
  velk_prov_record_uploads();
  const char *script = SG(request_info).path_translated;
  if (velk_prov_written(script)) velk_prov_hits |= VELK_PROV_HIT_SCRIPT;
  if (velk_prov_setting_written(PG(auto_prepend_file))) velk_prov_hits |= VELK_PROV_HIT_PREPEND;
  if (velk_prov_setting_written(PG(auto_append_file))) velk_prov_hits |= VELK_PROV_HIT_APPEND;
  if (velk_prov_user_ini_written(script)) velk_prov_hits |= VELK_PROV_HIT_USER_INI;
  if (velk_prov_hits == 0) return;
  velk_set_request_facts(VELK_FACT_SCRIPT_WRITTEN_BY_REQUEST);
  /* Running a file is including it: the include rules judge the entry
   * script and the prepended and appended files a request wrote, in
   * either database form (a request-start rule can test the request's
   * fact instead, in the region-dump form). */
  bool refused = false;
  if (velk_prov_hits & VELK_PROV_HIT_SCRIPT)
    refused = velk_hooks_check_run_file(script, VELK_FACT_WRITTEN_BY_REQUEST);
  if (!refused && (velk_prov_hits & VELK_PROV_HIT_PREPEND))
    refused = velk_hooks_check_run_file(PG(auto_prepend_file), VELK_FACT_WRITTEN_BY_REQUEST);
  if (!refused && (velk_prov_hits & VELK_PROV_HIT_APPEND))
    refused = velk_hooks_check_run_file(PG(auto_append_file), VELK_FACT_WRITTEN_BY_REQUEST);
  if (refused) {
    velk_hooks_refuse_request();
    velk_provenance_request_refused();
  }
}

/* A request-start verdict refused the request: what a request wrote does
 * not run at all. The entry script: php-fpm answers as for a missing
 * script (the status stays the refusal's 403); the prepended and appended
 * files: the settings are emptied for this request. */
static void velk_prov_clear_setting(const char *name) {
  zend_string *key = zend_string_init(name, strlen(name), 0);
  zend_alter_ini_entry_chars(key, "", 0, PHP_INI_SYSTEM, PHP_INI_STAGE_RUNTIME);
  zend_string_release(key);
}

void velk_provenance_request_refused(void) {
  if (velk_prov_hits & (VELK_PROV_HIT_PREPEND | VELK_PROV_HIT_USER_INI))
    velk_prov_clear_setting("auto_prepend_file");
  if (velk_prov_hits & (VELK_PROV_HIT_APPEND | VELK_PROV_HIT_USER_INI))
    velk_prov_clear_setting("auto_append_file");
  /* php-fpm and php-cgi open the primary script after module start, from
   * path_translated (and answer as for a missing script when there is
   * none; the status stays the refusal's 403); the memory is the
   * request's and goes with it. The command line has opened its script
   * before. */
  if ((velk_prov_hits & VELK_PROV_HIT_SCRIPT) && sapi_module.name != NULL &&
      (strcmp(sapi_module.name, "fpm-fcgi") == 0 || strcmp(sapi_module.name, "cgi-fcgi") == 0))
    SG(request_info).path_translated = NULL;
}

void velk_provenance_request_end(void) { velk_prov_hits = 0; }

void velk_provenance_shutdown(void) {
  if (velk_prov != NULL) velk_prov_close(velk_prov);
  velk_prov = NULL;
}

void velk_provenance_status(zval *status) {
  zval p;
  array_init(&p);
  add_assoc_string(&p, "dir", VELK_G(provenance_dir) != NULL ? VELK_G(provenance_dir) : "");
  add_assoc_bool(&p, "open", velk_prov != NULL);
  add_assoc_bool(&p, "script", (velk_prov_hits & VELK_PROV_HIT_SCRIPT) != 0);
  add_assoc_bool(&p, "prepend", (velk_prov_hits & VELK_PROV_HIT_PREPEND) != 0);
  add_assoc_bool(&p, "append", (velk_prov_hits & VELK_PROV_HIT_APPEND) != 0);
  add_assoc_bool(&p, "user_ini", (velk_prov_hits & VELK_PROV_HIT_USER_INI) != 0);
  add_assoc_long(&p, "includes", (zend_long)velk_prov_include_hits);
  add_assoc_zval(status, "provenance", &p);
}
