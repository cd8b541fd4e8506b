/* velk_inputs.c - the request's inputs, handed to the engine at request
 * start (the seams of velk_seams.h), for request-aware rules.
 *
 * PHP has already parsed and decoded the request when the request starts:
 * $_GET, $_POST, $_COOKIE and $_FILES are filled, and a body of any other
 * content type has been read into SG(request_info).request_body. The engine
 * keeps views of PHP's own strings, so the host holds a reference to each
 * of those arrays for the request: an application that changes or unsets
 * $_GET['x'] separates the array and leaves the held one, and its strings,
 * as they were. Only the raw body is copied (its first VELK_INPUT_BODY_MAX
 * bytes and one more), because php://input reads it from a stream. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <string.h>

#include <php.h>
#include <SAPI.h>
#include <php_variables.h>

#include <velk_engine.h>

#include "velk_seams.h"

/* The arrays held for the request: GET, POST, COOKIE, FILES, SERVER. */
static zval velk_held[5];
static int velk_held_count = 0;
/* The copy of a non-form body. */
static zend_string *velk_body = NULL;

/* PHP refuses deeper input arrays by default (max_input_nesting_level). */
#define VELK_INPUT_DEPTH 64

/* Request headers left out: protocol tokens the browser and the server set
 * ("keep-alive", "gzip, deflate", "no-cache", "1"), which occur verbatim in
 * ordinary arguments ("gzip -c ...") and which no application uses as data;
 * and the Host header, which the web server matched against the site before
 * PHP ran and which every URL the application builds contains. */
static const char *const velk_skipped_headers[] = {
    "HTTP_HOST",         "HTTP_CONNECTION", "HTTP_ACCEPT_ENCODING",
    "HTTP_CACHE_CONTROL", "HTTP_PRAGMA",    "HTTP_UPGRADE_INSECURE_REQUESTS",
    "HTTP_TE",           "HTTP_KEEP_ALIVE", "HTTP_CONTENT_LENGTH",
};

static HashTable *velk_hold(int track) {
  zval *arr = &PG(http_globals)[track];
  if (Z_TYPE_P(arr) != IS_ARRAY || velk_held_count >= 5) return NULL;
  ZVAL_COPY(&velk_held[velk_held_count], arr);
  return Z_ARRVAL(velk_held[velk_held_count++]);
}

static void velk_add(int source, int part, const zend_string *name, const char *bytes, size_t len) {
  velk_inputs_add(source, part, name != NULL ? ZSTR_VAL(name) : NULL, name != NULL ? ZSTR_LEN(name) : 0,
                  bytes, len);
}

/* Every key and string value of ht, nested arrays walked; name is the
 * top-level name the values are shown under. */
static void velk_walk(int source, const zend_string *top, HashTable *ht, int depth) {
  zend_string *key;
  zval *v;
  if (depth > VELK_INPUT_DEPTH) return;
  ZEND_HASH_FOREACH_STR_KEY_VAL(ht, key, v) {
    const zend_string *name = depth == 0 ? key : top;
    if (key != NULL) velk_add(source, VELK_INPUT_KEY, name, ZSTR_VAL(key), ZSTR_LEN(key));
    ZVAL_DEREF(v);
    if (Z_TYPE_P(v) == IS_STRING) {
      velk_add(source, VELK_INPUT_VALUE, name, Z_STRVAL_P(v), Z_STRLEN_P(v));
    } else if (Z_TYPE_P(v) == IS_ARRAY) {
      velk_walk(source, name, Z_ARRVAL_P(v), depth + 1);
    }
  }
  ZEND_HASH_FOREACH_END();
}

static void velk_walk_files(HashTable *files) {
  zend_string *field;
  zval *entry;
  ZEND_HASH_FOREACH_STR_KEY_VAL(files, field, entry) {
    if (field != NULL) velk_add(VELK_INPUT_FILE_NAME, VELK_INPUT_KEY, field, ZSTR_VAL(field), ZSTR_LEN(field));
    ZVAL_DEREF(entry);
    if (Z_TYPE_P(entry) != IS_ARRAY) continue;
    zend_string *part;
    zval *v;
    ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(entry), part, v) {
      if (part == NULL) continue;
      /* The client's names and type, and the path the server chose. */
      int source = 0;
      if (zend_string_equals_literal(part, "name") || zend_string_equals_literal(part, "full_path") ||
          zend_string_equals_literal(part, "type"))
        source = VELK_INPUT_FILE_NAME;
      else if (zend_string_equals_literal(part, "tmp_name"))
        source = VELK_INPUT_FILE_PATH;
      if (source == 0) continue;
      ZVAL_DEREF(v);
      if (Z_TYPE_P(v) == IS_STRING)
        velk_add(source, VELK_INPUT_VALUE, field, Z_STRVAL_P(v), Z_STRLEN_P(v));
      else if (Z_TYPE_P(v) == IS_ARRAY)  /* f[]=...: one list per part */
        velk_walk(source, field, Z_ARRVAL_P(v), 1);
    }
    ZEND_HASH_FOREACH_END();
  }
  ZEND_HASH_FOREACH_END();
}

