/* velk.c - the PHP host of the decision engine.
 *
 * Loading: the rule database is loaded at module start, so an FPM master
 * loads it once and every worker inherits the mapping through fork. The
 * hooked functions are the database's function dictionary, resolved once
 * every extension has started (post-startup callback), so functions of
 * extensions loaded later are hooked too.
 *
 * Hooking: each hooked internal function gets our handler in place of its
 * own (the original is kept and called when the call may run), so unhooked
 * functions cost nothing and every way of calling a hooked one (direct,
 * call_user_func, callbacks) goes through the check. include, include_once,
 * require, require_once and eval are one opcode, ZEND_INCLUDE_OR_EVAL, hooked
 * with a user opcode handler that chains to one installed before it.
 *
 * One hooked call: the parameter slots are refilled from the arguments
 * (without running PHP code), the parameter check may upper-case the call's
 * letter, the letter goes into the flow, the chain check (or the flat check
 * with the function's record) runs on the engine's own flow buffer, and the
 * result decides: in block mode a rule that asks for an action stops the
 * call (status 403 while headers are unsent, and an Error); every verdict is
 * one log line.
 *
 * Request start: current script, flow, RCE-logger mode, server variables,
 * counters, request-start check; and, at most once per reload interval, a
 * look at the installed rule files, reloading them when they changed. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <php.h>
#include <php_ini.h>
#include <SAPI.h>
#include <ext/standard/info.h>
#include <zend_exceptions.h>
#include <zend_smart_str.h>

#include "php_velk.h"

#include <velk_engine.h>

#ifndef VELK_PHP_OPTS_DIR
#define VELK_PHP_OPTS_DIR "/usr/share/velk-php-opts/"
#endif

/* ---- Settings ---------------------------------------------------------- */

#define VELK_MODE_OFF 0
#define VELK_MODE_LOG 1
#define VELK_MODE_BLOCK 2

#define VELK_FORMAT_TEXT 0
#define VELK_FORMAT_JSON 1

/* Action the host asks of a matching rule; filtered through the result. */
#define VELK_ACTION_BLOCK 1u

static int velk_mode = VELK_MODE_BLOCK;
static int velk_log_format = VELK_FORMAT_TEXT;
static zend_long velk_fold_limit = 0;
static zend_long velk_reload_interval = 30;
static char *velk_log_path = NULL;

static ZEND_INI_MH(velk_on_mode) {
  const char *v = ZSTR_VAL(new_value);
  if (strcasecmp(v, "block") == 0) {
    velk_mode = VELK_MODE_BLOCK;
  } else if (strcasecmp(v, "log") == 0) {
    velk_mode = VELK_MODE_LOG;
  } else if (strcasecmp(v, "off") == 0 || *v == '\0' || strcmp(v, "0") == 0) {
    /* The ini parser reads a bare off (or no, false, none) as "". */
    velk_mode = VELK_MODE_OFF;
  } else {
    return FAILURE;
  }
  return SUCCESS;
}

static ZEND_INI_MH(velk_on_format) {
  const char *v = ZSTR_VAL(new_value);
  if (strcasecmp(v, "text") == 0) {
    velk_log_format = VELK_FORMAT_TEXT;
  } else if (strcasecmp(v, "json") == 0) {
    velk_log_format = VELK_FORMAT_JSON;
  } else {
    return FAILURE;
  }
  return SUCCESS;
}

static ZEND_INI_MH(velk_on_long) {
  char *end = NULL;
  zend_long v = ZEND_STRTOL(ZSTR_VAL(new_value), &end, 10);
  if (end == ZSTR_VAL(new_value) || *end != '\0' || v < 0) return FAILURE;
  *(zend_long *)mh_arg1 = v;
  return SUCCESS;
}

static ZEND_INI_MH(velk_on_log) {
  velk_log_path = ZSTR_LEN(new_value) ? ZSTR_VAL(new_value) : NULL;
  return SUCCESS;
}

/* Settings a script cannot change: ini_set from attacker code must not turn
 * protection off. */
