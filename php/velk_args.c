/* velk_args.c - argument views of one hooked call. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <php.h>
#include <ext/spl/spl_directory.h>
#include <ext/standard/file.h>
#include <main/streams/php_stream_userspace.h>
#include <zend_smart_str.h>

#include <velk_engine.h>

#include "velk_args.h"

/* The per-call texts, one buffer per slot (request memory), freed by
 * velk_args_release. */
static smart_str velk_arg_text[VELK_PARAM_SLOT_COUNT];

/* How an array argument reads. */
typedef enum velk_join {
  VELK_JOIN_CONCAT,  /* elements one after the other (file_put_contents) */
  VELK_JOIN_COMMAND, /* a command line (proc_open's command array) */
  VELK_JOIN_HEADERS, /* "Name: value" lines (mail's header array) */
} velk_join;

/* A word the shell reads as itself, unquoted. */
static bool velk_shell_plain(const char *s, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (!(isalnum(c) || strchr("@%+=:,./_-", c) != NULL) || c == '\0') return false;
  }
  return true;
}

/* One word of a command line, quoted the way a shell reads it back as the
 * same argument: 'it'\''s'. */
static void velk_shell_word(smart_str *out, const char *s, size_t n) {
  if (velk_shell_plain(s, n)) {
    smart_str_appendl(out, s, n);
    return;
  }
  smart_str_appendc(out, '\'');
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '\'') {
      smart_str_appendl(out, "'\\''", 4);
    } else {
      smart_str_appendc(out, s[i]);
    }
  }
  smart_str_appendc(out, '\'');
}

/* The path of a file object of PHP's own, or NULL. A user class that
 * overrides __toString would be asked by PHP itself, and its code is never
 * run here. */
static zend_string *velk_file_object_path(zend_object *obj) {
  if (!instanceof_function(obj->ce, spl_ce_SplFileInfo)) return NULL;
  if (obj->ce->__tostring != NULL && obj->ce->__tostring->type != ZEND_INTERNAL_FUNCTION)
    return NULL;
  spl_filesystem_object *fs =
      (spl_filesystem_object *)((char *)obj - XtOffsetOf(spl_filesystem_object, std));
  if (fs->type == SPL_FS_DIR) return fs->path;
  return fs->file_name != NULL ? fs->file_name : fs->path;
}

static void velk_object_text(smart_str *out, zend_object *obj) {
  zend_string *path = velk_file_object_path(obj);
  if (path != NULL) {
    smart_str_append(out, path);
    return;
  }
  smart_str_appends(out, "object(");
  smart_str_append(out, obj->ce->name);
  smart_str_appendc(out, ')');
}

static php_stream *velk_stream_of(zval *v) {
  return (php_stream *)zend_fetch_resource2(Z_RES_P(v), NULL, php_file_le_stream(),
                                            php_file_le_pstream());
}

/* The data a seekable stream holds from its position on: both ends of it
 * when it is longer than two peeks. The position is restored. */
static bool velk_stream_data(smart_str *out, php_stream *s) {
  /* A user stream wrapper or a filter (php_user_filter) would run PHP code
   * on a read: such a stream reads as its path. */
  if ((s->flags & PHP_STREAM_FLAG_NO_SEEK) || s->ops->seek == NULL ||
      php_stream_is(s, PHP_STREAM_IS_USERSPACE) || s->readfilters.head != NULL)
    return false;
  zend_off_t at = php_stream_tell(s);
  if (at < 0) return false;
  php_stream_statbuf sb;
  zend_off_t end = -1;
  if (php_stream_stat(s, &sb) == 0 && sb.sb.st_size >= at) end = sb.sb.st_size;
  char buf[8192];
  size_t got = 0;
  while (got < VELK_ARG_STREAM_PEEK) {
    ssize_t n = php_stream_read(s, buf, MIN(sizeof buf, VELK_ARG_STREAM_PEEK - got));
    if (n <= 0) break;
    smart_str_appendl(out, buf, (size_t)n);
    got += (size_t)n;
  }
  if (got == VELK_ARG_STREAM_PEEK && end > at + 2 * VELK_ARG_STREAM_PEEK &&
      php_stream_seek(s, end - VELK_ARG_STREAM_PEEK, SEEK_SET) == 0) {
    got = 0;
    while (got < VELK_ARG_STREAM_PEEK) {
      ssize_t n = php_stream_read(s, buf, MIN(sizeof buf, VELK_ARG_STREAM_PEEK - got));
      if (n <= 0) break;
      smart_str_appendl(out, buf, (size_t)n);
      got += (size_t)n;
    }
  }
  php_stream_seek(s, at, SEEK_SET);
  return true;
}

