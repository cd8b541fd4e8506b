// Request heuristics: the mail heuristic over the hooked function and its
// port argument, and the two prechecks a rule makes on one parameter slot and
// on the current script name.
#include <cstdlib>
#include <cstring>

#include "context/params.h"
#include "context/path_facts.h"
#include "context/script.h"
#include "detection/detection.h"
#include "detection/stored_regex.h"
#include "include/velk/util.h"
#include "ruledb/ruledb.h"

namespace {

// The ports of SMTP, SMTPS and mail submission.
bool is_mail_port(const char* text) {
  // The number is taken as a 32-bit int, as the host's callers read ports.
  const int32_t port = static_cast<int32_t>(std::strtol(text, nullptr, 10));
  return port == 25 || port == 587 || port == 465;
}

// Slot i's value when it is filled and its recorded length is positive.
const char* filled_slot(int i) {
  if (i >= velk_param_count || i >= VELK_PARAM_SLOT_COUNT || velk_param_lens[i] <= 0) return nullptr;
  return velk_param_slots[i].value;
}

}  // namespace

const char* velk_param_path(int i, char* buf) {
  const velk_param_view arg = velk_param_arg(i);
  if (arg.length >= VELK_PATH_MAX || std::memchr(arg.data, '\0', static_cast<size_t>(arg.length)) != nullptr)
    return nullptr;
  // Up to 1024 bytes without a NUL, the slot text is the whole argument.
  if (arg.length <= VELK_PARAM_VALUE_MAX) return velk_param_slots[i].value;
  std::memcpy(buf, arg.data, static_cast<size_t>(arg.length));
  buf[arg.length] = '\0';
  return buf;
}

int velk_check_mail_heuristic(const char* function_name) {
  if (function_name == nullptr) return 0;
  if (std::strcmp(function_name, "mail") == 0) return 1;
  if (std::strcmp(function_name, "fsockopen") == 0 || std::strcmp(function_name, "pfsockopen") == 0) {
    const char* port = filled_slot(1);
    return port != nullptr && is_mail_port(port) ? 1 : 0;
  }
  if (std::strcmp(function_name, "stream_socket_client") == 0) {
    const char* address = filled_slot(0);
    if (address == nullptr) return 0;
    // "host:port" within the first 255 bytes of the address.
    char buf[256] = {};
    std::memcpy(buf, address, strnlen(address, sizeof buf - 1));
    const char* colon = std::strchr(buf, ':');
    return colon != nullptr && is_mail_port(colon + 1) ? 1 : 0;
  }
  if (std::strcmp(function_name, "socket_connect") == 0) {
    const char* port = filled_slot(2);
    return port != nullptr && is_mail_port(port) ? 1 : 0;
  }
  return 0;
}

namespace {

// Argument-matcher verdicts by (expression, argument bytes), for this
// process. A search of one stored expression over one text always gives
// the same answer, and the arguments of a page's calls repeat from request
// to request (an include names the same files every time), while each
// search runs with PCRE_NO_START_OPTIMIZE and tries every start position.
// Emptied when the database changes (expressions are known by address);
// a full table starts again. This holds while a search's answer depends on
// the expression and the text alone: a budget shared between matches would
// make a refusal depend on what ran before, and must not be cached.
velk::text_table matcher_verdicts;
uint64_t matcher_verdicts_generation = ~uint64_t{0};

// The outcome (velk_rx_*) of a regex matcher on an argument. An include of
// the same file, or the same argument given to one expression again in a
// request, is answered from the table. A limit outcome stays one: a table
// hit counts it again in velk_regex_limit_hits, by which the check learns
// that the rule's answer rests on a limit.
int regex_matcher_outcome(const velk_param_matcher* m, velk_param_view arg) {
  auto search = [&] {
    int outcome = velk_rx_no;
    velk_any_window(arg, [&](const char* text, int len) {
      outcome = velk_db_regex_search(m->pattern.code, m->pattern.extra, m->pattern.text,
                                     velk_db_regex_to_host, text, len);
      return outcome != velk_rx_no;
    });
    return outcome;
  };
  constexpr size_t kAddr = sizeof(const void*);
  if (arg.length + kAddr + 1 > velk::text_table::kMaxEntry) return search();
  if (matcher_verdicts_generation != velk_ruledb_generation) {
    matcher_verdicts.clear();
    matcher_verdicts_generation = velk_ruledb_generation;
  }
  char key[velk::text_table::kMaxEntry];
  const void* code = m->pattern.code;
  std::memcpy(key, &code, kAddr);
  if (arg.length > 0) std::memcpy(key + kAddr, arg.data, arg.length);
  const size_t key_len = kAddr + arg.length;
  size_t known_len = 0;
  if (const char* known = matcher_verdicts.find(key, key_len, &known_len)) {
    const int outcome = known[0] - '0';
    if (outcome == velk_rx_limit) ++velk_regex_limit_hits;
    return outcome;
  }
  const int outcome = search();
  if (matcher_verdicts.full()) matcher_verdicts.clear();
  const char stored = static_cast<char>('0' + outcome);
  matcher_verdicts.add(key, key_len, &stored, 1);
  return outcome;
}

}  // namespace

int velk_param_matcher_accepts(const velk_param_matcher* m, int slot) {
  const velk_param_view arg = velk_param_arg(slot);
  if (m->kind == VELK_MATCHER_REGEX) {
    if (m->pattern.size <= 0) return 0;
    return regex_matcher_outcome(m, arg) != velk_rx_no ? 1 : 0;
  }
  // Literal prefix of text_len bytes; a matcher without text can only pass
  // with nothing to compare. The prefix text is a terminated string: a
  // NUL in the argument before its end refuses, as it always did.
  const int32_t n = m->text_len;
  if (n < 0 || static_cast<uint64_t>(n) > arg.length) return 0;
  if (n == 0) return 1;
  if (m->pattern.text == nullptr) return 0;
  return std::strncmp(arg.data, m->pattern.text, static_cast<size_t>(n)) == 0 ? 1 : 0;
}

int velk_precheck_param_fop(const velk_param_matcher* m, int slot) {
  if (m->kind != VELK_MATCHER_PREFIX && m->kind != VELK_MATCHER_REGEX) return 1;
  if (slot < 0 || slot >= velk_param_count || slot >= VELK_PARAM_SLOT_COUNT) return 0;
  return velk_param_matcher_accepts(m, slot);
}

int velk_precheck_script_ext(const velk_rule* rule) {
  const int32_t kind = rule->script_kind;
  if (kind == VELK_SCRIPT_SUFFIX) {
    const uint64_t n = rule->script_text_len;
    const char* suffix = rule->script_text;
    if (velk_cur_php_fname[0] == '\0' || n == 0 || suffix == nullptr || n > velk_cur_php_fname_len)
      return 0;
    return std::strncmp(velk_cur_php_fname + (velk_cur_php_fname_len - n), suffix, n) == 0 ? 1 : 0;
  }
  if (kind == VELK_SCRIPT_REGEX) {
    return rule->script_size > 0 &&
                   velk_db_regex_match(rule->script_code, nullptr, 0, velk_cur_php_fname,
                                       static_cast<int>(std::strlen(velk_cur_php_fname)),
                                       velk_pcre_search)
               ? 1
               : 0;
  }
  return 1;
}