PHP_INI_BEGIN()
  ZEND_INI_ENTRY("velk.mode", "block", PHP_INI_SYSTEM | PHP_INI_PERDIR, velk_on_mode)
  ZEND_INI_ENTRY1("velk.fold_limit", "0", PHP_INI_SYSTEM | PHP_INI_PERDIR, velk_on_long,
                  &velk_fold_limit)
  ZEND_INI_ENTRY("velk.log", "", PHP_INI_SYSTEM | PHP_INI_PERDIR, velk_on_log)
  ZEND_INI_ENTRY("velk.log_format", "text", PHP_INI_SYSTEM | PHP_INI_PERDIR, velk_on_format)
  ZEND_INI_ENTRY1("velk.reload_interval", "30", PHP_INI_SYSTEM, velk_on_long,
                  &velk_reload_interval)
PHP_INI_END()

/* ---- Log ---------------------------------------------------------------- */

/* One line to velk.log (appended with a single write, so lines of
 * concurrent workers never interleave) or, when that is empty or cannot be
 * opened, to PHP's error log. Never to the page. */
static void velk_log_line(const char *line, size_t len) {
  if (velk_log_path != NULL) {
    int fd = open(velk_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd >= 0) {
      struct iovec iov[2] = {{(void *)line, len}, {(void *)"\n", 1}};
      ssize_t w = writev(fd, iov, 2);
      close(fd);
      if (w == (ssize_t)(len + 1)) return;
    }
  }
  php_log_err_with_severity(line, LOG_NOTICE);
}

/* Length of the valid UTF-8 sequence at s (at most n bytes), or 0. */
static size_t velk_utf8_len(const unsigned char *s, size_t n) {
  unsigned char c = s[0];
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

/* A JSON string (with its quotes): \" \\ \n \r \t, \u00XX for other
 * controls and for bytes that are not valid UTF-8. */
static void velk_json_str(smart_str *out, const char *text) {
  const unsigned char *s = (const unsigned char *)(text != NULL ? text : "");
  size_t n = strlen((const char *)s);
  smart_str_appendc(out, '"');
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      smart_str_appendc(out, '\\');
      smart_str_appendc(out, (char)c);
      i++;
    } else if (c == '\n') {
      smart_str_appendl(out, "\\n", 2);
      i++;
    } else if (c == '\r') {
      smart_str_appendl(out, "\\r", 2);
      i++;
    } else if (c == '\t') {
      smart_str_appendl(out, "\\t", 2);
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      smart_str_append_printf(out, "\\u%04x", c);
      i++;
    } else {
      size_t len = velk_utf8_len(s + i, n - i);
      if (len == 0) {
        smart_str_append_printf(out, "\\u%04x", c);
        i++;
      } else {
        smart_str_appendl(out, (const char *)s + i, len);
        i += len;
      }
    }
  }
  smart_str_appendc(out, '"');
}

/* Text for the plain format: control bytes become \xHH so that a name
 * cannot start a line of its own. */
static void velk_text_str(smart_str *out, const char *text) {
  for (const unsigned char *s = (const unsigned char *)(text != NULL ? text : ""); *s; s++) {
    if (*s < 0x20 || *s == 0x7F) {
      smart_str_append_printf(out, "\\x%02x", *s);
    } else {
      smart_str_appendc(out, (char)*s);
    }
  }
}

static void velk_log_verdict(const char *action, const velk_check_result *r, const char *function,
                             const char *flow, const char *script) {
  smart_str line = {0};
  if (velk_log_format == VELK_FORMAT_JSON) {
    char stamp[32];
    time_t now = time(NULL);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    smart_str_append_printf(&line, "{\"time\":\"%s\",\"rule_id\":%d,\"rule_name\":", stamp,
                            (int)r->chain_id);
    velk_json_str(&line, r->rule_name);
    smart_str_append_printf(&line, ",\"recognizer\":%d,\"function\":", (int)r->recognizer);
    velk_json_str(&line, function);
    smart_str_appends(&line, ",\"flow\":");
    velk_json_str(&line, flow);
    smart_str_appends(&line, ",\"script\":");
    velk_json_str(&line, script);
    smart_str_appends(&line, ",\"action\":");
    velk_json_str(&line, action);
    smart_str_appendc(&line, '}');
  } else {
    smart_str_append_printf(&line, "velk: %s rule %d (", action, (int)r->chain_id);
    velk_text_str(&line, r->rule_name);
    smart_str_append_printf(&line, ") recognizer %d function ", (int)r->recognizer);
    velk_text_str(&line, function);
    smart_str_appends(&line, " flow \"");
    velk_text_str(&line, flow);
    smart_str_appends(&line, "\" script ");
    velk_text_str(&line, script);
  }
  smart_str_0(&line);
  velk_log_line(ZSTR_VAL(line.s), ZSTR_LEN(line.s));
  smart_str_free(&line);
}

