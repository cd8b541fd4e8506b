/* velk_status.c - the live rule set, counters, status and the shared
 * counter file. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <php.h>
#include <SAPI.h>
#include <ext/standard/info.h>
#include <zend_smart_str.h>

#include <velk_engine.h>

#include "velk_hooks.h"
#include "velk_log.h"
#include "velk_reload.h"
#include "velk_settings.h"
#include "velk_status.h"

/* Keeps one process's record of rule loads and verdicts and reports it as log notices, as an array
   and as phpinfo rows. Load results arrive from the reload code and update velk_stat; each counted
   verdict goes there and, when velk.metrics_file is set, also into a memory-mapped file that
   several workers share. That file is mapped at the first verdict a process counts, so a forked
   worker makes its own mapping. The reports read velk_stat and the engine's current state, not the
   shared file, so their numbers cover this process. */
const char *velk_inactive_reason = NULL;

/* This worker's view; an FPM worker inherits the master's load facts. */
static struct {
  time_t loaded_at;        /* when the rule set in use was loaded, 0 = never */
  uint64_t reloads;        /* successful reloads since module start */
  uint64_t reload_errors;  /* failed loads and reloads */
  time_t last_error_at;
  /* Stays set after a later successful load, so a text here does not mean that the rules in use
     are bad; compare last_error_at with loaded_at. */
  char last_error[256];
  uint64_t verdicts[4];    /* by velk_verdict */
  uint64_t lines_dropped;
} velk_stat;

static const char *velk_form_name(void) {
  if (!velk_loaded) return "none";
  return velk_get_database_version() == VELK_DB_VERSION_FLAT ? "flat" : "region";
}

/* Sixteen hex digits plus the terminator take 17 of the 24 bytes. Leading zeros are kept, so
   0x1a2b reads 0000000000001a2b. */
static void velk_serial(char out[24]) {
  snprintf(out, 24, "%016llx", (unsigned long long)velk_get_current_db_sig());
}

/* ---- The pool's counter file -------------------------------------------- */

static velk_metrics_slot *velk_metrics_slots = NULL;
static void *velk_metrics_map = NULL;
/* A forked child inherits these variables with the parent's pid in them, and the mismatch with
   getpid() makes it start afresh, after an inherited failure too. */
static pid_t velk_metrics_pid = 0; /* the process that mapped it */
static bool velk_metrics_failed = false;

/* Lays out a new (empty) counter file; called under the file's lock. */
static bool velk_metrics_layout(int fd) {
  /* Growing the file from empty fills it with zeros, which is what marks every slot as free for
     velk_metrics_add. */
  if (ftruncate(fd, (off_t)VELK_METRICS_FILE_SIZE(VELK_METRICS_SLOTS)) != 0) return false;
  velk_metrics_header h;
  memset(&h, 0, sizeof h);
  memcpy(h.magic, VELK_METRICS_MAGIC, 8);
  h.version = VELK_METRICS_VERSION;
  h.slot_count = VELK_METRICS_SLOTS;
  h.created = (uint64_t)time(NULL);
  return pwrite(fd, &h, sizeof h, 0) == (ssize_t)sizeof h;
}

/* Maps the counter file named by velk.metrics_file, laying it out when it
 * is new. Each process maps it for itself (after fork: the master never
 * counts), once; a file that is not a counter file is left alone and
 * counting stays off in this process, with one log line. */
