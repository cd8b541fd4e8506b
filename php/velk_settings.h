/* velk_settings.h - the extension's settings (velk.* in php.ini).
 *
 * Every setting is a module global filled by its STD_PHP_INI_ENTRY; the
 * parsers refuse values they do not know, so a typo keeps the default
 * rather than reading as something weaker. */
#ifndef VELK_SETTINGS_H
#define VELK_SETTINGS_H

#include <php.h>

/* velk.mode */
#define VELK_MODE_OFF 0
#define VELK_MODE_LOG 1
#define VELK_MODE_BLOCK 2

/* velk.log_format */
#define VELK_FORMAT_TEXT 0
#define VELK_FORMAT_JSON 1

ZEND_BEGIN_MODULE_GLOBALS(velk)
  zend_long mode;            /* VELK_MODE_* */
  zend_long log_format;      /* VELK_FORMAT_* */
  zend_long fold_limit;      /* flow fold limit handed to the engine, 0 = its default */
  zend_long reload_interval; /* seconds between looks at the installed rule files */
  char *log;                 /* verdict log file, NULL or "" = PHP's error log */
  char *syslog;              /* syslog facility to copy every line to, NULL = none */
  char *trusted_proxies;     /* addresses/networks whose X-Forwarded-For is believed */
  zend_long log_rate_limit;  /* verdict lines per rule and worker a minute, 0 = no limit */
  char *log_key;             /* file of the key that authenticates every line, NULL = none */
  char *metrics_file;        /* the pool's shared verdict counter file, NULL = none */
  char *provenance_dir;      /* directory of the provenance store, NULL = none kept */
ZEND_END_MODULE_GLOBALS(velk)

ZEND_EXTERN_MODULE_GLOBALS(velk)
#define VELK_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(velk, v)

/* Registers the velk.* entries (MINIT) and removes them (MSHUTDOWN). */
void velk_settings_startup(int type, int module_number);
void velk_settings_shutdown(int type, int module_number);

/* The name of a mode, for velk_status and phpinfo. */
const char *velk_mode_name(zend_long mode);

#endif