static void velk_log_notice(const char *text) { velk_log_line(text, strlen(text)); }

/* ---- Rule database state ------------------------------------------------ */

/* Whether a rule database is loaded. */
static bool velk_loaded = false;
/* Whether "protection off" was logged since the last successful load. */
static bool velk_off_logged = false;
/* When the rule files were last looked at. */
static time_t velk_last_check = 0;
/* Set by a request-start verdict in block mode: every hooked call of the
 * request is stopped. */
static bool velk_request_blocked = false;
/* Set when a call of this request was stopped in block mode. The response
 * then carries status 403 whatever the application set after it caught the
 * Error: frameworks answer an uncaught error with a page of their own and
 * status 500 (MediaWiki's exception handler, WordPress's fatal-error
 * handler), which would hide the refusal from the client and the operator. */
static bool velk_refused = false;
/* The SAPI's own header sender, which velk_send_headers wraps. */
static int (*velk_prev_send_headers)(sapi_headers_struct *) = NULL;
static bool velk_send_headers_wrapped = false;

static int velk_send_headers(sapi_headers_struct *headers) {
  if (velk_refused) {
    headers->http_response_code = 403;
    /* A status line set with header("HTTP/1.1 500 ...") wins over the
     * code in the SAPIs that send one: drop it. */
    if (headers->http_status_line != NULL) {
      efree(headers->http_status_line);
      headers->http_status_line = NULL;
    }
  }
  return velk_prev_send_headers(headers);
}

/* The files the loader chooses between, relative to the options directory,
 * and what they were when the rules in use were loaded. */
static const char *const velk_rule_files[] = {
    ".rules.v2",
    "sigs/PA_RULES_VERSION/.rules.v2",
    ".rules",
    ".rulesdump",
    "sigs/PA_RULES_VERSION/.rules",
    "sigs/PA_RULES_VERSION/.rulesdump",
    "rules_whitelist",
    "phpvelk.compiled.rules/autorules.slist",
    "phpvelk.compiled.rules/autorules.slistdump",
    "pd-combined-compiled",
};
#define VELK_RULE_FILE_COUNT (sizeof velk_rule_files / sizeof velk_rule_files[0])

typedef struct velk_file_state {
  int64_t exists;
  int64_t mtime_sec;
  int64_t mtime_nsec;
  int64_t ino;
  int64_t size;
} velk_file_state;

static velk_file_state velk_files_loaded[VELK_RULE_FILE_COUNT];

static void velk_files_stat(velk_file_state *out) {
  memset(out, 0, sizeof(velk_file_state) * VELK_RULE_FILE_COUNT);
  for (size_t i = 0; i < VELK_RULE_FILE_COUNT; i++) {
    char path[VELK_PATH_MAX];
    struct stat st;
    if (snprintf(path, sizeof path, "%s%s", VELK_PHP_OPTS_DIR, velk_rule_files[i]) >=
        (int)sizeof path)
      continue;
    if (stat(path, &st) != 0) continue;
    out[i].exists = 1;
    out[i].mtime_sec = st.st_mtim.tv_sec;
    out[i].mtime_nsec = st.st_mtim.tv_nsec;
    out[i].ino = (int64_t)st.st_ino;
    out[i].size = st.st_size;
  }
}

/* ---- Hooks -------------------------------------------------------------- */

/* One hooked internal function. */
typedef struct velk_hook {
  zend_internal_function *fn;
  zif_handler orig;
  const char *name;               /* the PHP name, as the dictionary has it */
  char code[3];                   /* letter, marker, parameter-check digit */
  const velk_pd_function *flat;   /* its record in flat mode, else NULL */
  bool active;                    /* hooked by the rules in use */
} velk_hook;

/* Every function ever hooked, by its zend_function address. A record stays
 * when a reload unhooks its function: a copy made while it was hooked (a
 * closure made from it keeps the handler it had) still reaches the original
 * handler through it. */
static HashTable velk_hooks;
static bool velk_hooks_ready = false;

/* The kinds of ZEND_INCLUDE_OR_EVAL, by the bit of extended_value. */
typedef struct velk_op_hook {
  const char *name;
  uint32_t kind;
  bool hooked;
  char code[3];
  const velk_pd_function *flat;
} velk_op_hook;

