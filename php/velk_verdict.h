/* velk_verdict.h - what a check's result means for the call, and its log line.
 *
 * A result is one of three verdicts, decided in one place for every caller
 * (hooked calls, include/eval, the request-start check):
 *   recorded  an internal rule (the host only records it),
 *   logged    a rule matched but the mode or the rule asks for no block,
 *   blocked   the call is stopped; the response carries status 403.
 * Every verdict is one log line, to velk.log or PHP's error log, never to
 * the page. */
#ifndef VELK_VERDICT_H
#define VELK_VERDICT_H

#include <php.h>

#include <velk_engine.h>

/* Action the host asks of a matching rule; filtered through the result. */
#define VELK_ACTION_BLOCK 1u
/* Rules with an id above this one are internal: recorded, never acted on. */
#define VELK_CHAIN_ID_INTERNAL_ABOVE 119999

typedef enum velk_verdict {
  VELK_VERDICT_NONE = 0, /* nothing matched (or a log-only miss) */
  VELK_VERDICT_RECORDED,
  VELK_VERDICT_LOGGED,
  VELK_VERDICT_BLOCKED,
} velk_verdict;

/* Set when a call of this request was stopped in block mode. The response
 * then carries status 403 whatever the application set after it caught the
 * Error: frameworks answer an uncaught error with a page of their own and
 * status 500 (MediaWiki's exception handler, WordPress's fatal-error
 * handler), which would hide the refusal from the client and the operator. */
extern bool velk_refused;

/* The verdict of r under the current mode; logs it (function, flow and
 * script as given, and the argument the engine says the rule matched on,
 * read from the call's parameter slots, which must still be filled) and,
 * when blocked, marks the request refused (status
 * 403 while the headers are unsent). Throws nothing: the caller stops the
 * call. */
velk_verdict velk_verdict_take(const velk_check_result *r, const char *function, const char *flow,
                               const char *script);

/* Wraps the SAPI's header sender so a refused request keeps its 403
 * (MINIT), and unwraps it (MSHUTDOWN). */
void velk_verdict_startup(void);
void velk_verdict_shutdown(void);
/* Request start: nothing refused yet. */
void velk_verdict_request_start(void);

#endif