static bool velk_skipped_header(const zend_string *name) {
  for (size_t i = 0; i < sizeof velk_skipped_headers / sizeof velk_skipped_headers[0]; i++)
    if (ZSTR_LEN(name) == strlen(velk_skipped_headers[i]) &&
        memcmp(ZSTR_VAL(name), velk_skipped_headers[i], ZSTR_LEN(name)) == 0)
      return true;
  return false;
}

static void velk_walk_headers(HashTable *server) {
  zend_string *name;
  zval *v;
  ZEND_HASH_FOREACH_STR_KEY_VAL(server, name, v) {
    if (name == NULL) continue;
    const bool header = ZSTR_LEN(name) > 5 && memcmp(ZSTR_VAL(name), "HTTP_", 5) == 0;
    if (!(header && !velk_skipped_header(name)) && !zend_string_equals_literal(name, "PATH_INFO"))
      continue;
    ZVAL_DEREF(v);
    if (Z_TYPE_P(v) == IS_STRING) velk_add(VELK_INPUT_HEADER, VELK_INPUT_VALUE, name, Z_STRVAL_P(v), Z_STRLEN_P(v));
  }
  ZEND_HASH_FOREACH_END();
}

/* A body PHP parsed into $_POST (or $_FILES) is not looked at again. */
static bool velk_form_content(const char *type) {
  if (type == NULL) return false;
  return strncasecmp(type, "application/x-www-form-urlencoded", 33) == 0 ||
         strncasecmp(type, "multipart/form-data", 19) == 0;
}

/* The body PHP read for php://input. The stream keeps its own position
 * apart from every php://input reader (each read seeks first), so reading
 * it here takes nothing from the application; a body PHP has not read
 * (enable_post_data_reading off) is left alone. */
static void velk_read_body(void) {
  php_stream *body = SG(request_info).request_body;
  const char *type = SG(request_info).content_type;
  if (body == NULL || !SG(post_read) || velk_form_content(type)) return;
  const zend_off_t at = php_stream_tell(body);
  if (php_stream_seek(body, 0, SEEK_SET) != 0) return;
  /* One byte more than is looked at: the engine then knows it was cut. */
  velk_body = php_stream_copy_to_mem(body, VELK_INPUT_BODY_MAX + 1, 0);
  php_stream_seek(body, at, SEEK_SET);
  if (velk_body != NULL) velk_inputs_add_body(ZSTR_VAL(velk_body), ZSTR_LEN(velk_body), type);
}

void velk_inputs_request_start(void) {
  velk_inputs_begin();
  HashTable *ht;
  if ((ht = velk_hold(TRACK_VARS_GET)) != NULL) velk_walk(VELK_INPUT_GET, NULL, ht, 0);
  if ((ht = velk_hold(TRACK_VARS_POST)) != NULL) velk_walk(VELK_INPUT_POST, NULL, ht, 0);
  if ((ht = velk_hold(TRACK_VARS_COOKIE)) != NULL) velk_walk(VELK_INPUT_COOKIE, NULL, ht, 0);
  if ((ht = velk_hold(TRACK_VARS_FILES)) != NULL) velk_walk_files(ht);
  /* $_SERVER is filled on first use (auto_globals_jit): ask for it. */
  zend_is_auto_global_str(ZEND_STRL("_SERVER"));
  if ((ht = velk_hold(TRACK_VARS_SERVER)) != NULL) velk_walk_headers(ht);
  velk_read_body();
}

void velk_inputs_request_end(void) {
  velk_inputs_end();
  for (int i = 0; i < velk_held_count; i++) zval_ptr_dtor(&velk_held[i]);
  velk_held_count = 0;
  if (velk_body != NULL) {
    zend_string_release(velk_body);
    velk_body = NULL;
  }
}
