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

#include "velk_log.h"
#include "velk_settings.h"
#include "velk_status.h"
#include "velk_verdict.h"

bool velk_refused = false;

/* The SAPI's own header sender, which velk_send_headers wraps. */
static int (*velk_prev_send_headers)(sapi_headers_struct *) = NULL;
static bool velk_send_headers_wrapped = false;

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
  velk_log_verdict_facts facts = {names[v], function, flow, script, -1, NULL, 0,
                                  (r->spare & VELK_RESULT_SHADOW) ? "shadow" : NULL};
  /* The argument the rule matched on, whole: the line cuts its excerpt. A
   * slot the engine names is a filled one; the bound is kept all the same. */
  int32_t arg = velk_last_match_arg();
  if (arg >= 0 && arg < velk_param_count && arg < VELK_PARAM_SLOT_COUNT) {
    facts.arg = arg;
    facts.arg_text = velk_param_views[arg].data;
    facts.arg_len = (size_t)velk_param_views[arg].length;
  }
  bool written = velk_log_verdict(r, &facts);
  velk_status_count_verdict(r->chain_id, v, !written);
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
