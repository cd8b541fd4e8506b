// Flat database: the pattern scan of one hooked call (match_rules) and its
// Hyperscan match callbacks.
//
// The file was validated at load (flatdb/validate.cpp); nothing here checks
// an offset. The only bounds tested are those of the pattern ids the
// compiled databases report (see flatdb/flatdb.h).

#include <algorithm>
#include <climits>
#include <cstring>

#include "context/inputs.h"
#include "context/params.h"
#include "context/path_facts.h"
#include "context/script.h"
#include "detection/detection.h"
#include "flatdb/flatdb.h"
#include "include/velk/util.h"
#include "include/velk/whitelist.h"
#include "util/pcre_filter.h"

bool velk_pd_last_limited = false;
int32_t velk_pd_last_arg = -1;

namespace {

// The first slot that set each state bit an argument's scan set; an entry
// is meaningful only where the call's from_arg bit is set, so nothing is
// cleared between calls. Process-wide, as the scans run one at a time.
uint8_t bit_arg[velk_pd_max_state_words * 64];

inline void note_arg(velk_scan_ctx* ctx, uint64_t bit, int arg) {
  if (arg < 0 || ctx->from_arg == nullptr) return;
  uint64_t& word = ctx->from_arg[bit / 64];
  const uint64_t m = 1ull << (bit % 64);
  if ((word & m) != 0) return;
  word |= m;
  bit_arg[bit] = static_cast<uint8_t>(arg);
}

// The callbacks stop a scan with this value; hs_scan then reports that the
// scan was terminated.
constexpr int stop_scan = -3;

inline void set_bit(uint64_t* state, uint64_t bit) { state[bit / 64] |= 1ull << (bit % 64); }

// The PCRE check of a confirmed id: the whole scanned text, anchored at its
// first byte, with the study block stored in the file when there is one,
// after the confirmation's early refusal. The pattern carries no tables
// address (checked at load), so the library's own character tables apply.
// Returns velk_rx_yes, velk_rx_no or velk_rx_limit, and the record's bit in
// *bit; velk_rx_no for an id the table has no record for.
int confirm_id(unsigned int id, const velk_scan_ctx* ctx, uint64_t* bit) {
  const uint64_t i = uint64_t{id} - velk_pd_idx.first_confirmed;
  if (i >= velk_pd_idx.confirm_count || ctx->length > INT_MAX) return velk_rx_no;
  const auto* c = reinterpret_cast<const velk_pd_confirm*>(velk_pd_map +
                                                           velk_pd_word_at(velk_pd_idx.confirm_table, i));
  *bit = static_cast<uint32_t>(c->bit);
  const char* text = reinterpret_cast<const char*>(ctx->text);
  if (velk_pd_idx.confirm_filters[i].refuses(text, ctx->length, velk_pcre_anchored)) return velk_rx_no;
  return velk_regex_exec_study(velk_pd_confirm_pattern(c), velk_pd_at(c->study), text,
                               static_cast<int>(ctx->length), velk_pcre_anchored);
}

// Records that bit of the state holds its value only through a limit.
inline void mark_limited(velk_scan_ctx* ctx, uint64_t bit) {
  if (ctx->limited != nullptr) ctx->limited[bit / 64] |= 1ull << (bit % 64);
}

// What the exclusion and domain callbacks make of an id: velk_rx_yes,
// velk_rx_no or velk_rx_limit.
inline int accepted(unsigned int id, const velk_scan_ctx* ctx) {
  if (id < velk_pd_idx.first_confirmed) return velk_rx_yes;
  uint64_t bit = 0;
  return confirm_id(id, ctx, &bit);
}

inline bool terms_hold(const uint64_t* state, uint32_t first, uint32_t count) {
  const velk_pd_term* t = velk_pd_idx.terms + first;
  for (uint32_t i = 0; i < count; ++i) {
    if ((state[t[i].word] & t[i].mask) != t[i].mask) return false;
  }
  return true;
}

// One hs_scan of len bytes of text; the context carries the text for the
// confirmations.
inline hs_error_t scan(const unsigned char* db, const void* text, uint64_t len,
                       match_event_handler cb, velk_scan_ctx* ctx) {
  ctx->text = static_cast<const unsigned char*>(text);
  ctx->length = len;
  return hs_scan(reinterpret_cast<const hs_database_t*>(db), static_cast<const char*>(text),
                 static_cast<unsigned int>(len), 0, velk_pd_scratch, cb, ctx);
}

// An argument is scanned whole; one beyond the 32-bit lengths of the
// libraries as its two end windows (velk_any_window), each ending the scan
// when a callback stopped it.
inline hs_error_t scan_arg(const unsigned char* db, int i, match_event_handler cb, velk_scan_ctx* ctx) {
  hs_error_t rc = HS_SUCCESS;
  ctx->arg = i;
  velk_any_window(velk_param_arg(i), [&](const char* text, int len) {
    rc = scan(db, text, static_cast<uint64_t>(len), cb, ctx);
    return rc != HS_SUCCESS;
  });
  ctx->arg = -1;
  return rc;
}
inline uint64_t param_len(int i) { return velk_param_arg(i).length; }

// The state bit a reported id stands for over the scanned text (its
// confirmation passed), or -1.
// The state bit an id sets, or -1. A confirmation that ran out of its
// budget sets its bit, as the region form takes such an expression as
// matching; *limited then says so.
int64_t bit_of(unsigned int id, const velk_scan_ctx* ctx, bool* limited) {
  *limited = false;
  if (id < velk_pd_idx.first_confirmed) return id < velk_pd_idx.direct_limit ? int64_t{id} : -1;
  uint64_t bit = 0;
  const int rx = confirm_id(id, ctx, &bit);
  if (rx == velk_rx_no) return -1;
  *limited = rx == velk_rx_limit;
  return static_cast<int64_t>(bit);
}

inline void note_bit(velk_scan_ctx* ctx, uint64_t bit, bool limited) {
  set_bit(ctx->state, bit);
  if (ctx->touched != nullptr) set_bit(ctx->touched, bit / 64);
  if (limited) mark_limited(ctx, bit);
  note_arg(ctx, bit, ctx->arg);
}

// The state bits one argument's scan with match_set_index sets, by
// (database, argument bytes), for this process: a scan's bits depend on
// nothing else (its confirmations run PCRE over the same text), and a
// page's arguments repeat from request to request, so an include of a known
// file scans its path once. Emptied when another flat database is taken.
velk::text_table arg_scan_memo;
uint64_t arg_scan_memo_generation = ~uint64_t{0};

// Bits noted during one recorded scan; more than fit, or a bit that holds
// only through a limit, is not kept (such a scan runs again each time).
constexpr int kMemoBits = 32;
struct recording_ctx {
  velk_scan_ctx base;  // first: the callback is handed &base
  uint32_t bits[kMemoBits];
  int count;
  bool overflow;
};

int match_set_index_recorded(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                             void* context) {
  auto* rec = static_cast<recording_ctx*>(context);
  bool limited = false;
  const int64_t bit = bit_of(id, &rec->base, &limited);
  if (bit < 0) return 0;
  note_bit(&rec->base, static_cast<uint64_t>(bit), limited);
  if (limited) {
    rec->overflow = true;
  } else if (rec->count < kMemoBits) {
    rec->bits[rec->count++] = static_cast<uint32_t>(bit);
  } else {
    rec->overflow = true;
  }
  return 0;
}

// scan_arg(db, i, match_set_index, ctx), answered from the memo when the
// argument was scanned with db before.
hs_error_t scan_arg_memo(const unsigned char* db, int i, velk_scan_ctx* ctx) {
  const velk_param_view arg = velk_param_arg(i);
  constexpr size_t kAddr = sizeof(const void*);
  if (arg.length + kAddr + 1 > velk::text_table::kMaxEntry) return scan_arg(db, i, match_set_index, ctx);
  if (arg_scan_memo_generation != velk_pd_generation) {
    arg_scan_memo.clear();
    arg_scan_memo_generation = velk_pd_generation;
  }
  char key[velk::text_table::kMaxEntry];
  std::memcpy(key, &db, kAddr);
  if (arg.length > 0) std::memcpy(key + kAddr, arg.data, arg.length);
  const size_t key_len = kAddr + arg.length;
  size_t known_len = 0;
  if (const char* known = arg_scan_memo.find(key, key_len, &known_len)) {
    // Replayed bits come from this argument as scanned ones do.
    ctx->arg = i;
    for (size_t k = 0; k + sizeof(uint32_t) <= known_len; k += sizeof(uint32_t)) {
      uint32_t bit;
      std::memcpy(&bit, known + k, sizeof bit);
      note_bit(ctx, bit, false);
    }
    ctx->arg = -1;
    return HS_SUCCESS;
  }
  recording_ctx rec{*ctx, {}, 0, false};
  const hs_error_t rc = scan_arg(db, i, match_set_index_recorded, &rec.base);
  if (rc == HS_SUCCESS && !rec.overflow) {
    if (arg_scan_memo.full()) arg_scan_memo.clear();
    arg_scan_memo.add(key, key_len, reinterpret_cast<const char*>(rec.bits),
                      static_cast<size_t>(rec.count) * sizeof(uint32_t));
  }
  return rc;
}

}  // namespace

