/* velk_status.h - what is live: the rule set in use, its loads and reloads,
 * verdict counters; velk_status(), `php --ri velk`, the start and reload
 * summary lines, and the pool's shared counter file (velk.metrics_file,
 * read by `velk_rules metrics`). */
#ifndef VELK_STATUS_H
#define VELK_STATUS_H

#include <php.h>

#include "velk_verdict.h"

/* Counts one verdict of rule_id (in this worker and in the pool's counter
 * file); dropped says its log line was dropped by the rate limit. */
void velk_status_count_verdict(int32_t rule_id, velk_verdict v, bool dropped);

/* A rule set was loaded (at module start, or by a reload when reload is
 * true): records when and what, and writes the summary line. */
void velk_status_loaded(bool reload);
/* A load or reload failed: why (kept as the last reload error, logged). */
void velk_status_load_failed(bool reload, const char *why);

/* Why the extension does not protect, or NULL when it does. Set by module
 * start when the extension cannot hook (for example loaded too late). */
extern const char *velk_inactive_reason;

/* velk_status()'s array, and the rows of `php --ri velk`. */
void velk_status_fill(zval *out);
void velk_status_info(void);

/* Module end: unmaps the counter file. */
void velk_status_shutdown(void);

#endif
