/* velk_reload.c - loading and reloading the installed rule files. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <php.h>

#include <velk_engine.h>

#include "velk_hooks.h"
#include "velk_reload.h"
#include "velk_status.h"
#include "velk_settings.h"
#include "velk_verdict.h"

bool velk_loaded = false;
/* Whether "protection off" was logged since the last successful load. */
static bool velk_off_logged = false;
/* When the rule files were last looked at. */
static time_t velk_last_check = 0;

/* The files the loader chooses between, relative to the options directory,
 * and what they were when the rules in use were loaded. */
static const char *const velk_rule_files[] = {
    ".rules.v2",
    "sigs/PA_RULES_VERSION/.rules.v2",
    ".rules",
    ".rulesdump",
    "sigs/PA_RULES_VERSION/.rules",
    "sigs/PA_RULES_VERSION/.rulesdump",
    "rules_whitelist",
    "phpvelk.compiled.rules/autorules.slist",
    "phpvelk.compiled.rules/autorules.slistdump",
    "pd-combined-compiled",
};
#define VELK_RULE_FILE_COUNT (sizeof velk_rule_files / sizeof velk_rule_files[0])

/* What identifies one state of a file: a reinstall renames a new file into
 * place, so it has a new inode even when its size and (whole-second)
 * modification time equal the old one's. */
typedef struct velk_file_state {
  int64_t exists;
  int64_t mtime_sec;
  int64_t mtime_nsec;
  int64_t ino;
  int64_t size;
} velk_file_state;

static velk_file_state velk_files_loaded[VELK_RULE_FILE_COUNT];

static void velk_files_stat(velk_file_state *out) {
  memset(out, 0, sizeof(velk_file_state) * VELK_RULE_FILE_COUNT);
  for (size_t i = 0; i < VELK_RULE_FILE_COUNT; i++) {
    char path[VELK_PATH_MAX];
    struct stat st;
    if (snprintf(path, sizeof path, "%s%s", VELK_PHP_OPTS_DIR, velk_rule_files[i]) >=
        (int)sizeof path)
      continue;
    if (stat(path, &st) != 0) continue;
    out[i].exists = 1;
    out[i].mtime_sec = st.st_mtim.tv_sec;
    out[i].mtime_nsec = st.st_mtim.tv_nsec;
    out[i].ino = (int64_t)st.st_ino;
    out[i].size = st.st_size;
  }
}

static void velk_protection_off(int32_t rc) {
  velk_loaded = false;
  if (velk_off_logged) return;
  velk_off_logged = true;
  char msg[160];
  snprintf(msg, sizeof msg, "protection off: no rule database could be loaded from %s (code %d)",
           VELK_PHP_OPTS_DIR, (int)rc);
  velk_status_load_failed(false, msg);
}

/* Loads the installed rules, replacing whatever was loaded. */
static void velk_load(void) {
  velk_free_queue();
  int32_t rc = velk_make_global_copy(NULL);
  if (rc != VELK_LOAD_OK) {
    velk_protection_off(rc);
    return;
  }
  velk_load_exclude_list(NULL);
  velk_loaded = true;
  velk_off_logged = false;
}

/* Whether the installed rules load, tried in a child process: a set that
 * does not load (or takes the loader down) leaves this process with the
 * rules it has. */
static bool velk_rules_load_in_child(void) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int32_t rc = velk_make_global_copy(NULL);
    _exit(rc == VELK_LOAD_OK ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void velk_rules_startup(void) {
  velk_files_stat(velk_files_loaded);
  velk_load();
  velk_last_check = time(NULL);
}

void velk_rules_shutdown(void) {
  velk_free_cur_php_fname();
  velk_free_queue();
  velk_free_global_copy();
}

void velk_rules_maybe_reload(void) {
  time_t now = time(NULL);
  if (velk_last_check != 0 && now - velk_last_check < (time_t)VELK_G(reload_interval)) return;
  velk_last_check = now;
  velk_file_state cur[VELK_RULE_FILE_COUNT];
  velk_files_stat(cur);
  if (memcmp(cur, velk_files_loaded, sizeof cur) == 0) return;
  /* Whatever happens, this state of the files has been dealt with: a set
   * that fails is tried again only once the files change again. */
  memcpy(velk_files_loaded, cur, sizeof cur);
  if (!velk_rules_load_in_child()) {
    if (velk_loaded) {
      velk_status_load_failed(true,
                              "the installed rules changed but do not load; keeping the rules in use");
    } else {
      velk_protection_off(-1);
    }
    return;
  }
  velk_hooks_mark();
  velk_hooks_unhook_all();
  velk_load();
  bool added = velk_hooks_resolve();
  if (velk_loaded) velk_status_loaded(true);
  if (added) velk_hooks_recompile_if_jit();
}