int match_set_index(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                    void* context) {
  auto* ctx = static_cast<velk_scan_ctx*>(context);
  bool limited = false;
  const int64_t bit = bit_of(id, ctx, &limited);
  if (bit >= 0) note_bit(ctx, static_cast<uint64_t>(bit), limited);
  return 0;
}

int match_set_index_exclude_list_args(unsigned int id, unsigned long long, unsigned long long,
                                      unsigned int, void* context) {
  auto* ctx = static_cast<velk_scan_ctx*>(context);
  const int rx = accepted(id, ctx);
  if (rx == velk_rx_no) return 0;
  ctx->state[0] |= velk_pd_state_exclude_arg;
  ctx->state[0] &= ~velk_pd_state_no_exclude_arg;
  note_arg(ctx, uint64_t(__builtin_ctzll(velk_pd_state_exclude_arg)), ctx->arg);
  if (rx == velk_rx_limit) mark_limited(ctx, uint64_t(__builtin_ctzll(velk_pd_state_exclude_arg)));
  return stop_scan;
}

int match_set_index_exclude_list_script(unsigned int id, unsigned long long, unsigned long long,
                                        unsigned int, void* context) {
  auto* ctx = static_cast<velk_scan_ctx*>(context);
  const int rx = accepted(id, ctx);
  if (rx == velk_rx_no) return 0;
  if (rx == velk_rx_limit) {
    // An exclusion that could not be decided excludes nothing: the bit
    // stays, marked, and the scan goes on.
    mark_limited(ctx, uint64_t(__builtin_ctzll(velk_pd_state_no_exclude_script)));
    return 0;
  }
  ctx->state[0] &= ~velk_pd_state_no_exclude_script;
  return stop_scan;
}