static velk_op_hook velk_op_hooks[] = {
    {"eval", ZEND_EVAL, false, {0}, NULL},
    {"include", ZEND_INCLUDE, false, {0}, NULL},
    {"include_once", ZEND_INCLUDE_ONCE, false, {0}, NULL},
    {"require", ZEND_REQUIRE, false, {0}, NULL},
    {"require_once", ZEND_REQUIRE_ONCE, false, {0}, NULL},
};
#define VELK_OP_HOOK_COUNT (sizeof velk_op_hooks / sizeof velk_op_hooks[0])

static user_opcode_handler_t velk_prev_include_handler = NULL;
static bool velk_include_handler_set = false;
static zend_result (*velk_prev_post_startup)(void) = NULL;

static ZEND_NAMED_FUNCTION(velk_hooked_call);

static void velk_hook_dtor(zval *zv) { pefree(Z_PTR_P(zv), 1); }

static void velk_hook_one(const char *name, const struct velk_func_code *code, int32_t hooked,
                          int32_t extra, const velk_pd_function *flat) {
  (void)extra;
  if (!hooked || name == NULL || *name == '\0') return;
  char c[3];
  if (code != NULL) {
    c[0] = code->letter;
    c[1] = code->marker;
    c[2] = code->check;
  } else if (flat != NULL) {
    velk_pd_database_make_info(flat, c);
  } else {
    return;
  }
  for (size_t i = 0; i < VELK_OP_HOOK_COUNT; i++) {
    if (strcmp(velk_op_hooks[i].name, name) == 0) {
      velk_op_hooks[i].hooked = true;
      memcpy(velk_op_hooks[i].code, c, 3);
      velk_op_hooks[i].flat = flat;
      return;
    }
  }
  zend_function *fn = zend_hash_str_find_ptr(CG(function_table), name, strlen(name));
  if (fn == NULL || fn->type != ZEND_INTERNAL_FUNCTION) return;
  velk_hook *h = zend_hash_index_find_ptr(&velk_hooks, (zend_ulong)(uintptr_t)fn);
  if (h == NULL) {
    h = pemalloc(sizeof *h, 1);
    h->fn = &fn->internal_function;
    h->orig = fn->internal_function.handler;
    h->name = ZSTR_VAL(fn->common.function_name);
    h->active = false;
    zend_hash_index_add_new_ptr(&velk_hooks, (zend_ulong)(uintptr_t)fn, h);
  }
  if (h->active) return; /* named twice */
  memcpy(h->code, c, 3);
  h->flat = flat;
  h->active = true;
  fn->internal_function.handler = velk_hooked_call;
}

/* Gives every hooked function its own handler back. */
static void velk_unhook_all(void) {
  if (!velk_hooks_ready) return;
  velk_hook *h;
  ZEND_HASH_FOREACH_PTR(&velk_hooks, h) {
    h->fn->handler = h->orig;
    h->active = false;
    h->flat = NULL;
  }
  ZEND_HASH_FOREACH_END();
  for (size_t i = 0; i < VELK_OP_HOOK_COUNT; i++) {
    velk_op_hooks[i].hooked = false;
    velk_op_hooks[i].flat = NULL;
  }
}

static void velk_resolve_hooks(void) {
  if (!velk_hooks_ready) return;
  velk_unhook_all();
  if (velk_loaded) velk_func_foreach(velk_hook_one);
}

/* ---- Loading ------------------------------------------------------------ */

static void velk_protection_off(int32_t rc) {
  velk_loaded = false;
  if (velk_off_logged) return;
  velk_off_logged = true;
  char msg[160];
  snprintf(msg, sizeof msg,
           "velk: protection off: no rule database could be loaded from %s (code %d)",
           VELK_PHP_OPTS_DIR, (int)rc);
  velk_log_notice(msg);
}

/* Loads the installed rules, replacing whatever was loaded. */
static void velk_load(void) {
  velk_free_queue();
  int32_t rc = velk_make_global_copy(NULL);
  if (rc != VELK_LOAD_OK) {
    velk_protection_off(rc);
    return;
  }
  velk_load_exclude_list(NULL);
  velk_loaded = true;
  velk_off_logged = false;
}