/* A scalar or an object as text; arrays as "Array", as PHP writes a nested
 * one. */
static void velk_value_text(smart_str *out, zval *v) {
  ZVAL_DEREF(v);
  switch (Z_TYPE_P(v)) {
    case IS_STRING:
      smart_str_append(out, Z_STR_P(v));
      return;
    case IS_LONG:
      smart_str_append_long(out, Z_LVAL_P(v));
      return;
    case IS_DOUBLE:
      smart_str_append_double(out, Z_DVAL_P(v), (int)EG(precision), false);
      return;
    case IS_TRUE:
      smart_str_appendc(out, '1');
      return;
    case IS_ARRAY:
      smart_str_appends(out, "Array");
      return;
    case IS_OBJECT:
      velk_object_text(out, Z_OBJ_P(v));
      return;
    case IS_RESOURCE: {
      php_stream *s = velk_stream_of(v);
      if (s != NULL && s->orig_path != NULL) smart_str_appends(out, s->orig_path);
      return;
    }
    default:
      return;
  }
}

static void velk_array_text(smart_str *out, HashTable *ht, velk_join join) {
  zend_string *key;
  zval *e;
  bool first = true;
  ZEND_HASH_FOREACH_STR_KEY_VAL(ht, key, e) {
    switch (join) {
      case VELK_JOIN_COMMAND: {
        smart_str word = {0};
        velk_value_text(&word, e);
        if (!first) smart_str_appendc(out, ' ');
        velk_shell_word(out, word.s != NULL ? ZSTR_VAL(word.s) : "",
                        word.s != NULL ? ZSTR_LEN(word.s) : 0);
        smart_str_free(&word);
        break;
      }
      case VELK_JOIN_HEADERS:
        if (key != NULL) {
          smart_str_append(out, key);
          smart_str_appendl(out, ": ", 2);
        }
        velk_value_text(out, e);
        smart_str_appendl(out, "\r\n", 2);
        break;
      default:
        velk_value_text(out, e);
        break;
    }
    first = false;
  }
  ZEND_HASH_FOREACH_END();
}

static velk_join velk_join_for(const char *name, uint32_t position) {
  if (position == 0 && strcmp(name, "proc_open") == 0) return VELK_JOIN_COMMAND;
  if (position == 3 && strcmp(name, "mail") == 0) return VELK_JOIN_HEADERS;
  return VELK_JOIN_CONCAT;
}

/* The next slot from the call's text buffer for it. */
static void velk_add_text(uint32_t slot) {
  smart_str *t = &velk_arg_text[slot];
  if (t->s == NULL) {
    velk_add_func_param_value_add_new("", 0);
  } else {
    velk_add_func_param_value_add_new(ZSTR_VAL(t->s), ZSTR_LEN(t->s));
  }
}

static void velk_add_arg(const char *name, uint32_t slot, uint32_t position, zval *v) {
  ZVAL_DEREF(v);
  smart_str *t = &velk_arg_text[slot];
  switch (Z_TYPE_P(v)) {
    case IS_STRING:
      velk_add_func_param_value_add_new(Z_STRVAL_P(v), Z_STRLEN_P(v));
      return;
    case IS_ARRAY:
      velk_array_text(t, Z_ARRVAL_P(v), velk_join_for(name, position));
      break;
    case IS_RESOURCE: {
      php_stream *s = velk_stream_of(v);
      if (s != NULL && position == 1 && strcmp(name, "file_put_contents") == 0 &&
          velk_stream_data(t, s))
        break;
      velk_value_text(t, v);
      break;
    }
    default:
      velk_value_text(t, v);
      break;
  }
  velk_add_text(slot);
}

void velk_args_fill(const char *name, zend_object *this_obj, zval *args, uint32_t argc) {
  velk_free_func_params_new();
  uint32_t slot = 0;
  if (this_obj != NULL) {
    velk_object_text(&velk_arg_text[slot], this_obj);
    velk_add_text(slot++);
  }
  for (uint32_t i = 0; i < argc && slot < VELK_PARAM_SLOT_COUNT; i++, slot++)
    velk_add_arg(name, slot, i, &args[i]);
}

void velk_args_release(void) {
  velk_free_func_params_new();
  for (size_t i = 0; i < VELK_PARAM_SLOT_COUNT; i++) smart_str_free(&velk_arg_text[i]);
}
