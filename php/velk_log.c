/* velk_log.c - verdict and notice lines (text or JSON), their request
 * facts, the per-rule rate limit and syslog. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <php.h>
#include <SAPI.h>
#include <zend_smart_str.h>

#include "velk_log.h"
#include "velk_settings.h"

/* ---- Escaping ----------------------------------------------------------- */

/* Length of the valid UTF-8 sequence at s (at most n bytes), or 0. */
static size_t velk_utf8_len(const unsigned char *s, size_t n) {
  unsigned char c = s[0];
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

void velk_log_json_str(smart_str *out, const char *text, size_t n) {
  const unsigned char *s = (const unsigned char *)(text != NULL ? text : "");
  if (text == NULL) n = 0;
  smart_str_appendc(out, '"');
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      smart_str_appendc(out, '\\');
      smart_str_appendc(out, (char)c);
      i++;
    } else if (c == '\n') {
      smart_str_appendl(out, "\\n", 2);
      i++;
    } else if (c == '\r') {
      smart_str_appendl(out, "\\r", 2);
      i++;
    } else if (c == '\t') {
      smart_str_appendl(out, "\\t", 2);
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      smart_str_append_printf(out, "\\u%04x", c);
      i++;
    } else {
      size_t len = velk_utf8_len(s + i, n - i);
      if (len == 0) {
        smart_str_append_printf(out, "\\u%04x", c);
        i++;
      } else {
        smart_str_appendl(out, (const char *)s + i, len);
        i += len;
      }
    }
  }
  smart_str_appendc(out, '"');
}

static void velk_json_cstr(smart_str *out, const char *text) {
  velk_log_json_str(out, text, text != NULL ? strlen(text) : 0);
}

/* Text for the plain format: control bytes, bytes above 0x7E, the quote
 * and the backslash become \xHH, so that a value can neither start a line
 * of its own nor end its quotes early. */
static void velk_text_str(smart_str *out, const char *text, size_t n) {
  const unsigned char *s = (const unsigned char *)(text != NULL ? text : "");
  if (text == NULL) n = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < 0x20 || s[i] >= 0x7F || s[i] == '"' || s[i] == '\\') {
      smart_str_append_printf(out, "\\x%02x", s[i]);
    } else {
      smart_str_appendc(out, (char)s[i]);
    }
  }
}

static void velk_text_cstr(smart_str *out, const char *text) {
  velk_text_str(out, text, text != NULL ? strlen(text) : 0);
}

/* ---- Request facts ------------------------------------------------------ */

/* Bounds of the request facts a line carries; longer values are cut (and
 * the URI says so with a trailing "..."). */
#define VELK_LOG_ID_MAX 64
#define VELK_LOG_METHOD_MAX 16
#define VELK_LOG_HOST_MAX 256
#define VELK_LOG_URI_MAX 1024
#define VELK_LOG_ADDR_MAX 64 /* INET6_ADDRSTRLEN with room */

typedef struct velk_request_facts {
  bool ready;
  char id[VELK_LOG_ID_MAX + 1];
  char method[VELK_LOG_METHOD_MAX + 1];
  char host[VELK_LOG_HOST_MAX + 1];
  char uri[VELK_LOG_URI_MAX + 4];
  char client[VELK_LOG_ADDR_MAX + 1]; /* the client as far as trusted proxies tell */
  char peer[VELK_LOG_ADDR_MAX + 1];   /* REMOTE_ADDR, the address that connected */
} velk_request_facts;

static velk_request_facts velk_req;
/* Requests this process has started, for ids made here. */
static uint64_t velk_request_serial = 0;

/* A server variable: FastCGI parameters under FPM, the environment under
 * the CLI. Copied (cut) into out; "" when absent. */
static void velk_server_var(const char *name, char *out, size_t cap) {
  char *v = sapi_getenv(name, strlen(name));
  const char *value = v != NULL ? v : getenv(name);
  out[0] = '\0';
  if (value != NULL) {
    size_t n = strlen(value);
    if (n >= cap) n = cap - 1;
    memcpy(out, value, n);
    out[n] = '\0';
  }
  if (v != NULL) efree(v);
}

/* An id a web server hands over (nginx's $request_id passed as REQUEST_ID,
 * Apache's mod_unique_id as UNIQUE_ID) is kept when it looks like one; the
 * client cannot set these (its headers arrive as HTTP_*). */
static bool velk_id_usable(const char *id) {
  size_t n = strlen(id);
  if (n == 0 || n > VELK_LOG_ID_MAX) return false;
  for (size_t i = 0; i < n; i++) {
    char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          c == '-' || c == '_' || c == '@'))
      return false;
  }
  return true;
}