/* Whether the installed rules load, tried in a child process: a set that
 * does not load (or takes the loader down) leaves this process with the
 * rules it has. */
static bool velk_rules_load_in_child(void) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int32_t rc = velk_make_global_copy(NULL);
    _exit(rc == VELK_LOAD_OK ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void velk_maybe_reload(void) {
  time_t now = time(NULL);
  if (velk_last_check != 0 && now - velk_last_check < (time_t)velk_reload_interval) return;
  velk_last_check = now;
  velk_file_state cur[VELK_RULE_FILE_COUNT];
  velk_files_stat(cur);
  if (memcmp(cur, velk_files_loaded, sizeof cur) == 0) return;
  /* Whatever happens, this state of the files has been dealt with: a set
   * that fails is tried again only once the files change again. */
  memcpy(velk_files_loaded, cur, sizeof cur);
  if (!velk_rules_load_in_child()) {
    if (velk_loaded) {
      velk_log_notice("velk: the installed rules changed but do not load; keeping the rules in use");
    } else {
      velk_protection_off(-1);
    }
    return;
  }
  velk_unhook_all();
  velk_load();
  velk_resolve_hooks();
  if (velk_loaded) velk_log_notice("velk: rules reloaded");
}

/* ---- One hooked call ---------------------------------------------------- */

/* One argument into the next parameter slot, as text, without running any
 * PHP code: strings as they are, numbers formatted as PHP formats them,
 * true as "1"; false, null, arrays, objects and resources as empty text. */
static void velk_add_arg(zval *v) {
  char buf[32];
  ZVAL_DEREF(v);
  switch (Z_TYPE_P(v)) {
    case IS_STRING:
      velk_add_func_param_new(Z_STRVAL_P(v), Z_STRLEN_P(v));
      return;
    case IS_LONG: {
      int n = snprintf(buf, sizeof buf, ZEND_LONG_FMT, Z_LVAL_P(v));
      velk_add_func_param_new(buf, (uint64_t)n);
      return;
    }
    case IS_DOUBLE: {
      smart_str s = {0};
      smart_str_append_double(&s, Z_DVAL_P(v), (int)EG(precision), false);
      smart_str_0(&s);
      velk_add_func_param_new(ZSTR_VAL(s.s), ZSTR_LEN(s.s));
      smart_str_free(&s);
      return;
    }
    case IS_TRUE:
      velk_add_func_param_new("1", 1);
      return;
    default:
      velk_add_func_param_new("", 0);
      return;
  }
}

/* The whole check of one hooked call. Returns true when the call must not
 * run (an Error has then been thrown). */
static bool velk_check_call(const char *name, const char code[3], const velk_pd_function *flat,
                            zval *args, uint32_t argc) {
  if (velk_request_blocked) {
    zend_throw_error(NULL, "velk: call to %s stopped: the request was refused", name);
    return true;
  }
  velk_free_func_params_new();
  for (uint32_t i = 0; i < argc && i < VELK_PARAM_SLOT_COUNT; i++) velk_add_arg(&args[i]);

  char letter = code[0];
  if (flat == NULL) {
    int flags = velk_get_params_flags(code);
    if ((flags & 6) != 0) velk_param_check(&letter, NULL, flags);
  }
  velk_queue_buffer_add(letter);

  velk_check_result r;
  char *flow = (char *)velk_queue_buffer_string();
  uint64_t flow_len = (uint64_t)velk_queue_buffer_string_len();
  if (flat != NULL) {
    velk_pd_database_check(&r, flat, flow, flow_len, 0, 0, 0);
  } else {
    velk_check_chain(NULL, &r, 0, name, flow, flow_len, 0, 0);
  }
  if (r.result == 0 || r.recognizer == VELK_RECOGNIZER_LOG) return false;

  uint32_t action = velk_result_action(&r, velk_mode == VELK_MODE_BLOCK ? VELK_ACTION_BLOCK : 0);
  const char *script = velk_get_cur_php_fname();
  const char *flow_now = velk_queue_buffer_string();
  if (r.recognizer == VELK_RECOGNIZER_INTERNAL || r.chain_id > 119999) {
    velk_log_verdict("recorded", &r, name, flow_now, script);
    return false;
  }
  if ((action & VELK_ACTION_BLOCK) == 0) {
    velk_log_verdict("logged", &r, name, flow_now, script);
    return false;
  }
  velk_log_verdict("blocked", &r, name, flow_now, script);
  if (!SG(headers_sent)) SG(sapi_headers).http_response_code = 403;
  velk_refused = true;
  zend_throw_error(NULL, "velk: call to %s blocked by rule %d", name, (int)r.chain_id);
  return true;
}

/* The hook of the function a call runs. A closure made from a hooked
 * function (str_rot13(...), Closure::fromCallable) runs a copy of it, under
 * the copy's address: that is found by the function's name. */
static velk_hook *velk_hook_of(zend_function *f) {
  velk_hook *h = zend_hash_index_find_ptr(&velk_hooks, (zend_ulong)(uintptr_t)f);
  if (EXPECTED(h != NULL) || f->common.function_name == NULL) return h;
  zend_function *named = zend_hash_find_ptr_lc(CG(function_table), f->common.function_name);
  if (named == NULL || named == f) return NULL;
  return zend_hash_index_find_ptr(&velk_hooks, (zend_ulong)(uintptr_t)named);
}

static ZEND_NAMED_FUNCTION(velk_hooked_call) {
  velk_hook *h = velk_hook_of(EX(func));
  if (UNEXPECTED(h == NULL)) {
    /* Only functions that were hooked get this handler, so this cannot
     * happen; refuse the call rather than run it unchecked. */
    zend_throw_error(NULL, "velk: call to %s refused: not a hooked function",
                     EX(func)->common.function_name != NULL
                         ? ZSTR_VAL(EX(func)->common.function_name)
                         : "an unknown function");
    return;
  }
  if (UNEXPECTED(!h->active)) {
    h->orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
    return;
  }
  if (velk_check_call(h->name, h->code, h->flat, ZEND_CALL_ARG(execute_data, 1),
                      ZEND_CALL_NUM_ARGS(execute_data)))
    return;
  h->orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* The engine compares an include's canonical path. For an absolute path,
 * PHP's own resolution (its realpath cache, filled by earlier includes and
 * requests) is handed to it, so the check asks the system nothing about a
 * file PHP already knows; the engine takes it only for a path whose
 * canonical form depends on links alone. */
static void velk_note_include_path(zval *arg) {
  ZVAL_DEREF(arg);
  if (Z_TYPE_P(arg) != IS_STRING || Z_STRLEN_P(arg) == 0 || Z_STRLEN_P(arg) >= MAXPATHLEN) return;
  const char *path = Z_STRVAL_P(arg);
  if (path[0] != '/' || memchr(path, '\0', Z_STRLEN_P(arg)) != NULL) return;
  char real[MAXPATHLEN];
  if (tsrm_realpath(path, real) != NULL) velk_note_real_path(path, real);
}

static int velk_include_handler(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  velk_op_hook *hook = NULL;
  for (size_t i = 0; i < VELK_OP_HOOK_COUNT; i++) {
    if (velk_op_hooks[i].kind == opline->extended_value) {
      hook = &velk_op_hooks[i];
      break;
    }
  }
  if (hook != NULL && hook->hooked && velk_loaded) {
    /* The operand read as it lies: no conversion, no notice for an
     * undefined variable. */
    zval *op = opline->op1_type == IS_CONST ? RT_CONSTANT(opline, opline->op1)
                                            : EX_VAR(opline->op1.var);
    zval arg;
    if (Z_TYPE_P(op) == IS_UNDEF) {
      ZVAL_NULL(&arg);
    } else {
      ZVAL_COPY_VALUE(&arg, op);
    }
    velk_note_include_path(&arg);
    if (velk_check_call(hook->name, hook->code, hook->flat, &arg, 1)) {
      /* The opcode does not run: free its operand as it would have, and
       * leave its result undefined so the exception handling frees
       * nothing that is not there. */
      if (opline->op1_type & (IS_TMP_VAR | IS_VAR)) {
        zval_ptr_dtor_nogc(EX_VAR(opline->op1.var));
        ZVAL_UNDEF(EX_VAR(opline->op1.var));
      }
      if (opline->result_type != IS_UNUSED) ZVAL_UNDEF(EX_VAR(opline->result.var));
      return ZEND_USER_OPCODE_CONTINUE;
    }
  }
  if (velk_prev_include_handler != NULL) return velk_prev_include_handler(execute_data);
  return ZEND_USER_OPCODE_DISPATCH;
}

/* Runs once every extension has started: hook what the dictionary names. */
static zend_result velk_post_startup(void) {
  if (velk_prev_post_startup != NULL && velk_prev_post_startup() != SUCCESS) return FAILURE;
  zend_hash_init(&velk_hooks, 64, NULL, velk_hook_dtor, 1);
  velk_hooks_ready = true;
  velk_prev_include_handler = zend_get_user_opcode_handler(ZEND_INCLUDE_OR_EVAL);
  if (zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, velk_include_handler) == SUCCESS)
    velk_include_handler_set = true;
  velk_resolve_hooks();
  return SUCCESS;
}

