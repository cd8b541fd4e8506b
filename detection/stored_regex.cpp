// Stored expressions of the loaded database (see stored_regex.h).
#include "detection/stored_regex.h"

#include <pcre.h>

#include <cstdlib>
#include <cstring>

#include "detection/detection.h"
#include "ruledb/ruledb.h"
#include "util/pcre_image.h"

velk_stored_regex_table_state velk_stored_regex_table;

namespace {

// The table's first size; then it doubles whenever it is half full.
constexpr uint32_t kFirstSlots = 256;

velk_stored_regex_table_state& table() { return velk_stored_regex_table; }

// The database's region, for checking the blocks an expression points at.
struct Span {
  uintptr_t base;
  uint64_t size;
  // True when the len bytes at p lie wholly inside the region (p non-null).
  bool holds(const void* p, uint64_t len) const {
    const uint64_t off = reinterpret_cast<uintptr_t>(p) - base;
    return p != nullptr && off < size && len <= size - off;
  }
};

inline uint32_t home_of(const void* code, uint32_t mask) {
  // Blocks start 8-byte aligned; a multiplicative hash spreads the rest.
  const uint64_t a = reinterpret_cast<uintptr_t>(code) >> 3;
  return static_cast<uint32_t>((a * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// Starts over for the database now installed.
[[gnu::noinline]] void reset(velk_stored_regex_table_state& t) {
  if (t.slots != nullptr) std::memset(static_cast<void*>(t.slots), 0, (size_t{t.mask} + 1) * sizeof *t.slots);
  for (uint32_t i = 0; i < t.search_count; ++i) pcre_free(t.searches[i]);
  t.search_count = 0;
  t.used = 0;
  t.filter_count = 0;
  t.generation = velk_ruledb_generation;
  t.region_base = reinterpret_cast<uintptr_t>(velk_rule_region);
  t.region_size = velk_rule_region != nullptr ? velk_rule_region_size : 0;
}

// Room for one more slot, growing the table when it is half full. False
// when memory is short.
bool make_room(velk_stored_regex_table_state& t) {
  if (t.slots != nullptr && (t.used + 1) * 2 <= t.mask + 1) return true;
  const uint32_t count = t.slots == nullptr ? kFirstSlots : (t.mask + 1) * 2;
  if (count == 0) return false;  // 2^32 slots: defensive, never reached
  auto* slots = static_cast<velk_stored_regex_slot*>(std::calloc(count, sizeof(velk_stored_regex_slot)));
  if (slots == nullptr) return false;
  const uint32_t mask = count - 1;
  if (t.slots != nullptr) {
    for (uint32_t i = 0; i <= t.mask; ++i) {
      if (t.slots[i].code == nullptr) continue;
      uint32_t s = home_of(t.slots[i].code, mask);
      while (slots[s].code != nullptr) s = (s + 1) & mask;
      slots[s] = t.slots[i];
    }
    std::free(t.slots);
  }
  t.slots = slots;
  t.mask = mask;
  return true;
}

// Stores filter and returns its facts value; 0 (no test) when it is empty
// or memory is short.
uint32_t keep_filter(velk_stored_regex_table_state& t, const velk_pcre_filter& filter) {
  if (filter.empty()) return 0;
  if (t.filter_count == t.filter_capacity) {
    const uint32_t capacity = t.filter_capacity == 0 ? kFirstSlots / 2 : t.filter_capacity * 2;
    if (capacity == 0) return 0;  // defensive, never reached
    auto* grown =
        static_cast<velk_pcre_filter*>(std::realloc(t.filters, size_t{capacity} * sizeof(velk_pcre_filter)));
    if (grown == nullptr) return 0;
    t.filters = grown;
    t.filter_capacity = capacity;
  }
  t.filters[t.filter_count] = filter;
  return ++t.filter_count;
}

// The one-time work on an expression of the region: conversion when it is
// foreign and flags allow it, then its early-refusal facts.
velk_pcre_filter prepare(const Span& span, void* code, void* extra, int flags) {
  velk_pcre_filter filter;
  if (!span.holds(code, sizeof(velk_pcre_head))) return filter;
  bool extra_ok = false;
  pcre_extra study{};
  if (extra != nullptr && span.holds(extra, sizeof(pcre_extra))) {
    std::memcpy(&study, extra, sizeof study);
    study.flags &= velk_stored_extra_flags;
    extra_ok = (study.flags & PCRE_EXTRA_STUDY_DATA) == 0 || span.holds(study.study_data, velk_pcre_study_bytes);
  }
  const auto* head = static_cast<const velk_pcre_head*>(code);
  if ((flags & velk_db_regex_to_host) != 0 && (head->magic != velk_pcre_magic || head->tables != 0) &&
      (extra == nullptr || extra_ok)) {
    // Rewrites the head (and the study block) of a pattern of the other
    // byte order, or clears a tables address; the result is not examined,
    // as a pattern PCRE cannot convert then fails its match.
    pcre_pattern_to_host_byte_order(static_cast<pcre*>(code), static_cast<pcre_extra*>(extra), nullptr);
  }
  if (head->tables != 0) return filter;  // not converted: PCRE reads no facts from it either
  velk_pcre_filter_of(code, extra_ok ? &study : nullptr, &filter);
  return filter;
}

// The first match of code since the load: prepares it and keeps its slot.
// Out of line, so that the lookup below stays a few instructions.
[[gnu::noinline]] const velk_pcre_filter* first_match(velk_stored_regex_table_state& t, const void* code,
                                                      const void* extra, int flags) {
  const Span span{t.region_base, t.region_size};
  const velk_pcre_filter filter = prepare(span, const_cast<void*>(code), const_cast<void*>(extra), flags);
  if (!make_room(t)) return nullptr;
  const uint32_t facts = keep_filter(t, filter);
  uint32_t s = home_of(code, t.mask);
  while (t.slots[s].code != nullptr) s = (s + 1) & t.mask;
  t.slots[s] = {code, facts, 0};
  ++t.used;
  return facts == 0 ? nullptr : &t.filters[facts - 1];
}

// The slot of code, or null (not in the table: outside the region, or
// memory was short when it was first matched).
velk_stored_regex_slot* slot_of(velk_stored_regex_table_state& t, const void* code) {
  if (t.slots == nullptr) return nullptr;
  for (uint32_t s = home_of(code, t.mask);; s = (s + 1) & t.mask) {
    velk_stored_regex_slot& slot = t.slots[s];
    if (slot.code == code) return &slot;
    if (slot.code == nullptr) return nullptr;
  }
}

// Longest source text a search form is made from; rule expressions are a
// few hundred bytes.
constexpr size_t kMaxSearchText = 16384;

// Options that pcre_compile takes and that a compiled pattern reports; the
// rest of what PCRE_INFO_OPTIONS returns is internal.
constexpr unsigned long kCompileOptions =
    PCRE_CASELESS | PCRE_MULTILINE | PCRE_DOTALL | PCRE_EXTENDED | PCRE_DOLLAR_ENDONLY | PCRE_EXTRA |
    PCRE_UNGREEDY | PCRE_UTF8 | PCRE_NO_AUTO_CAPTURE | PCRE_FIRSTLINE | PCRE_DUPNAMES | PCRE_NEWLINE_CR |
    PCRE_NEWLINE_LF | PCRE_NEWLINE_CRLF | PCRE_NEWLINE_ANY | PCRE_NEWLINE_ANYCRLF | PCRE_BSR_ANYCRLF |
    PCRE_BSR_UNICODE | PCRE_JAVASCRIPT_COMPAT | PCRE_UCP;

// Compiles the search form of code from its source text; null when it
// cannot be made.
[[gnu::noinline]] void* make_search(const velk_stored_regex_table_state& t, const void* code, const char* text) {
  const Span span{t.region_base, t.region_size};
  if (text == nullptr || !span.holds(text, 1)) return nullptr;
  const uint64_t room = t.region_size - (reinterpret_cast<uintptr_t>(text) - t.region_base);
  const size_t len = strnlen(text, room < kMaxSearchText ? size_t(room) : kMaxSearchText);
  if (len == room || len == kMaxSearchText) return nullptr;  // not terminated inside the bound
  unsigned long options = 0;
  if (pcre_fullinfo(static_cast<const pcre*>(code), nullptr, PCRE_INFO_OPTIONS, &options) != 0) return nullptr;
  // Anchored by itself, the expression is tried at one position only (the
  // caller runs it anchored).
  if ((options & PCRE_ANCHORED) != 0) return nullptr;
  char source[kMaxSearchText + 16];
  std::memcpy(source, "[\\s\\S]*?(?:", 11);
  std::memcpy(source + 11, text, len);
  source[11 + len] = ')';
  source[12 + len] = '\0';
  const char* error = nullptr;
  int offset = 0;
  return pcre_compile(source, static_cast<int>(options & kCompileOptions), &error, &offset, nullptr);
}

// The search form of the expression in slot, made on first use.
void* search_of(velk_stored_regex_table_state& t, velk_stored_regex_slot* slot, const char* text) {
  if (slot->search == velk_stored_regex_no_search || slot->search == velk_stored_regex_self_anchored)
    return nullptr;
  if (slot->search != 0) return t.searches[slot->search - 1];
  unsigned long options = 0;
  if (pcre_fullinfo(static_cast<const pcre*>(slot->code), nullptr, PCRE_INFO_OPTIONS, &options) == 0 &&
      (options & PCRE_ANCHORED) != 0) {
    slot->search = velk_stored_regex_self_anchored;
    return nullptr;
  }
  if (t.search_count == t.search_capacity) {
    const uint32_t capacity = t.search_capacity == 0 ? 64 : t.search_capacity * 2;
    auto* grown = static_cast<void**>(std::realloc(t.searches, size_t{capacity} * sizeof(void*)));
    if (grown == nullptr) return nullptr;  // tried again at the next match
    t.searches = grown;
    t.search_capacity = capacity;
  }
  void* made = make_search(t, slot->code, text);
  if (made == nullptr) {
    slot->search = velk_stored_regex_no_search;
    return nullptr;
  }
  t.searches[t.search_count] = made;
  slot->search = ++t.search_count;
  return made;
}

// The facts of code, preparing it on its first match; null when no test
// applies or code lies outside the database's region.
inline const velk_pcre_filter* filter_of(const void* code, const void* extra, int flags) {
  velk_stored_regex_table_state& t = table();
  if (t.generation != velk_ruledb_generation) [[unlikely]] reset(t);
  if (reinterpret_cast<uintptr_t>(code) - t.region_base >= t.region_size) return nullptr;
  if (t.slots != nullptr) [[likely]] {
    for (uint32_t s = home_of(code, t.mask);; s = (s + 1) & t.mask) {
      const velk_stored_regex_slot& slot = t.slots[s];
      if (slot.code == code) return slot.facts == 0 ? nullptr : &t.filters[slot.facts - 1];
      if (slot.code == nullptr) break;
    }
  }
  return first_match(t, code, extra, flags);
}

}  // namespace

int velk_db_regex_exec(const void* code, const void* extra, int flags, const char* subject, int length,
                       int options) {
  if (code == nullptr || subject == nullptr || length < 0) return velk_rx_no;
  const velk_pcre_filter* filter = filter_of(code, extra, flags);
  if (filter != nullptr && filter->refuses(subject, static_cast<size_t>(length), options)) return velk_rx_no;
  return velk_regex_exec(code, (flags & velk_db_regex_study) != 0 ? extra : nullptr, subject, length, options);
}

bool velk_db_regex_match(const void* code, const void* extra, int flags, const char* subject,
                         int length, int options) {
  return velk_db_regex_exec(code, extra, flags, subject, length, options) != velk_rx_no;
}

int velk_db_regex_search(const void* code, const void* extra, const char* text, int flags,
                         const char* subject, int length) {
  if (code == nullptr || subject == nullptr || length < 0) return velk_rx_no;
  const velk_pcre_filter* filter = filter_of(code, extra, flags);
  // The facts hold for every start position, so they hold for the search.
  if (filter != nullptr && filter->refuses(subject, static_cast<size_t>(length), velk_pcre_search))
    return velk_rx_no;
  velk_stored_regex_slot* slot = slot_of(table(), code);
  if (void* search = slot != nullptr ? search_of(table(), slot, text) : nullptr)
    return velk_regex_exec(search, nullptr, subject, length, velk_pcre_anchored);
  // Anchored by itself, its one attempt is the search, with the budget of
  // an attempt over the whole argument.
  const int options =
      slot != nullptr && slot->search == velk_stored_regex_self_anchored ? velk_pcre_anchored : velk_pcre_search;
  return velk_regex_exec(code, (flags & velk_db_regex_study) != 0 ? extra : nullptr, subject, length, options);
}