static void velk_make_request_id(void) {
  velk_server_var("REQUEST_ID", velk_req.id, sizeof velk_req.id);
  if (!velk_id_usable(velk_req.id)) velk_server_var("UNIQUE_ID", velk_req.id, sizeof velk_req.id);
  if (velk_id_usable(velk_req.id)) return;
  /* Unique across the processes of a machine: start time of the request,
   * the worker's pid and its own request count. */
  snprintf(velk_req.id, sizeof velk_req.id, "%llx-%x-%llx", (unsigned long long)time(NULL),
           (unsigned)getpid(), (unsigned long long)velk_request_serial);
}

/* Whether addr is one of the trusted proxies: a list of addresses and IPv4
 * or IPv6 networks (a.b.c.d/n, x::/n) separated by commas or spaces. */
static bool velk_addr_trusted(const char *addr) {
  const char *list = VELK_G(trusted_proxies);
  if (list == NULL || *addr == '\0') return false;
  unsigned char a[16];
  int family = strchr(addr, ':') != NULL ? AF_INET6 : AF_INET;
  if (inet_pton(family, addr, a) != 1) return false;
  const size_t alen = family == AF_INET ? 4 : 16;
  const char *p = list;
  while (*p) {
    while (*p == ',' || *p == ' ' || *p == '\t') p++;
    const char *start = p;
    while (*p && *p != ',' && *p != ' ' && *p != '\t') p++;
    size_t n = (size_t)(p - start);
    if (n == 0 || n >= 64) continue;
    char item[64];
    memcpy(item, start, n);
    item[n] = '\0';
    long bits = (long)alen * 8;
    char *slash = strchr(item, '/');
    if (slash != NULL) {
      *slash = '\0';
      char *end = NULL;
      bits = strtol(slash + 1, &end, 10);
      if (end == slash + 1 || *end != '\0' || bits < 0 || bits > (long)alen * 8) continue;
    }
    unsigned char net[16];
    if (inet_pton(family, item, net) != 1) continue;
    size_t whole = (size_t)bits / 8;
    unsigned rest = (unsigned)bits % 8;
    if (memcmp(a, net, whole) != 0) continue;
    if (rest != 0) {
      unsigned char mask = (unsigned char)(0xFF << (8 - rest));
      if ((a[whole] & mask) != (net[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

/* The client: REMOTE_ADDR, unless that is a trusted proxy; then the
 * X-Forwarded-For entries are read from the right (the nearest hop first)
 * and the first one that is not a trusted proxy is the client. Entries left
 * of it were written by the client and are never believed. */
static void velk_find_client(void) {
  memcpy(velk_req.client, velk_req.peer, sizeof velk_req.client);
  if (!velk_addr_trusted(velk_req.peer)) return;
  char xff[1024];
  velk_server_var("HTTP_X_FORWARDED_FOR", xff, sizeof xff);
  size_t end = strlen(xff);
  while (end > 0) {
    size_t start = end;
    while (start > 0 && xff[start - 1] != ',') start--;
    char hop[VELK_LOG_ADDR_MAX + 1];
    size_t a = start, b = end;
    while (a < b && (xff[a] == ' ' || xff[a] == '\t')) a++;
    while (b > a && (xff[b - 1] == ' ' || xff[b - 1] == '\t')) b--;
    if (b - a == 0 || b - a > VELK_LOG_ADDR_MAX) return; /* unreadable: keep the last good one */
    memcpy(hop, xff + a, b - a);
    hop[b - a] = '\0';
    unsigned char probe[16];
    if (inet_pton(strchr(hop, ':') != NULL ? AF_INET6 : AF_INET, hop, probe) != 1) return;
    memcpy(velk_req.client, hop, b - a + 1);
    if (!velk_addr_trusted(hop)) return;
    end = start > 0 ? start - 1 : 0;
  }
}

static const velk_request_facts *velk_request(void) {
  if (velk_req.ready) return &velk_req;
  velk_req.ready = true;
  if (velk_req.id[0] == '\0') velk_make_request_id();
  velk_server_var("REQUEST_METHOD", velk_req.method, sizeof velk_req.method);
  velk_server_var("HTTP_HOST", velk_req.host, sizeof velk_req.host);
  velk_server_var("REQUEST_URI", velk_req.uri, VELK_LOG_URI_MAX + 1);
  if (strlen(velk_req.uri) == VELK_LOG_URI_MAX) strcpy(velk_req.uri + VELK_LOG_URI_MAX, "...");
  velk_server_var("REMOTE_ADDR", velk_req.peer, sizeof velk_req.peer);
  velk_find_client();
  return &velk_req;
}

const char *velk_log_request_id(void) {
  if (velk_req.id[0] == '\0') velk_make_request_id();
  return velk_req.id;
}

void velk_log_request_start(void) {
  velk_request_serial++;
  velk_req.ready = false;
  velk_req.id[0] = '\0';
}

void velk_log_request_end(void) { velk_req.ready = false; }

/* ---- Output ------------------------------------------------------------- */

static bool velk_syslog_open = false;

static int velk_syslog_facility(const char *name) {
  static const struct {
    const char *name;
    int facility;
  } names[] = {{"user", LOG_USER},     {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},
               {"authpriv", LOG_AUTHPRIV}, {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
               {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
               {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
    if (strcasecmp(name, names[i].name) == 0) return names[i].facility;
  return -1;
}

static void velk_log_line(const char *line, size_t len, int priority, bool error_log_too) {
  const char *facility_name = VELK_G(syslog);
  if (facility_name != NULL) {
    int facility = velk_syslog_facility(facility_name);
    if (facility >= 0) {
      if (!velk_syslog_open) {
        openlog("velk", LOG_PID | LOG_NDELAY, facility);
        velk_syslog_open = true;
      }
      syslog(facility | priority, "%.*s", (int)len, line);
    }
  }
  if (VELK_G(log) != NULL) {
    int fd = open(VELK_G(log), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd >= 0) {
      struct iovec iov[2] = {{(void *)line, len}, {(void *)"\n", 1}};
      ssize_t w = writev(fd, iov, 2);
      close(fd);
      if (w == (ssize_t)(len + 1) && !error_log_too) return;
    }
  }
  php_log_err_with_severity((char *)line, priority == LOG_ALERT ? LOG_ALERT : LOG_NOTICE);
}

void velk_log_shutdown(void) {
  if (velk_syslog_open) {
    closelog();
    velk_syslog_open = false;
  }
}

/* RFC 3339 time in milliseconds, UTC: 2026-12-21T06:35:44.123Z */
static void velk_stamp(char out[32]) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  size_t n = strftime(out, 32, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(out + n, 32 - n, ".%03dZ", (int)(ts.tv_nsec / 1000000));
}

/* The members every JSON line opens with. */
static void velk_json_head(smart_str *line, const char *type) {
  char stamp[32];
  velk_stamp(stamp);
  smart_str_append_printf(line, "{\"schema\":%d,\"time\":\"%s\",\"type\":\"%s\",\"pid\":%d",
                          VELK_LOG_SCHEMA, stamp, type, (int)getpid());
}

static void velk_text_head(smart_str *line) {
  char stamp[32];
  velk_stamp(stamp);
  smart_str_appends(line, stamp);
  smart_str_appends(line, " velk: ");
}

/* ---- Authentication of lines ------------------------------------------- */

/* The per-install key (velk.log_key), read once at module start, when the
 * master still has the rights to read a file only root can. With a key,
 * every line ends in a MAC over all that stands before it, so a line an
 * application wrote into the same log (error_log() writes PHP's error log
 * too) can be told from the extension's own: `velk_rules
 * whitelist-from-log --key` counts only lines that carry a good one. */
#define VELK_LOG_KEY_MIN 16
#define VELK_LOG_KEY_MAX 256
static unsigned char velk_key[VELK_LOG_KEY_MAX];
static size_t velk_key_len = 0;

void velk_log_startup(void) {
  velk_key_len = 0;
  const char *path = VELK_G(log_key);
  if (path == NULL) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  ssize_t n = fd >= 0 ? read(fd, velk_key, sizeof velk_key) : -1;
  if (fd >= 0) close(fd);
  /* A key file ends at its first line break, so an editor's newline is no
   * part of it. */
  for (ssize_t i = 0; i < n; i++) {
    if (velk_key[i] == '\n' || velk_key[i] == '\r') {
      n = i;
      break;
    }
  }
  if (n < VELK_LOG_KEY_MIN) {
    memset(velk_key, 0, sizeof velk_key);
    velk_log_notice_event("log_key_unusable",
                          "velk.log_key names no readable key of at least 16 bytes; lines are "
                          "written without a MAC",
                          NULL);
    return;
  }
  velk_key_len = (size_t)n;
}

/* Ends a line: ,"mac":"HEX"} for JSON, " mac HEX" for text, when a key is
 * set; else just the closing brace (JSON). */
static void velk_line_end(smart_str *line, bool json) {
  if (velk_key_len == 0) {
    if (json) smart_str_appendc(line, '}');
    return;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  smart_str_0(line);
  HMAC(EVP_sha256(), velk_key, (int)velk_key_len, (const unsigned char *)ZSTR_VAL(line->s),
       ZSTR_LEN(line->s), mac, &mac_len);
  smart_str_appends(line, json ? ",\"mac\":\"" : " mac ");
  for (unsigned int i = 0; i < mac_len; i++) smart_str_append_printf(line, "%02x", mac[i]);
  if (json) smart_str_appends(line, "\"}");
}

/* ---- Rate limit --------------------------------------------------------- */

/* Lines per rule and worker within one window; more are dropped and
 * counted. The table is small and fixed: rules past its size share the
 * last slot (their lines are limited together, never unlimited). */
#define VELK_RATE_WINDOW_SECONDS 60
#define VELK_RATE_SLOTS 64

typedef struct velk_rate_slot {
  int32_t rule_id;
  bool used;
  time_t window_start;
  uint64_t lines;   /* written in the current window */
  uint64_t dropped; /* dropped since the rule's last written line */
} velk_rate_slot;

static velk_rate_slot velk_rates[VELK_RATE_SLOTS];

static velk_rate_slot *velk_rate_slot_for(int32_t rule_id) {
  uint32_t h = ((uint32_t)rule_id * 2654435761u) % (VELK_RATE_SLOTS - 1);
  for (uint32_t i = 0; i < VELK_RATE_SLOTS - 1; i++) {
    velk_rate_slot *s = &velk_rates[(h + i) % (VELK_RATE_SLOTS - 1)];
    if (!s->used) {
      s->used = true;
      s->rule_id = rule_id;
      return s;
    }
    if (s->rule_id == rule_id) return s;
  }
  return &velk_rates[VELK_RATE_SLOTS - 1];
}

/* Whether the rule may write a line now; *dropped is what it dropped since
 * its last line (reset when the line is written). */
static bool velk_rate_allows(int32_t rule_id, uint64_t *dropped) {
  *dropped = 0;
  zend_long limit = VELK_G(log_rate_limit);
  if (limit <= 0) return true;
  velk_rate_slot *s = velk_rate_slot_for(rule_id);
  time_t now = time(NULL);
  if (now - s->window_start >= VELK_RATE_WINDOW_SECONDS || now < s->window_start) {
    s->window_start = now;
    s->lines = 0;
  }
  if (s->lines >= (uint64_t)limit) {
    s->dropped++;
    return false;
  }
  s->lines++;
  *dropped = s->dropped;
  s->dropped = 0;
  return true;
}

/* ---- Lines -------------------------------------------------------------- */

/* The newest VELK_LOG_FLOW_CODES codes of flow. */
static size_t velk_flow_cut(const char *flow) {
  size_t n = 0, codes = 0;
  if (flow == NULL) return 0;
  while (flow[n] != '\0') {
    if (flow[n] == '|' && ++codes == VELK_LOG_FLOW_CODES) return n + 1;
    n++;
  }
  return n;
}

bool velk_log_verdict(const velk_check_result *r, const velk_log_verdict_facts *f) {
  uint64_t dropped = 0;
  if (!velk_rate_allows(r->chain_id, &dropped)) return false;
  const velk_request_facts *q = velk_request();
  const char *file = zend_get_executed_filename();
  uint32_t lineno = zend_get_executed_lineno();
  if (file == NULL || strcmp(file, "[no active file]") == 0) {
    file = "";
    lineno = 0;
  }
  size_t flow_len = velk_flow_cut(f->flow);
  size_t excerpt = f->arg_text != NULL ? f->arg_len : 0;
  if (excerpt > VELK_LOG_EXCERPT_MAX) excerpt = VELK_LOG_EXCERPT_MAX;
  char serial[24];
  snprintf(serial, sizeof serial, "%016llx", (unsigned long long)velk_get_current_db_sig());

  smart_str line = {0};
  if (VELK_G(log_format) == VELK_FORMAT_JSON) {
    velk_json_head(&line, "verdict");
    smart_str_appends(&line, ",\"request_id\":");
    velk_json_cstr(&line, q->id);
    smart_str_appends(&line, ",\"method\":");
    velk_json_cstr(&line, q->method);
    smart_str_appends(&line, ",\"host\":");
    velk_json_cstr(&line, q->host);
    smart_str_appends(&line, ",\"uri\":");
    velk_json_cstr(&line, q->uri);
    smart_str_appends(&line, ",\"client\":");
    velk_json_cstr(&line, q->client);
    smart_str_appends(&line, ",\"peer\":");
    velk_json_cstr(&line, q->peer);
    smart_str_append_printf(&line, ",\"rule_id\":%d,\"rule_name\":", (int)r->chain_id);
    velk_json_cstr(&line, r->rule_name);
    smart_str_appends(&line, ",\"action\":");
    velk_json_cstr(&line, f->action);
    if (f->rule_mode != NULL) {
      smart_str_appends(&line, ",\"rule_mode\":");
      velk_json_cstr(&line, f->rule_mode);
    }
    smart_str_append_printf(&line, ",\"recognizer\":%d,\"function\":", (int)r->recognizer);
    velk_json_cstr(&line, f->function);
    smart_str_appends(&line, ",\"file\":");
    velk_json_cstr(&line, file);
    smart_str_append_printf(&line, ",\"line\":%u", lineno);
    if (f->arg >= 0) {
      smart_str_append_printf(&line, ",\"arg\":%d,\"arg_len\":%zu,\"excerpt\":", (int)f->arg,
                              f->arg_len);
      velk_log_json_str(&line, f->arg_text, excerpt);
    }
    smart_str_appends(&line, ",\"script\":");
    velk_json_cstr(&line, f->script);
    smart_str_appends(&line, ",\"ruleset\":");
    velk_json_cstr(&line, serial);
    smart_str_appends(&line, ",\"flow\":");
    velk_log_json_str(&line, f->flow, flow_len);
    if (dropped) smart_str_append_printf(&line, ",\"dropped\":%llu", (unsigned long long)dropped);
    velk_line_end(&line, true);
  } else {
    velk_text_head(&line);
    smart_str_append_printf(&line, "%s rule %d (", f->action, (int)r->chain_id);
    velk_text_cstr(&line, r->rule_name);
    smart_str_append_printf(&line, ") recognizer %d function ", (int)r->recognizer);
    velk_text_cstr(&line, f->function);
    smart_str_appends(&line, " flow \"");
    velk_text_str(&line, f->flow, flow_len);
    smart_str_appends(&line, "\" script ");
    velk_text_cstr(&line, f->script);
    if (f->rule_mode != NULL) smart_str_append_printf(&line, " rule_mode %s", f->rule_mode);
    smart_str_appends(&line, " file ");
    velk_text_cstr(&line, file);
    smart_str_append_printf(&line, ":%u", lineno);
    if (f->arg >= 0) {
      smart_str_append_printf(&line, " arg %d len %zu excerpt \"", (int)f->arg, f->arg_len);
      velk_text_str(&line, f->arg_text, excerpt);
      smart_str_appendc(&line, '"');
    }
    smart_str_appends(&line, " request ");
    velk_text_cstr(&line, q->id);
    smart_str_appends(&line, " method ");
    velk_text_cstr(&line, q->method[0] ? q->method : "-");
    smart_str_appends(&line, " host ");
    velk_text_cstr(&line, q->host[0] ? q->host : "-");
    smart_str_appends(&line, " uri \"");
    velk_text_cstr(&line, q->uri);
    smart_str_appends(&line, "\" client ");
    velk_text_cstr(&line, q->client[0] ? q->client : "-");
    smart_str_append_printf(&line, " pid %d ruleset %s", (int)getpid(), serial);
    if (dropped) smart_str_append_printf(&line, " dropped %llu", (unsigned long long)dropped);
    velk_line_end(&line, false);
  }
  smart_str_0(&line);
  velk_log_line(ZSTR_VAL(line.s), ZSTR_LEN(line.s), LOG_WARNING, false);
  smart_str_free(&line);
  return true;
}

static void velk_notice(const char *event, const char *message, const char *fields,
                        bool alert) {
  smart_str line = {0};
  if (VELK_G(log_format) == VELK_FORMAT_JSON) {
    velk_json_head(&line, "notice");
    smart_str_appends(&line, ",\"event\":");
    velk_json_cstr(&line, event);
    smart_str_appends(&line, ",\"message\":");
    velk_json_cstr(&line, message);
    if (fields != NULL) smart_str_appends(&line, fields);
    velk_line_end(&line, true);
  } else {
    velk_text_head(&line);
    velk_text_cstr(&line, message);
    velk_line_end(&line, false);
  }
  smart_str_0(&line);
  velk_log_line(ZSTR_VAL(line.s), ZSTR_LEN(line.s), alert ? LOG_ALERT : LOG_NOTICE, alert);
  smart_str_free(&line);
}

void velk_log_notice_event(const char *event, const char *message, const char *fields) {
  velk_notice(event, message, fields, false);
}

void velk_log_alert(const char *event, const char *message) {
  velk_notice(event, message, NULL, true);
}