/* ---- Request start ------------------------------------------------------ */

/* One stable copy of every script name seen, for the life of the process:
 * the per-script rule cache takes the pointer as the script's identity. */
static HashTable velk_scripts;

static void velk_script_dtor(zval *zv) { pefree(Z_PTR_P(zv), 1); }

static const char *velk_script_for(const char *translated) {
  if (translated == NULL || *translated == '\0') return NULL;
  size_t len = strlen(translated);
  const char *known = zend_hash_str_find_ptr(&velk_scripts, translated, len);
  if (known != NULL) return known;
  /* Only scripts that exist are kept, so the table is bounded by the files
   * of the site, whatever names requests ask for. */
  char resolved[MAXPATHLEN];
  if (VCWD_REALPATH(translated, resolved) == NULL) return NULL;
  char *copy = pestrdup(resolved, 1);
  zend_hash_str_add_new_ptr(&velk_scripts, translated, len, copy);
  return copy;
}

/* The server variables the engine describes a request with; under FPM they
 * come from the FastCGI parameters, not the worker's environment. */
static const char *const velk_server_vars[] = {
    "DOCUMENT_ROOT",      "HTTP_HOST",         "HTTP_JENKINS_JOB",  "HTTP_REPEATER_HASH",
    "HTTP_TEST_SUITE",    "PHPE_DOCUMENT_ROOT", "PHPE_REQUEST_METHOD", "PHPE_REQUEST_SCHEME",
    "PHPE_REQUEST_URI",   "PHPE_SCRIPT_URI",   "PHPE_SERVER_NAME",  "QUERY_STRING",
    "REMOTE_ADDR",        "REQUEST_METHOD",    "REQUEST_SCHEME",    "REQUEST_URI",
    "SCRIPT_FILENAME",    "SCRIPT_NAME",       "SCRIPT_URI",        "SERVER_NAME",
    "SERVER_PORT",
};

