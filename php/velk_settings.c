/* velk_settings.c - parsing of the velk.* settings into the module globals. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <php.h>
#include <php_ini.h>

#include <velk/provenance.h>

#include "velk_settings.h"

ZEND_DECLARE_MODULE_GLOBALS(velk)

/* A refused value: the setting keeps the value it had (at startup, its
 * default), and the operator is told which values it takes. */
static int velk_refuse(zend_ini_entry *entry, zend_string *value, const char *allowed) {
  php_error_docref(NULL, E_WARNING, "%s=%s is invalid (allowed: %s); ignored",
                   ZSTR_VAL(entry->name), ZSTR_VAL(value), allowed);
  return FAILURE;
}

static ZEND_INI_MH(velk_on_mode) {
  const char *v = ZSTR_VAL(new_value);
  zend_long *mode = (zend_long *)ZEND_INI_GET_ADDR();
  if (strcasecmp(v, "block") == 0) {
    *mode = VELK_MODE_BLOCK;
  } else if (strcasecmp(v, "log") == 0) {
    *mode = VELK_MODE_LOG;
  } else if (strcasecmp(v, "off") == 0 || *v == '\0' || strcmp(v, "0") == 0) {
    /* The ini parser reads a bare off (or no, false, none) as "". */
    *mode = VELK_MODE_OFF;
  } else {
    return velk_refuse(entry, new_value, "block, log, off");
  }
  return SUCCESS;
}

static ZEND_INI_MH(velk_on_format) {
  const char *v = ZSTR_VAL(new_value);
  zend_long *format = (zend_long *)ZEND_INI_GET_ADDR();
  if (strcasecmp(v, "text") == 0) {
    *format = VELK_FORMAT_TEXT;
  } else if (strcasecmp(v, "json") == 0) {
    *format = VELK_FORMAT_JSON;
  } else {
    return velk_refuse(entry, new_value, "text, json");
  }
  return SUCCESS;
}

/* A count: decimal digits only, no sign, no suffix. */
static ZEND_INI_MH(velk_on_count) {
  const char *v = ZSTR_VAL(new_value);
  zend_long n = 0;
  if (*v == '\0') return velk_refuse(entry, new_value, "a whole number, 0 or more");
  for (; *v != '\0'; v++) {
    if (*v < '0' || *v > '9' || n > (ZEND_LONG_MAX - 9) / 10)
      return velk_refuse(entry, new_value, "a whole number, 0 or more");
    n = n * 10 + (*v - '0');
  }
  *(zend_long *)ZEND_INI_GET_ADDR() = n;
  return SUCCESS;
}

static ZEND_INI_MH(velk_on_path) {
  *(char **)ZEND_INI_GET_ADDR() = ZSTR_LEN(new_value) ? ZSTR_VAL(new_value) : NULL;
  return SUCCESS;
}

/* A syslog facility: "" (none) or one of the names velk_log.c knows. */
static ZEND_INI_MH(velk_on_syslog) {
  static const char *const names[] = {"user",   "daemon", "auth",   "authpriv", "local0", "local1",
                                      "local2", "local3", "local4", "local5",   "local6", "local7"};
  const char *v = ZSTR_VAL(new_value);
  if (*v == '\0') {
    *(char **)ZEND_INI_GET_ADDR() = NULL;
    return SUCCESS;
  }
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
    if (strcasecmp(v, names[i]) == 0) {
      *(char **)ZEND_INI_GET_ADDR() = ZSTR_VAL(new_value);
      return SUCCESS;
    }
  }
  return velk_refuse(entry, new_value, "user, daemon, auth, authpriv, local0 .. local7, or empty");
}

/* Every setting is system-only, as opcache's are: php.ini, the command line
 * and a pool's php_admin_value set them; a script's ini_set, a .user.ini or
 * an .htaccess written by an attacker cannot turn blocking off, send the
 * verdicts elsewhere or change the fold. */
PHP_INI_BEGIN()
  STD_PHP_INI_ENTRY("velk.mode", "block", PHP_INI_SYSTEM, velk_on_mode, mode, zend_velk_globals,
                    velk_globals)
  STD_PHP_INI_ENTRY("velk.fold_limit", "0", PHP_INI_SYSTEM, velk_on_count, fold_limit,
                    zend_velk_globals, velk_globals)
  STD_PHP_INI_ENTRY("velk.log", "", PHP_INI_SYSTEM, velk_on_path, log, zend_velk_globals,
                    velk_globals)
  STD_PHP_INI_ENTRY("velk.log_format", "text", PHP_INI_SYSTEM, velk_on_format, log_format,
                    zend_velk_globals, velk_globals)
  STD_PHP_INI_ENTRY("velk.reload_interval", "30", PHP_INI_SYSTEM, velk_on_count,
                    reload_interval, zend_velk_globals, velk_globals)
  STD_PHP_INI_ENTRY("velk.syslog", "", PHP_INI_SYSTEM, velk_on_syslog, syslog, zend_velk_globals,
                    velk_globals)
  STD_PHP_INI_ENTRY("velk.trusted_proxies", "", PHP_INI_SYSTEM, velk_on_path, trusted_proxies,
                    zend_velk_globals, velk_globals)
  STD_PHP_INI_ENTRY("velk.log_rate_limit", "0", PHP_INI_SYSTEM, velk_on_count, log_rate_limit,
                    zend_velk_globals, velk_globals)
  STD_PHP_INI_ENTRY("velk.log_key", "", PHP_INI_SYSTEM, velk_on_path, log_key, zend_velk_globals,
                    velk_globals)
  STD_PHP_INI_ENTRY("velk.metrics_file", "", PHP_INI_SYSTEM, velk_on_path, metrics_file,
                    zend_velk_globals, velk_globals)
  /* Where the files written by requests are remembered; empty keeps none.
   * System only: a .user.ini a request wrote must not point it away. */
  STD_PHP_INI_ENTRY("velk.provenance_dir", VELK_PROV_DEFAULT_DIR, PHP_INI_SYSTEM, velk_on_path,
                    provenance_dir, zend_velk_globals, velk_globals)
PHP_INI_END()

void velk_settings_startup(int type, int module_number) {
  /* The defaults the entries start from, should one of them be refused. */
  VELK_G(mode) = VELK_MODE_BLOCK;
  VELK_G(log_format) = VELK_FORMAT_TEXT;
  VELK_G(fold_limit) = 0;
  VELK_G(reload_interval) = 30;
  VELK_G(log) = NULL;
  VELK_G(syslog) = NULL;
  VELK_G(trusted_proxies) = NULL;
  VELK_G(log_rate_limit) = 0;
  VELK_G(log_key) = NULL;
  VELK_G(metrics_file) = NULL;
  VELK_G(provenance_dir) = NULL;
  REGISTER_INI_ENTRIES();
}

void velk_settings_shutdown(int type, int module_number) { UNREGISTER_INI_ENTRIES(); }

const char *velk_mode_name(zend_long mode) {
  switch (mode) {
    case VELK_MODE_OFF:
      return "off";
    case VELK_MODE_LOG:
      return "log";
    default:
      return "block";
  }
}