int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long, unsigned long long,
                                          unsigned int, void* context) {
  auto* ctx = static_cast<velk_scan_ctx*>(context);
  const int rx = accepted(id, ctx);
  if (rx == velk_rx_no) return 0;
  ctx->state[0] |= velk_pd_state_domain;
  note_arg(ctx, uint64_t(__builtin_ctzll(velk_pd_state_domain)), ctx->arg);
  if (rx == velk_rx_limit) mark_limited(ctx, uint64_t(__builtin_ctzll(velk_pd_state_domain)));
  return stop_scan;
}

const velk_pd_rule* match_rules(const velk_pd_function* fn, const char* flow, uint64_t flow_len,
                                int level, int group, uint64_t* state_out) {
  if (velk_pd_map == nullptr) return nullptr;
  const velk_pd_func_info* info = velk_pd_func_lookup(fn);
  if (info == nullptr) return nullptr;
  const velk_pd_index& ix = velk_pd_idx;
  const uint32_t words = ix.words;
  const char* fn_name = reinterpret_cast<const char*>(velk_pd_at(fn->name));

  // 1. The state starts from the initial state and the flag bits 2..4.
  uint64_t state[words];
  std::memcpy(state, ix.initial_state, words * velk_pd_word);
  const uint64_t flags = fn->flags;
  state[0] |= flags & velk_pd_flags_into_state;
  const uint64_t script_len = std::strlen(velk_cur_php_fname);
  const int n = std::min(velk_param_count, int32_t{VELK_PARAM_SLOT_COUNT});
  uint64_t touched[(velk_pd_max_state_words + 63) / 64];
  const uint32_t touched_used = (words + 63) / 64;
  std::memset(touched, 0, touched_used * velk_pd_word);
  touched[0] |= 1;  // the fixed steps write word 0
  // The limit marks and the argument marks, cleared at once.
  uint64_t marks[2 * words];
  std::memset(marks, 0, 2 * words * velk_pd_word);
  uint64_t* limited = marks;
  uint64_t* from_arg = marks + words;
  velk_scan_ctx ctx = {state, nullptr, 0, touched, limited, -1, from_arg};
  velk_pd_last_limited = false;
  velk_pd_last_arg = -1;

  // 2-6. Pattern databases of the function.
  if ((flags & velk_pd_flag_flow) != 0) {
    if (const unsigned char* db = velk_pd_at(fn->flow_db)) {
      scan(db, flow, static_cast<uint32_t>(flow_len), match_set_index, &ctx);
    }
  }
  if ((flags & velk_pd_flag_params) != 0 && n >= 1) {
    if (const unsigned char* db = velk_pd_at(fn->param_db)) {
      for (int i = 0; i < n; ++i) {
        if (scan_arg_memo(db, i, &ctx) != HS_SUCCESS) break;
      }
    }
  }
  if ((flags & velk_pd_flag_script) != 0 && script_len > 0) {
    if (const unsigned char* db = velk_pd_at(fn->script_db)) {
      scan(db, velk_cur_php_fname, script_len, match_set_index, &ctx);
    }
  }
  if ((flags & velk_pd_flag_first_param) != 0 && n >= 1) {
    if (const unsigned char* db = velk_pd_at(fn->first_param_db)) {
      scan_arg_memo(db, 0, &ctx);
    }
  }
  if ((flags & velk_pd_flag_second_param) != 0 && n >= 2) {
    if (const unsigned char* db = velk_pd_at(fn->second_param_db)) {
      scan_arg_memo(db, 1, &ctx);
    }
  }

  // 7-9. Exclusion and domain databases of the file.
  const auto* exclusion = reinterpret_cast<const unsigned char*>(ix.exclusion_db);
  if ((flags & velk_pd_flag_exclude_args) != 0 && n >= 1 && exclusion != nullptr) {
    for (int i = 0; i < n; ++i) {
      if (param_len(i) < velk_pd_min_scanned_param) continue;
      if (scan_arg(exclusion, i, match_set_index_exclude_list_args, &ctx) != HS_SUCCESS) break;
    }
  }
  if ((flags & velk_pd_flag_exclude_script) != 0 && script_len >= velk_pd_min_scanned_param &&
      exclusion != nullptr) {
    scan(exclusion, velk_cur_php_fname, script_len, match_set_index_exclude_list_script, &ctx);
  }
  const auto* domains = reinterpret_cast<const unsigned char*>(ix.domain_db);
  if ((flags & velk_pd_flag_domains) != 0 && n >= 1 && domains != nullptr) {
    char domain[256] = {};
    for (int i = 0; i < n; ++i) {
      if (param_len(i) < velk_pd_min_scanned_param) continue;
      velk_extract_domain_name_n(velk_param_arg(i).data, param_len(i), domain);
      ctx.arg = i;  // the host part of argument i
      const hs_error_t rc =
          scan(domains, domain, std::strlen(domain), match_set_index_domain_blak_list_args, &ctx);
      ctx.arg = -1;
      if (rc != HS_SUCCESS) break;
    }
  }

  // 10-13. Fixed checks.
  if ((flags & velk_pd_flag_mail) != 0) {
    const unsigned char* name = velk_pd_at(fn->name);
    if (name != nullptr && velk_check_mail_heuristic(reinterpret_cast<const char*>(name)) != 0) {
      state[0] |= velk_pd_state_mail;
    }
  }
  if ((flags & velk_pd_flag_fopen_read) != 0 && fn == ix.fopen && n >= 2) {
    const char* mode = velk_param_arg(1).data;
    const uint64_t len = param_len(1);
    if ((len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b')) {
      state[0] &= ~velk_pd_state_not_read_only;
    }
  }
  if ((flags & velk_pd_flag_danger) != 0 && velk_malware_dir_path != nullptr && script_len > 0 &&
      n >= 1) {
    char buf[VELK_PATH_MAX];
    for (int i = 0; i < n; ++i) {
      if (param_len(i) == 0) continue;
      const char* path = velk_param_path(i, buf);
      if (path != nullptr &&
          velk_check_if_file_marked_as_danger(path, velk_cur_php_fname, velk_malware_dir_fd) != 0) {
        state[0] |= velk_pd_state_danger;
        note_arg(&ctx, uint64_t(__builtin_ctzll(velk_pd_state_danger)), i);
        break;
      }
    }
  }
  if ((flags & velk_pd_flag_danger_or_exclude) != 0) {
    const uint64_t before = velk_regex_limit_hits;
    constexpr uint64_t danger_bit = __builtin_ctzll(velk_pd_state_danger);
    constexpr uint64_t either_bit = __builtin_ctzll(velk_pd_state_danger_or_exclude);
    // The argument that named the marked file, else the first the exclude
    // list matches.
    const bool danger = (state[0] & velk_pd_state_danger) != 0;
    const int slot = !danger ? velk_exclude_list_slot()
                     : (from_arg[0] & velk_pd_state_danger) != 0 ? bit_arg[danger_bit] : -1;
    if (danger || slot >= 0) {
      state[0] |= velk_pd_state_danger_or_exclude;
      note_arg(&ctx, either_bit, slot);
      if (velk_regex_limit_hits != before)
        mark_limited(&ctx, uint64_t(__builtin_ctzll(velk_pd_state_danger_or_exclude)));
    }
  }

  // 14. Clear records, in list order, each seeing what the earlier left.
  for (uint32_t i = 0; i < info->clear_count; ++i) {
    const velk_pd_clear_info& c = ix.clears[ix.clear_refs[info->first_clear + i]];
    if (terms_hold(state, c.first_term, c.term_count)) {
      state[0] &= ~velk_pd_state_no_clear;
      state[c.word] &= ~c.mask;
    }
  }

  // 15. The first rule of the list that fits: the smallest position among
  // the candidates that pass (see velk_pd_func_info).
  auto fits = [&](const velk_pd_candidate& cand) {
    const velk_pd_rule_info& r = ix.rules[cand.rule];
    const velk_pd_group* g = r.group;
    if (!((g->id == group && group != 0) || g->always != 0)) return false;
    if (r.rule->level < level) return false;
    if (!terms_hold(state, r.first_term, r.term_count)) return false;
    if (velk_is_file_white_listed(static_cast<uint32_t>(r.rule->id)) != 0) return false;
    // The condition on the request's inputs, after everything the scan
    // decided, as the region-dump match tests it after its own steps.
    const uint32_t cond = r.rule->request_cond;
    return cond == 0 || velk_request_condition_holds(cond, fn_name) != 0;
  };
  uint32_t best = UINT32_MAX;
  const velk_pd_rule* taken = nullptr;
  const velk_pd_candidate* always = ix.candidates + info->first_always;
  for (uint32_t i = 0; i < info->always_count; ++i) {
    if (fits(always[i])) {
      best = always[i].pos;
      taken = ix.rules[always[i].rule].rule;
      break;
    }
  }
  // Anchored candidates: only anchor bits that are set, and only in the
  // words a pattern touched (and word 0), can select any.
  const velk_pd_candidate* first = ix.candidates + info->first_anchored;
  const velk_pd_candidate* last = first + info->anchored_count;
  auto try_bits = [&](uint32_t k, uint64_t set) {
    for (; set != 0; set &= set - 1) {
      const uint32_t bit = k * 64 + static_cast<uint32_t>(__builtin_ctzll(set));
      const velk_pd_candidate* p = std::lower_bound(
          first, last, bit, [](const velk_pd_candidate& c, uint32_t b) { return c.bit < b; });
      for (; p != last && p->bit == bit && p->pos < best; ++p) {
        if (fits(*p)) {
          best = p->pos;
          taken = ix.rules[p->rule].rule;
          break;
        }
      }
    }
  };
  const velk_pd_term* anchor = ix.terms + info->first_anchor_term;
  const velk_pd_term* anchor_end = anchor + info->anchor_term_count;
  for (uint32_t tw = 0; tw < touched_used && anchor != anchor_end; ++tw) {
    for (uint64_t tb = touched[tw]; tb != 0 && anchor != anchor_end; tb &= tb - 1) {
      const uint32_t k = tw * 64 + static_cast<uint32_t>(__builtin_ctzll(tb));
      anchor = std::lower_bound(anchor, anchor_end, k,
                                [](const velk_pd_term& t, uint32_t w) { return t.word < w; });
      if (anchor != anchor_end && anchor->word == k) try_bits(k, state[k] & anchor->mask);
    }
  }
  if (taken != nullptr) {
    for (uint32_t w = 0; w < words && !velk_pd_last_limited; ++w) {
      if (limited[w] == 0) continue;
      // Only a marked bit the taken rule requires makes its match a limit
      // verdict.
      const unsigned char* required = velk_pd_rule_required(taken);
      velk_pd_last_limited = (velk_pd_word_at(required, w) & limited[w]) != 0;
    }
    const unsigned char* required = velk_pd_rule_required(taken);
    for (uint32_t w = 0; w < words; ++w) {
      for (uint64_t m = velk_pd_word_at(required, w) & from_arg[w]; m != 0; m &= m - 1) {
        const int slot = bit_arg[w * 64 + static_cast<uint32_t>(__builtin_ctzll(m))];
        if (velk_pd_last_arg < 0 || slot < velk_pd_last_arg) velk_pd_last_arg = slot;
      }
    }
    // The argument the rule's request condition held on, as the region
    // form notes it (asked again: other candidates were asked since).
    if (taken->request_cond != 0 && velk_request_condition_holds(taken->request_cond, fn_name) != 0 &&
        velk_request_cond_arg >= 0 && (velk_pd_last_arg < 0 || velk_request_cond_arg < velk_pd_last_arg))
      velk_pd_last_arg = velk_request_cond_arg;
    return taken;
  }

  // 16. No rule: hand back word 0.
  if (state_out != nullptr) *state_out = state[0];
  return nullptr;
}
