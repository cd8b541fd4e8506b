/* velk.c - the PHP host of the decision engine: module entry and
 * velk_status(). The host is split by concern:
 *   velk_settings  velk.* settings (module globals)
 *   velk_reload    the rule database in use, its reload
 *   velk_hooks     hooked functions and include/eval
 *   velk_args      a call's arguments as the engine's parameter slots
 *   velk_verdict   recorded / logged / blocked and the 403
 *   velk_log       every line written: verdicts and notices, text or JSON
 *   velk_status    what is live: loads, reloads, counters, the counter file
 *   velk_request   request start and the request-start check
 *   velk_seams     where the request's inputs and the written files' records
 *                  plug in
 *   velk_inputs    the request's inputs handed to the engine at request start
 *   velk_provenance  the files a request wrote, recorded for later requests */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <stdio.h>

#include <php.h>
#include <php_ini.h>
#include <ext/standard/info.h>

#include "php_velk.h"

#include <velk_engine.h>

#include "velk_hooks.h"
#include "velk_log.h"
#include "velk_reload.h"
#include "velk_request.h"
#include "velk_seams.h"
#include "velk_settings.h"
#include "velk_status.h"
#include "velk_verdict.h"

/* Whether module start set up the engine (not in mode off). */
static bool velk_started = false;

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_velk_status, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

/* velk_status(): what the extension runs with (for operators and tests). */
PHP_FUNCTION(velk_status) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  add_assoc_string(return_value, "mode", (char *)velk_mode_name(VELK_G(mode)));
  add_assoc_bool(return_value, "active", velk_started);
  if (velk_inactive_reason != NULL) add_assoc_string(return_value, "inactive", (char *)velk_inactive_reason);
  add_assoc_bool(return_value, "loaded", velk_loaded);
  add_assoc_string(return_value, "form",
                   !velk_loaded ? "none"
                   : velk_get_database_version() == VELK_DB_VERSION_FLAT ? "flat"
                                                                         : "region");
  add_assoc_long(return_value, "hooked", velk_hooks_count());
  velk_status_fill(return_value);
  add_assoc_string(return_value, "script", (char *)velk_get_cur_php_fname());
  add_assoc_string(return_value, "flow", (char *)velk_queue_buffer_string());
  velk_provenance_status(return_value);
}

static const zend_function_entry velk_functions[] = {
    PHP_FE(velk_status, arginfo_velk_status) PHP_FE_END};

PHP_MINIT_FUNCTION(velk) {
  velk_settings_startup(type, module_number);
  velk_request_startup();
  if (VELK_G(mode) == VELK_MODE_OFF) return SUCCESS;
  if (php_get_module_initialized()) {
    /* Loaded into a running PHP: a pool's php_admin_value[extension] (which
     * php-fpm loads in each worker after startup) or dl(). The functions
     * would be hooked but PHP calls no request start of a module loaded
     * this late, and include and eval could be hooked only for scripts
     * compiled from now on (opcache may hold them compiled by another
     * pool): rather than protect part of the way, say so. */
    velk_inactive_reason =
        "loaded after PHP started (php_admin_value[extension] in a php-fpm pool, or dl()); "
        "load velk.so with extension= in php.ini";
    char line[256];
    snprintf(line, sizeof line, "inactive: %s", velk_inactive_reason);
    velk_log_alert("inactive", line);
    return SUCCESS;
  }
  velk_started = true;
  velk_log_startup();
  velk_rules_startup();
  /* The argument views point into PHP's own strings and into per-call
   * buffers that live until velk_args_release has emptied the slots: the
   * engine copies nothing. */
  velk_set_params_borrowed(1);
  velk_hooks_startup();
  velk_verdict_startup();
  velk_inputs_startup();
  velk_provenance_startup();
  return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(velk) {
  if (velk_started) {
    velk_provenance_shutdown();
    velk_inputs_shutdown();
    velk_verdict_shutdown();
    velk_status_shutdown();
    velk_log_shutdown();
    velk_hooks_shutdown();
    velk_rules_shutdown();
    velk_started = false;
  }
  velk_request_shutdown();
  velk_settings_shutdown(type, module_number);
  return SUCCESS;
}

PHP_RINIT_FUNCTION(velk) {
  /* dl() and php-fpm's per-pool loading call it once at load time. */
  if (velk_inactive_reason == NULL) velk_request_start();
  return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(velk) {
  if (velk_started) velk_request_end();
  return SUCCESS;
}

PHP_MINFO_FUNCTION(velk) {
  php_info_print_table_start();
  if (velk_inactive_reason != NULL) {
    char why[256];
    snprintf(why, sizeof why, "inactive: %s", velk_inactive_reason);
    php_info_print_table_header(2, "velk support", why);
  } else {
    php_info_print_table_header(2, "velk support", velk_started ? "enabled" : "off (velk.mode)");
  }
  velk_status_info();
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
    PHP_RSHUTDOWN(velk),
    PHP_MINFO(velk),
    PHP_VELK_VERSION,
    STANDARD_MODULE_PROPERTIES};

#ifdef COMPILE_DL_VELK
ZEND_GET_MODULE(velk)
#endif
