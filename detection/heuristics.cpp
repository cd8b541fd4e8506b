// Request heuristics: the mail heuristic over the hooked function and its
// port argument, and the two prechecks a rule makes on one parameter slot and
// on the current script name.
#include <cstdlib>
#include <cstring>

#include "context/params.h"
#include "context/script.h"
#include "detection/detection.h"
#include "include/velk/util.h"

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

int velk_param_matcher_accepts(const velk_param_matcher* m, int slot) {
  const velk_param_view arg = velk_param_arg(slot);
  if (m->kind == VELK_MATCHER_REGEX) {
    if (m->pattern.size <= 0) return 0;
    return velk_any_window(arg, [&](const char* text, int len) {
             return velk_db_regex_search(m->pattern.code, m->pattern.extra, m->pattern.text,
                                         velk_db_regex_to_host, text, len) != velk_rx_no;
           })
               ? 1
               : 0;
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
