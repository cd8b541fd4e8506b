/* velk_reload.h - the rule database in use: loaded at module start, looked
 * at again at most once per velk.reload_interval at request start, and
 * reloaded when the installed files changed and the new set loads.
 *
 * Loading at module start means an FPM master loads once and every worker
 * inherits the mapping through fork. */
#ifndef VELK_RELOAD_H
#define VELK_RELOAD_H

#include <php.h>

#ifndef VELK_PHP_OPTS_DIR
#define VELK_PHP_OPTS_DIR "/usr/share/velk-php-opts/"
#endif

/* Whether a rule database is loaded. */
extern bool velk_loaded;

/* Module start: records the files' state and loads them. */
void velk_rules_startup(void);
/* Module end: releases the engine's copy, flow and script name. */
void velk_rules_shutdown(void);
/* Request start: reloads when the interval passed and the files changed
 * (unhooking and hooking again by the new dictionary). */
void velk_rules_maybe_reload(void);

#endif