static void velk_collect_server_vars(void) {
  velk_init_global_server_no_env();
  char entry[VELK_PARAM_VALUE_MAX + 1];
  for (size_t i = 0; i < sizeof velk_server_vars / sizeof velk_server_vars[0]; i++) {
    const char *name = velk_server_vars[i];
    char *v = sapi_getenv(name, strlen(name));
    const char *value = v != NULL ? v : getenv(name);
    if (value != NULL) {
      snprintf(entry, sizeof entry, "%s=%s", name, value);
      velk_add_value_to_global_server(entry, VELK_PARAM_VALUE_MAX);
    }
    if (v != NULL) efree(v);
  }
}

static void velk_request_start_check(const char *script) {
  velk_check_result r;
  velk_check_chain_rinit(&r, 0, 0, 0, script);
  if (r.result == 0 || r.recognizer == VELK_RECOGNIZER_LOG) return;
  uint32_t action = velk_result_action(&r, velk_mode == VELK_MODE_BLOCK ? VELK_ACTION_BLOCK : 0);
  const char *name = velk_get_cur_php_fname();
  if (r.recognizer == VELK_RECOGNIZER_INTERNAL || r.chain_id > 119999) {
    velk_log_verdict("recorded", &r, "request-start", "", name);
  } else if ((action & VELK_ACTION_BLOCK) == 0) {
    velk_log_verdict("logged", &r, "request-start", "", name);
  } else {
    velk_log_verdict("blocked", &r, "request-start", "", name);
    if (!SG(headers_sent)) SG(sapi_headers).http_response_code = 403;
    velk_request_blocked = true;
    velk_refused = true;
  }
}

/* ---- PHP functions ------------------------------------------------------ */

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_velk_status, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

