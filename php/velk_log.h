/* velk_log.h - every line the extension writes: verdicts and notices.
 *
 * A line goes to velk.log (one write per line, so the lines of concurrent
 * workers never interleave) or, when that is unset or cannot be opened, to
 * PHP's error log; with velk.syslog set, to syslog as well. Never to the page.
 *
 * In the JSON format every line is one object of the schema documented in
 * docs/LOG.md ("schema": VELK_LOG_SCHEMA); in the text format a line carries
 * the same facts in "key value" form after a timestamp and "velk: ".
 *
 * What describes the request (its id, method, host, URI, client address) is
 * read when the first line of a request is written, not at request start:
 * a request that writes no line pays nothing for it. */
#ifndef VELK_PHP_LOG_H
#define VELK_PHP_LOG_H

#include <php.h>
#include <zend_smart_str.h>

#include <velk_engine.h>

/* Version of the line schema: raised when a field changes meaning or goes. */
#define VELK_LOG_SCHEMA 1

/* Newest flow codes a line carries (each code is a letter and its '|'). */
#define VELK_LOG_FLOW_CODES 32
/* Longest excerpt of the matched argument a line carries, in bytes. */
#define VELK_LOG_EXCERPT_MAX 160

/* What one verdict line says beyond the result itself. */
typedef struct velk_log_verdict_facts {
  const char *action;     /* "recorded", "logged" or "blocked" */
  const char *function;   /* dictionary name of the call, or "request-start" */
  const char *flow;       /* the flow after the call, newest first */
  const char *script;     /* the entry script */
  int32_t arg;            /* index of the argument that matched, or -1 */
  const char *arg_text;   /* its bytes (any, NUL included), or NULL */
  size_t arg_len;
  const char *rule_mode;  /* "shadow" for a rule that only logs, or NULL */
} velk_log_verdict_facts;

/* One verdict line for r. Returns false when the per-rule rate limit
 * dropped it (it is then counted, and the rule's next line says how many
 * were dropped). */
bool velk_log_verdict(const velk_check_result *r, const velk_log_verdict_facts *facts);

/* One notice line: event is a fixed word ("started", "rules_reloaded",
 * "reload_failed", "protection_off", ...), message a sentence for people.
 * fields, when not NULL, is appended to the JSON object as it stands (it
 * must be valid members, each preceded by a comma) and is left out of the
 * text form. */
void velk_log_notice_event(const char *event, const char *message, const char *fields);

/* A notice the operator must not miss: to PHP's error log (which php-fpm
 * shows in its own log) and to velk.log as well when that is set. */
void velk_log_alert(const char *event, const char *message);

/* Request start and end: a new request id, the cached request facts
 * dropped. Cheap: no system call. */
void velk_log_request_start(void);
void velk_log_request_end(void);
/* Module start: reads the line key (velk.log_key). */
void velk_log_startup(void);
/* Module end: closes syslog when it was opened. */
void velk_log_shutdown(void);

/* The current request's id (made on first use). */
const char *velk_log_request_id(void);

/* Appends s (len bytes, any bytes) as a JSON string with its quotes: \" \\
 * \n \r \t, \u00XX for other controls and for bytes that are not valid
 * UTF-8 (the reader gives such a byte back). Exposed for velk_status. */
void velk_log_json_str(smart_str *out, const char *s, size_t len);

#endif