static velk_metrics_slot *velk_metrics(void) {
  const char *path = VELK_G(metrics_file);
  if (path == NULL) return NULL;
  if (velk_metrics_slots != NULL && velk_metrics_pid == getpid()) return velk_metrics_slots;
  if (velk_metrics_failed && velk_metrics_pid == getpid()) return NULL;
  velk_metrics_pid = getpid();
  velk_metrics_slots = NULL;
  /* Assume failure until the mapping stands, so that whichever step fails, later verdicts in this
     process return early instead of opening the file and logging again. */
  velk_metrics_failed = true;
  const size_t size = VELK_METRICS_FILE_SIZE(VELK_METRICS_SLOTS);
  /* O_NOFOLLOW refuses a path whose last component is a symbolic link, and O_CLOEXEC keeps the
     descriptor out of programs the process executes. */
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    velk_log_notice_event("metrics_unavailable", "the counter file cannot be opened; counting off",
                          NULL);
    return NULL;
  }
  bool ok = false;
  struct stat st;
  /* The exclusive lock makes the size test and the layout one step: of two workers that start
     together, the second waits, then finds the full size and checks the header instead of laying
     the file out again. */
  if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size == 0) {
      ok = velk_metrics_layout(fd);
    } else if ((size_t)st.st_size == size) {
      velk_metrics_header h;
      ok = pread(fd, &h, sizeof h, 0) == (ssize_t)sizeof h &&
           memcmp(h.magic, VELK_METRICS_MAGIC, 8) == 0 && h.version == VELK_METRICS_VERSION &&
           h.slot_count == VELK_METRICS_SLOTS;
    }
  }
  flock(fd, LOCK_UN);
  if (ok) {
    /* MAP_SHARED makes the increments visible to the other workers. The mapping outlives the close
       of fd below. */
    void *map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      velk_metrics_map = map;
      velk_metrics_slots = (velk_metrics_slot *)((char *)map + sizeof(velk_metrics_header));
      velk_metrics_failed = false;
    }
  }
  close(fd);
  if (velk_metrics_slots == NULL)
    velk_log_notice_event("metrics_unavailable",
                          "the counter file is not a velk counter file; counting off", NULL);
  return velk_metrics_slots;
}

/* Finds the slot of this rule and action by linear probing, without a lock. Slots are never freed,
   so reaching a free one proves that the key is not further along. The last slot is kept out of
   the probing for overflow. */
static void velk_metrics_add(int32_t rule_id, uint32_t action) {
  velk_metrics_slot *slots = velk_metrics();
  if (slots == NULL) return;
  const uint64_t key = VELK_METRICS_KEY(rule_id, action);
  /* The shift keeps the top 24 bits of the product. The probe wraps: after slot VELK_METRICS_SLOTS
     - 2 comes slot 0. */
  uint32_t h = (uint32_t)((key * 0x9E3779B97F4A7C15ull) >> 40) % (VELK_METRICS_SLOTS - 1);
  for (uint32_t i = 0; i < VELK_METRICS_SLOTS - 1; i++) {
    velk_metrics_slot *s = &slots[(h + i) % (VELK_METRICS_SLOTS - 1)];
    uint64_t seen = __atomic_load_n(&s->key, __ATOMIC_ACQUIRE);
    /* Key 0 means free, so a real key must not be 0. If another worker claims the slot first,
       expected receives its key: the same key is counted here, a different one sends the probe on. */
    if (seen == 0) {
      uint64_t expected = 0;
      if (__atomic_compare_exchange_n(&s->key, &expected, key, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE))
        seen = key;
      else
        seen = expected;
    }
    if (seen == key) {
      /* Relaxed order is enough because no other data depends on the count. */
      __atomic_fetch_add(&s->count, 1, __ATOMIC_RELAXED);
      return;
    }
  }
  /* Every other slot holds a different key, so this verdict is counted without its rule. Workers
     may race on the store, as all of them write the same key. */
  velk_metrics_slot *last = &slots[VELK_METRICS_SLOTS - 1];
  __atomic_store_n(&last->key, VELK_METRICS_KEY_OVERFLOW, __ATOMIC_RELEASE);
  __atomic_fetch_add(&last->count, 1, __ATOMIC_RELAXED);
}

