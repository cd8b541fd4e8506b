/* velk_verdict.c - verdicts, their log lines (text or JSON) and the 403. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <php.h>
#include <SAPI.h>
#include <zend_smart_str.h>

#include "velk_settings.h"
#include "velk_verdict.h"

bool velk_refused = false;

/* The SAPI's own header sender, which velk_send_headers wraps. */
static int (*velk_prev_send_headers)(sapi_headers_struct *) = NULL;
static bool velk_send_headers_wrapped = false;

/* ---- Log ---------------------------------------------------------------- */

/* One line to velk.log (appended with a single write, so lines of
 * concurrent workers never interleave) or, when that is empty or cannot be
 * opened, to PHP's error log. */
static void velk_log_line(const char *line, size_t len) {
  if (VELK_G(log) != NULL) {
    int fd = open(VELK_G(log), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd >= 0) {
      struct iovec iov[2] = {{(void *)line, len}, {(void *)"\n", 1}};
      ssize_t w = writev(fd, iov, 2);
      close(fd);
      if (w == (ssize_t)(len + 1)) return;
    }
  }
  php_log_err_with_severity(line, LOG_NOTICE);
}

void velk_log_notice(const char *text) { velk_log_line(text, strlen(text)); }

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
  if (VELK_G(log_format) == VELK_FORMAT_JSON) {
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

/* ---- Verdict ------------------------------------------------------------ */

static velk_verdict velk_verdict_of(const velk_check_result *r) {
  if (r->result == 0 || r->recognizer == VELK_RECOGNIZER_LOG) return VELK_VERDICT_NONE;
  if (r->recognizer == VELK_RECOGNIZER_INTERNAL || r->chain_id > VELK_CHAIN_ID_INTERNAL_ABOVE)
    return VELK_VERDICT_RECORDED;
  uint32_t asked = VELK_G(mode) == VELK_MODE_BLOCK ? VELK_ACTION_BLOCK : 0;
  if ((velk_result_action(r, asked) & VELK_ACTION_BLOCK) == 0) return VELK_VERDICT_LOGGED;
  return VELK_VERDICT_BLOCKED;
}

velk_verdict velk_verdict_take(const velk_check_result *r, const char *function, const char *flow,
                               const char *script) {
  static const char *const names[] = {"", "recorded", "logged", "blocked"};
  velk_verdict v = velk_verdict_of(r);
  if (v == VELK_VERDICT_NONE) return v;
  velk_log_verdict(names[v], r, function, flow, script);
  if (v == VELK_VERDICT_BLOCKED) {
    if (!SG(headers_sent)) SG(sapi_headers).http_response_code = 403;
    velk_refused = true;
  }
  return v;
}

/* ---- Status of a refused response --------------------------------------- */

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

void velk_verdict_startup(void) {
  /* A SAPI without a header sender sends no status of its own to keep. */
  if (sapi_module.send_headers != NULL) {
    velk_prev_send_headers = sapi_module.send_headers;
    sapi_module.send_headers = velk_send_headers;
    velk_send_headers_wrapped = true;
  }
}

void velk_verdict_shutdown(void) {
  if (velk_send_headers_wrapped) {
    sapi_module.send_headers = velk_prev_send_headers;
    velk_send_headers_wrapped = false;
  }
}

void velk_verdict_request_start(void) { velk_refused = false; }
