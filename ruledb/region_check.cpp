// Region check (see region_check.h).
#include "ruledb/region_check.h"

#include <pcre.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "include/brp_storage.h"
#include "include/velk/params.h"
#include "include/velk/records.h"
#include "shared-storage/dumper/region_file.h"
#include "shared-storage/region.h"
#include "util/bytes.h"
#include "util/pcre_image.h"

namespace {

// Bytes of a study block as pcre_study builds it: size, flags, a 256-bit
// start map and the minimum subject length.
constexpr uint64_t kStudyBytes = 44;

// Walk budget: each record, text and pattern checked costs its size in
// bytes. A sound region is walked once, plus what its records share (a rule
// checked again is free), which stays well inside this bound.
constexpr uint64_t kBudgetPerByte = 4;
constexpr uint64_t kBudgetSlack = 1 << 16;

// What a map's values must hold for its readers.
enum class Values {
  kUnread,    // presence only
  kFuncCode,  // a velk_func_code (three characters) in the node
  kText,      // a NUL-terminated text in the node
  kTextPtr,   // a pointer to a NUL-terminated text, or null
};

class Walk {
 public:
  explicit Walk(void* region) : span_(velk_region_span::of(region)) {
    budget_ = span_.size * kBudgetPerByte + kBudgetSlack;
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() { std::free(checked_rules_); }

  bool usable() const { return span_.size != 0; }

  bool root(const velk_global_data* g) {
    if (!record(g, sizeof *g)) return false;
    for (const velk_param_pattern* p = g->param_patterns; p != nullptr; p = p->next) {
      if (!record(p, sizeof *p)) return false;
      if (p->size > 0 && !pattern(p->code, p->extra)) return false;
    }
    if (!map(g->functions.core, Values::kFuncCode) || !map(g->domains.core, Values::kUnread) ||
        !map(g->letters.core, Values::kText) || !map(g->func_extra.core, Values::kUnread)) {
      return false;
    }
    // The whitelist map is emptied by the loader before anything reads it.
    if (!rule_list(g->rules)) return false;
    for (const velk_chain_group* grp = g->groups; grp != nullptr; grp = grp->next) {
      if (!record(grp, sizeof *grp) || !text(grp->name)) return false;
      for (const velk_rule_ref* ref = grp->refs; ref != nullptr; ref = ref->next) {
        if (!record(ref, sizeof *ref)) return false;
        if (ref->rule != nullptr && !rule(ref->rule)) return false;
      }
    }
    // The global set's names are searched whatever its chain count.
    return set(g->fp_set.names) && fp_chains(g->fp_set) && set(g->targets);
  }

  bool rule_list(const velk_rule* r) {
    for (; r != nullptr; r = r->next) {
      if (!rule(r)) return false;
    }
    return true;
  }

  bool map(const map_core& m, Values values) {
    if (m.bucket_count == 0) return true;
    const uint64_t n = m.bucket_count;
    if (!record(m.buckets, n * sizeof(map_bucket))) return false;
    for (uint64_t i = 0; i < n; ++i) {
      for (const map_node* node = m.buckets[i].head; node != nullptr; node = node->next) {
        if (!record(node, sizeof *node)) return false;
        if (!text(reinterpret_cast<const char*>(node) + MAP_NODE_KEY_OFFSET)) return false;
        if (!value(node->value, values)) return false;
      }
    }
    return true;
  }

 private:
  // The len bytes at p lie inside the region; charges them.
  bool record(const void* p, uint64_t len) {
    if (!span_.holds(p, len)) return false;
    return charge(len);
  }
  bool charge(uint64_t n) {
    if (n > budget_) return false;
    budget_ -= n;
    return true;
  }

  // Null, or a text terminated inside the region.
  bool text(const char* p) {
    if (p == nullptr) return true;
    if (!span_.holds(p, 1)) return false;
    const uint64_t room = span_.base + span_.size - reinterpret_cast<uintptr_t>(p);
    const void* end = std::memchr(p, '\0', room);
    return end != nullptr && charge(static_cast<uint64_t>(static_cast<const char*>(end) - p) + 1);
  }

  bool value(const void* v, Values values) {
    switch (values) {
      case Values::kUnread:
        return true;
      case Values::kFuncCode:
        return record(v, sizeof(velk_func_code));
      case Values::kText:
        return v != nullptr && text(static_cast<const char*>(v));
      case Values::kTextPtr:
        if (!record(v, sizeof(void*))) return false;
        return text(velk::load_le<const char*>(v));
    }
    return false;
  }

  // A compiled pattern and its optional study data. No code at all is
  // sound (the matcher never runs an absent expression), but the matcher
  // still copies the study record it is given.
  bool pattern(const void* code, const void* extra) {
    if (code != nullptr) {
      if (!span_.holds(code, sizeof(velk_pcre_head))) return false;
      const uint64_t room = span_.base + span_.size - reinterpret_cast<uintptr_t>(code);
      size_t size = 0;
      if (!velk_pcre_image_ok(code, static_cast<size_t>(room), &size) || !charge(size)) return false;
    }
    if (extra == nullptr) return true;
    if (!record(extra, sizeof(pcre_extra))) return false;
    if (code == nullptr) return true;
    const auto* e = static_cast<const unsigned char*>(extra);
    const auto flags = velk::load_le<decltype(pcre_extra::flags)>(e + offsetof(pcre_extra, flags));
    if ((flags & PCRE_EXTRA_STUDY_DATA) == 0) return true;
    return record(velk::load_le<const void*>(e + offsetof(pcre_extra, study_data)), kStudyBytes);
  }

  // A rule's script expression is not part of the byte-order pass: one
  // written on a host of the other byte order stays as it is and never
  // matches, the library refusing it on its magic number before it reads
  // anything else. Its header must still lie in the region.
  bool script_pattern(const void* code) {
    if (span_.holds(code, sizeof(velk_pcre_head)) &&
        velk::load_le<uint32_t>(code) == __builtin_bswap32(velk_pcre_magic))
      return charge(sizeof(velk_pcre_head));
    return pattern(code, nullptr);
  }

  bool slot(const velk_pattern& p) {
    if (!text(p.text)) return false;
    return p.size <= 0 || pattern(p.code, p.extra);
  }

  bool matcher(const velk_param_matcher& m) {
    if (!text(m.pattern.text)) return false;
    return m.kind != VELK_MATCHER_REGEX || m.pattern.size <= 0 || pattern(m.pattern.code, m.pattern.extra);
  }

  bool set(const velk_rev_ordered_set& s) {
    if (s.count == 0) return true;
    if (!record(s.items, uint64_t{s.count} * sizeof(velk_rev_ordered_slot))) return false;
    for (uint32_t i = 0; i < s.count; ++i) {
      const char* item = s.items[i].item;
      if (item == nullptr || !text(item)) return false;
    }
    return true;
  }

  // The chains of a set whose chain count is positive: each entry is a rule
  // record of which flow_pattern and next are read.
  bool fp_chains(const velk_fp_set& s) {
    const int32_t count = s.chain_count;
    if (count <= 0) return true;
    if (!record(s.chains, static_cast<uint64_t>(count) * sizeof(velk_fp_chain))) return false;
    for (int32_t i = 0; i < count; ++i) {
      for (const velk_rule* e = s.chains[i].head; e != nullptr; e = e->next) {
        if (!record(e, sizeof *e) || !slot(e->flow_pattern)) return false;
      }
    }
    return true;
  }

  // True when the rule at offset off was checked before; marks it. A rule
  // may be referenced from several groups and the rules list: it is walked
  // once.
  bool seen(uint64_t off, bool* failed) {
    if (checked_rules_ == nullptr) {
      checked_rules_ = static_cast<uint8_t*>(std::calloc(span_.size / 8 + 1, 1));
      if (checked_rules_ == nullptr) {
        *failed = true;
        return false;
      }
    }
    uint8_t& byte = checked_rules_[off / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (off % 8));
    const bool was = (byte & bit) != 0;
    byte |= bit;
    return was;
  }

  bool rule(const velk_rule* r) {
    if (!span_.holds(r, sizeof *r)) return false;
    bool failed = false;
    if (seen(reinterpret_cast<uintptr_t>(r) - span_.base, &failed)) return charge(sizeof(velk_rule_ref));
    if (failed || !charge(sizeof *r)) return false;
    if (!text(r->name) || !slot(r->flow_pattern)) return false;
    if (!matcher(r->param_matcher) || !matcher(r->param0_matcher) || !matcher(r->param1_matcher))
      return false;
    if (!text(r->param_suffix) || !text(r->script_text) || !text(r->literal)) return false;
    if (r->script_size > 0 && !script_pattern(r->script_code)) return false;
    if (r->func_names != nullptr &&
        (!record(r->func_names, sizeof(velk_map_ptr)) || !map(r->func_names->core, Values::kUnread)))
      return false;
    if (!set(r->targets)) return false;
    if (r->fp_set.chain_count > 0 && (!set(r->fp_set.names) || !fp_chains(r->fp_set))) return false;
    return true;
  }

  velk_region_span span_;
  uint64_t budget_ = 0;
  uint8_t* checked_rules_ = nullptr;  // one bit per region byte, allocated on first use
};

// ---- Byte-order pass of a restored region -------------------------------

// The fixed head of a compiled pattern is velk_pcre_head: the library's
// byte-order conversion reads and rewrites it, and stores its tables field.

// Converts one stored expression when it and its study data lie in the
// region. The result is not examined: a pattern already in host order is
// left as it is, one of the other order is rewritten in place.
//
// A pattern that is already in host order with no tables is what the
// library would leave unchanged, but its conversion stores the tables
// pointer all the same; in a mapped dump that store copies the page, so
// every worker would end up with a private copy of nearly the whole
// database. Such patterns are therefore not handed over at all.
void convert(const velk_region_span& span, void* code, void* extra) {
  if (!span.holds(code, sizeof(velk_pcre_head))) return;
  const auto* head = static_cast<const velk_pcre_head*>(code);
  if (head->magic == velk_pcre_magic && head->tables == 0) return;
  if (extra != nullptr) {
    if (!span.holds(extra, sizeof(pcre_extra))) return;
    const auto* e = static_cast<const unsigned char*>(extra);
    const auto flags = velk::load_le<decltype(pcre_extra::flags)>(e + offsetof(pcre_extra, flags));
    if ((flags & PCRE_EXTRA_STUDY_DATA) != 0) {
      const auto study = velk::load_le<void*>(e + offsetof(pcre_extra, study_data));
      if (!span.holds(study, velk_pcre_study_bytes)) return;
    }
  }
  pcre_pattern_to_host_byte_order(static_cast<pcre*>(code), static_cast<pcre_extra*>(extra), nullptr);
}

void convert_slot(const velk_region_span& span, const velk_pattern& p) {
  if (p.size > 0) convert(span, p.code, p.extra);
}

void convert_matcher(const velk_region_span& span, const velk_param_matcher& m) {
  if (m.kind == VELK_MATCHER_REGEX) convert_slot(span, m.pattern);
}

// Every entry of every chain of a false-positive set.
void convert_fp_set(const velk_region_span& span, const velk_fp_set& set) {
  const int32_t count = set.chain_count;
  if (count <= 0) return;
  const velk_fp_chain* chains = set.chains;
  if (!span.holds(chains, static_cast<uint64_t>(count) * sizeof(velk_fp_chain))) return;
  const uint64_t limit = span.max_records(sizeof(velk_rule));
  for (int32_t i = 0; i < count; ++i) {
    const velk_rule* e = chains[i].head;
    for (uint64_t steps = 0; steps < limit && span.holds(e, sizeof(velk_rule)); ++steps) {
      convert_slot(span, e->flow_pattern);
      e = e->next;
    }
  }
}

}  // namespace

bool velk_rule_region_sound(void* region) {
  Walk w(region);
  if (!w.usable()) return false;
  return w.root(static_cast<const velk_global_data*>(brp_get_pointer_with_number(region, 0)));
}

bool velk_script_rules_region_sound(void* region) {
  Walk w(region);
  if (!w.usable()) return false;
  const auto* first = static_cast<const velk_rule*>(brp_get_pointer_with_number(region, 0));
  return first != nullptr && w.rule_list(first);
}

bool velk_script_list_region_sound(void* region) {
  Walk w(region);
  if (!w.usable()) return false;
  const auto* root = static_cast<const velk_map_str*>(brp_get_pointer_with_number(region, 0));
  if (!velk_region_span::of(region).holds(root, sizeof *root)) return false;
  return w.map(root->core, Values::kTextPtr);
}

void velk_patterns_to_host_order(velk_global_data* root, void* region) {
  const velk_region_span span = velk_region_span::of(region);
  if (!span.holds(root, sizeof *root)) return;

  const uint64_t pp_limit = span.max_records(sizeof(velk_param_pattern));
  const velk_param_pattern* pp = root->param_patterns;
  for (uint64_t steps = 0; steps < pp_limit && span.holds(pp, sizeof *pp); ++steps) {
    if (pp->size > 0) convert(span, pp->code, pp->extra);
    pp = pp->next;
  }

  const uint64_t rule_limit = span.max_records(sizeof(velk_rule));
  const velk_rule* r = root->rules;
  for (uint64_t steps = 0; steps < rule_limit && span.holds(r, sizeof *r); ++steps) {
    convert_slot(span, r->flow_pattern);
    convert_matcher(span, r->param_matcher);
    convert_matcher(span, r->param0_matcher);
    convert_matcher(span, r->param1_matcher);
    convert_fp_set(span, r->fp_set);
    r = r->next;
  }

  convert_fp_set(span, root->fp_set);
}

bool velk_accept_restored_rules(void* region) {
  auto* root = static_cast<velk_global_data*>(brp_get_pointer_with_number(region, 0));
  // A region without a whole root is the loader's to report (no root).
  const velk_region_span before = velk_region_span::of(region);
  if (!before.holds(root, sizeof *root)) return true;
  velk_patterns_to_host_order(root, region);
  // The pass rewrites study blocks and pattern heads wherever the file puts
  // them, the region's own header included: the region must still be the
  // one that was restored.
  return velk::region::fits(region, before.size) && velk_rule_region_sound(region);
}