void velk_status_shutdown(void) {
  /* A child that inherited the mapping without counting anything only forgets the pointers. */
  if (velk_metrics_map != NULL && velk_metrics_pid == getpid())
    munmap(velk_metrics_map, VELK_METRICS_FILE_SIZE(VELK_METRICS_SLOTS));
  velk_metrics_map = NULL;
  velk_metrics_slots = NULL;
}

/* ---- Counting ----------------------------------------------------------- */

void velk_status_count_verdict(int32_t rule_id, velk_verdict v, bool dropped) {
  static const uint32_t actions[] = {0, VELK_METRICS_RECORDED, VELK_METRICS_LOGGED,
                                     VELK_METRICS_BLOCKED};
  /* This range test also keeps both array indexes below in bounds. */
  if (v <= VELK_VERDICT_NONE || v > VELK_VERDICT_BLOCKED) return;
  velk_stat.verdicts[v]++;
  velk_metrics_add(rule_id, actions[v]);
  /* Counted on top of the verdict: a blocked one whose line was dropped adds one to blocked and
     one to lines_dropped. */
  if (dropped) {
    velk_stat.lines_dropped++;
    velk_metrics_add(rule_id, VELK_METRICS_LINES_DROPPED);
  }
}

/* ---- Loads -------------------------------------------------------------- */

void velk_status_loaded(bool reload) {
  /* Loading does not set this itself; the caller reports here, after resolving the hooks, because
     the notice includes their number. */
  velk_stat.loaded_at = time(NULL);
  if (reload) velk_stat.reloads++;
  char serial[24], fields[256], message[256];
  velk_serial(serial);
  /* Values go in without JSON escaping, so a build that overrides VELK_PHP_OPTS_DIR must keep
     quotes and backslashes out of it. */
  snprintf(fields, sizeof fields,
           ",\"options_dir\":\"%s\",\"form\":\"%s\",\"ruleset\":\"%s\",\"hooked\":%ld,"
           "\"mode\":\"%s\"",
           VELK_PHP_OPTS_DIR, velk_form_name(), serial, (long)velk_hooks_count(),
           velk_mode_name(VELK_G(mode)));
  snprintf(message, sizeof message, "%s rule set %s (%s form, %ld hooked functions, mode %s)",
           reload ? "rules reloaded:" : "started with", serial, velk_form_name(),
           (long)velk_hooks_count(), velk_mode_name(VELK_G(mode)));
  /* Every command-line run of PHP starts the module: its start line would
   * be noise on the terminal of each cron job. It is written to a
   * dedicated log, and by the servers. */
  if (!reload && VELK_G(log) == NULL && strcmp(sapi_module.name, "cli") == 0) return;
  velk_log_notice_event(reload ? "rules_reloaded" : "started", message, fields);
}

/* The flag only picks the event name; a failed first load counts in reload_errors too. The text is
   copied, cut to 255 characters, so the caller may pass a local buffer. */
void velk_status_load_failed(bool reload, const char *why) {
  velk_stat.reload_errors++;
  velk_stat.last_error_at = time(NULL);
  snprintf(velk_stat.last_error, sizeof velk_stat.last_error, "%s", why);
  velk_log_notice_event(reload ? "reload_failed" : "protection_off", why, NULL);
}

/* ---- Status ------------------------------------------------------------- */

static void velk_time_text(time_t t, char out[32]) {
  if (t == 0) {
    strcpy(out, "never");
    return;
  }
  struct tm tm;
  /* UTC, as the Z suffix states: 86400 gives 1970-01-02T00:00:00Z. */
  gmtime_r(&t, &tm);
  strftime(out, 32, "%Y-%m-%dT%H:%M:%SZ", &tm);
}

/* Expects out to be an initialised array. The strings are copied into it, so the local buffers may
   go. */
