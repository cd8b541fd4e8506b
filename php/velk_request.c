/* velk_request.c - request start: current script, flow, RCE-logger mode,
 * server variables, counters, the request's inputs (velk_seams.h), then the
 * request-start check; and, at most once per reload interval, a look at the
 * installed rule files, reloading them when they changed. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <php.h>
#include <SAPI.h>

#include <velk_engine.h>

#include "velk_hooks.h"
#include "velk_log.h"
#include "velk_reload.h"
#include "velk_request.h"
#include "velk_seams.h"
#include "velk_settings.h"
#include "velk_verdict.h"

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
  if (velk_verdict_take(&r, "request-start", "", velk_get_cur_php_fname()) ==
      VELK_VERDICT_BLOCKED) {
    velk_hooks_refuse_request();
    velk_provenance_request_refused();
  }
}

void velk_request_startup(void) {
  zend_hash_init(&velk_scripts, 64, NULL, velk_script_dtor, 1);
}

void velk_request_shutdown(void) { zend_hash_destroy(&velk_scripts); }

void velk_request_start(void) {
  velk_hooks_request_start();
  velk_verdict_request_start();
  velk_log_request_start();
  if (VELK_G(mode) == VELK_MODE_OFF) return;
  velk_rules_maybe_reload();
  if (!velk_loaded) return;
  const char *script = velk_script_for(SG(request_info).path_translated);
  velk_set_cur_php_fname(script, NULL, 1);
  velk_queue_buffer_init((uint64_t)VELK_G(fold_limit));
  velk_reset_logger_rce();
  velk_collect_server_vars();
  if (velk_counter_saver_is_active()) velk_counter_saver_reset();
  velk_free_func_params_new();
  velk_inputs_request_start();
  velk_provenance_request_start();
  velk_request_start_check(velk_get_cur_php_fname());
}

void velk_request_end(void) {
  velk_log_request_end();
  velk_inputs_request_end();
  velk_provenance_request_end();
}