/* velk_status(): what the extension runs with (for operators and tests). */
PHP_FUNCTION(velk_status) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  static const char *const modes[] = {"off", "log", "block"};
  add_assoc_string(return_value, "mode", (char *)modes[velk_mode]);
  add_assoc_bool(return_value, "loaded", velk_loaded);
  add_assoc_string(return_value, "form",
                   !velk_loaded ? "none"
                   : velk_get_database_version() == VELK_DB_VERSION_FLAT ? "flat"
                                                                         : "region");
  zend_long hooked = 0;
  if (velk_hooks_ready) {
    velk_hook *h;
    ZEND_HASH_FOREACH_PTR(&velk_hooks, h) { hooked += h->active; }
    ZEND_HASH_FOREACH_END();
  }
  for (size_t i = 0; i < VELK_OP_HOOK_COUNT; i++) hooked += velk_op_hooks[i].hooked;
  add_assoc_long(return_value, "hooked", hooked);
  add_assoc_string(return_value, "script", (char *)velk_get_cur_php_fname());
  add_assoc_string(return_value, "flow", (char *)velk_queue_buffer_string());
}

static const zend_function_entry velk_functions[] = {
    PHP_FE(velk_status, arginfo_velk_status) PHP_FE_END};

/* ---- Module ------------------------------------------------------------- */

PHP_MINIT_FUNCTION(velk) {
  REGISTER_INI_ENTRIES();
  zend_hash_init(&velk_scripts, 64, NULL, velk_script_dtor, 1);
  if (velk_mode == VELK_MODE_OFF) return SUCCESS;
  velk_files_stat(velk_files_loaded);
  velk_load();
  velk_last_check = time(NULL);
  velk_prev_post_startup = zend_post_startup_cb;
  zend_post_startup_cb = velk_post_startup;
  /* A SAPI without a header sender sends no status of its own to keep. */
  if (sapi_module.send_headers != NULL) {
    velk_prev_send_headers = sapi_module.send_headers;
    sapi_module.send_headers = velk_send_headers;
    velk_send_headers_wrapped = true;
  }
  return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(velk) {
  if (velk_send_headers_wrapped) {
    sapi_module.send_headers = velk_prev_send_headers;
    velk_send_headers_wrapped = false;
  }
  if (velk_include_handler_set) {
    zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, velk_prev_include_handler);
    velk_include_handler_set = false;
  }
  if (velk_hooks_ready) {
    velk_unhook_all();
    zend_hash_destroy(&velk_hooks);
    velk_hooks_ready = false;
  }
  if (velk_mode != VELK_MODE_OFF) {
    velk_free_cur_php_fname();
    velk_free_queue();
    velk_free_global_copy();
  }
  zend_hash_destroy(&velk_scripts);
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

PHP_RINIT_FUNCTION(velk) {
  velk_request_blocked = false;
  velk_refused = false;
  if (velk_mode == VELK_MODE_OFF) return SUCCESS;
  velk_maybe_reload();
  if (!velk_loaded) return SUCCESS;
  const char *script = velk_script_for(SG(request_info).path_translated);
  velk_set_cur_php_fname(script, NULL, 1);
  velk_queue_buffer_init((uint64_t)velk_fold_limit);
  velk_reset_logger_rce();
  velk_collect_server_vars();
  if (velk_counter_saver_is_active()) velk_counter_saver_reset();
  velk_free_func_params_new();
  velk_request_start_check(velk_get_cur_php_fname());
  return SUCCESS;
}

PHP_MINFO_FUNCTION(velk) {
  php_info_print_table_start();
  php_info_print_table_header(2, "velk support", "enabled");
  php_info_print_table_row(2, "Options directory", VELK_PHP_OPTS_DIR);
  php_info_print_table_row(2, "Rule database",
                           !velk_loaded ? "none (protection off)"
                           : velk_get_database_version() == VELK_DB_VERSION_FLAT
                               ? "flat"
                               : "region dump");
  php_info_print_table_end();
  DISPLAY_INI_ENTRIES();
}

zend_module_entry velk_module_entry = {
    STANDARD_MODULE_HEADER,
    "velk",
    velk_functions,
    PHP_MINIT(velk),
    PHP_MSHUTDOWN(velk),
    PHP_RINIT(velk),
    NULL,
    PHP_MINFO(velk),
    PHP_VELK_VERSION,
    STANDARD_MODULE_PROPERTIES};

#ifdef COMPILE_DL_VELK
ZEND_GET_MODULE(velk)
#endif