void velk_status_fill(zval *out) {
  char serial[24], when[32], err_when[32];
  velk_serial(serial);
  velk_time_text(velk_stat.loaded_at, when);
  velk_time_text(velk_stat.last_error_at, err_when);
  /* The first match wins: with the mode off the state is "off" even while rules are loaded.
     velk_status_info repeats this order, so change both together. */
  add_assoc_string(out, "state", velk_inactive_reason != NULL ? "inactive"
                                 : VELK_G(mode) == VELK_MODE_OFF ? "off"
                                 : velk_loaded                   ? "active"
                                                                 : "no rules");
  add_assoc_string(out, "options_dir", VELK_PHP_OPTS_DIR);
  add_assoc_string(out, "ruleset", velk_loaded ? serial : "");
  /* Stored as a signed integer: a 64-bit signature with its top bit set shows as negative here,
     while ruleset gives the same bits in hex. */
  add_assoc_long(out, "signature", velk_loaded ? (zend_long)velk_get_current_db_sig() : 0);
  add_assoc_string(out, "loaded_at", when);
  add_assoc_long(out, "reloads", (zend_long)velk_stat.reloads);
  add_assoc_long(out, "reload_errors", (zend_long)velk_stat.reload_errors);
  add_assoc_string(out, "last_reload_error", velk_stat.last_error);
  add_assoc_string(out, "last_reload_error_at", err_when);
  zval counts;
  array_init(&counts);
  add_assoc_long(&counts, "recorded", (zend_long)velk_stat.verdicts[VELK_VERDICT_RECORDED]);
  add_assoc_long(&counts, "logged", (zend_long)velk_stat.verdicts[VELK_VERDICT_LOGGED]);
  add_assoc_long(&counts, "blocked", (zend_long)velk_stat.verdicts[VELK_VERDICT_BLOCKED]);
  add_assoc_long(&counts, "lines_dropped", (zend_long)velk_stat.lines_dropped);
  /* Ownership of counts passes to out, so it must not be destroyed here. */
  add_assoc_zval(out, "verdicts", &counts);
  add_assoc_string(out, "metrics_file", VELK_G(metrics_file) ? VELK_G(metrics_file) : "");
}

void velk_status_info(void) {
  char serial[24], when[32], buf[64];
  velk_serial(serial);
  velk_time_text(velk_stat.loaded_at, when);
  php_info_print_table_row(2, "State",
                           velk_inactive_reason != NULL  ? "inactive"
                           : VELK_G(mode) == VELK_MODE_OFF ? "off"
                           : velk_loaded                   ? "active"
                                                           : "no rules (protection off)");
  if (velk_inactive_reason != NULL)
    php_info_print_table_row(2, "Inactive because", velk_inactive_reason);
  php_info_print_table_row(2, "Options directory", VELK_PHP_OPTS_DIR);
  php_info_print_table_row(2, "Rule database",
                           !velk_loaded ? "none"
                           : velk_get_database_version() == VELK_DB_VERSION_FLAT ? "flat"
                                                                                 : "region dump");
  php_info_print_table_row(2, "Rule set", velk_loaded ? serial : "-");
  php_info_print_table_row(2, "Loaded at", when);
  snprintf(buf, sizeof buf, "%ld", (long)velk_hooks_count());
  php_info_print_table_row(2, "Hooked functions", buf);
  snprintf(buf, sizeof buf, "%llu", (unsigned long long)velk_stat.reloads);
  php_info_print_table_row(2, "Reloads", buf);
  php_info_print_table_row(2, "Last reload error",
                           velk_stat.last_error[0] ? velk_stat.last_error : "-");
  /* Under FPM, successive page loads can reach different workers and so show different numbers.
     snprintf cuts the text if very large counts outgrow buf. */
  snprintf(buf, sizeof buf, "recorded %llu, logged %llu, blocked %llu",
           (unsigned long long)velk_stat.verdicts[VELK_VERDICT_RECORDED],
           (unsigned long long)velk_stat.verdicts[VELK_VERDICT_LOGGED],
           (unsigned long long)velk_stat.verdicts[VELK_VERDICT_BLOCKED]);
  php_info_print_table_row(2, "Verdicts (this process)", buf);
}
