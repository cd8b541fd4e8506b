// Flat database: validation of a mapped file and the index the scan uses.
//
// Everything the scan will read is checked here, once: each reference is
// resolved against the file length, each list is followed to its
// terminator, each record is checked with its tail. The work and memory are
// linear in the file size whatever the file holds: names are checked in
// constant time against the file's last NUL byte, every distinct record is
// checked once, and the entries of all lists and all tails together may not
// exceed the words of the file (records of a well-formed file do not share
// bytes, so a file whose lists or tails add up to more is refused).

#include <pcre.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "flatdb/flatdb.h"
#include "util/pcre_filter.h"
#include "util/pcre_image.h"

namespace {

// Bytes of a Hyperscan database's header that the library reads before it
// trusts anything else (magic, version, length); hs_database_size then
// gives the whole extent.
constexpr uint64_t hs_header_prefix = 16;

// Growable array of trivially copyable values in malloc'd memory. Failure
// to grow is reported, never thrown.
template <class T>
class PodVec {
 public:
  PodVec() = default;
  PodVec(const PodVec&) = delete;
  PodVec& operator=(const PodVec&) = delete;
  ~PodVec() { std::free(data_); }

  bool push(const T& v) {
    if (size_ == cap_ && !grow()) return false;
    data_[size_++] = v;
    return true;
  }
  // Room for n elements in all, so that pushes up to it do not move the
  // array again.
  bool reserve(uint64_t n) {
    if (n <= cap_) return true;
    void* p = std::realloc(data_, n * sizeof(T));
    if (p == nullptr) return false;
    data_ = static_cast<T*>(p);
    cap_ = n;
    return true;
  }
  bool resize(uint64_t n) {
    while (cap_ < n) {
      if (!grow()) return false;
    }
    size_ = n;
    return true;
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  uint64_t size() const { return size_; }
  T& operator[](uint64_t i) { return data_[i]; }
  const T& operator[](uint64_t i) const { return data_[i]; }
  void sort_unique() {
    std::sort(data_, data_ + size_);
    size_ = static_cast<uint64_t>(std::unique(data_, data_ + size_) - data_);
  }
  // Index of v in a sorted array, or size() when absent.
  uint64_t find(const T& v) const {
    const T* p = std::lower_bound(data_, data_ + size_, v);
    return p != data_ + size_ && *p == v ? static_cast<uint64_t>(p - data_) : size_;
  }
  // Hands the memory over; the caller frees it.
  T* release() {
    T* p = data_;
    data_ = nullptr;
    size_ = cap_ = 0;
    return p;
  }

 private:
  bool grow() {
    uint64_t cap = cap_ != 0 ? cap_ * 2 : 16;
    void* p = std::realloc(data_, cap * sizeof(T));
    if (p == nullptr) return false;
    data_ = static_cast<T*>(p);
    cap_ = cap;
    return true;
  }

  T* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t cap_ = 0;
};

class Validator {
 public:
  Validator(const unsigned char* map, uint64_t len) : map_(map), len_(len) {}

  bool run(velk_pd_index* out);

 private:
  const velk_pd_header* header() const { return reinterpret_cast<const velk_pd_header*>(map_); }
  template <class T>
  const T* at(uint64_t off) const {
    return reinterpret_cast<const T*>(map_ + off);
  }

  // [off, off + size) lies inside the file.
  bool fits(uint64_t off, uint64_t size) const { return off <= len_ && size <= len_ - off; }
  // A present offset whose record of `size` bytes lies inside the file.
  bool record_fits(uint64_t off, uint64_t size) const {
    return !velk_pd_is_none(off) && fits(off, size);
  }
  // A NUL-terminated text starts at off and ends inside the file.
  bool text_fits(uint64_t off) const { return has_nul_ && off <= last_nul_; }
  bool optional_text(uint64_t off) const { return velk_pd_is_none(off) || text_fits(off); }

  // Entries of the list at off, counted up to its terminator, which must
  // lie inside the file. Adds them to the list budget.
  bool list(uint64_t off, uint64_t* count);
  bool spend(uint64_t* budget, uint64_t n) {
    if (n > *budget) return false;
    *budget -= n;
    return true;
  }

  bool database_fits(uint64_t off) const;
  bool database_ref(uint64_t off) const;
  bool bit_ok(int32_t bit) const { return bit >= 0 && static_cast<uint64_t>(bit) < 64ull * words_; }
  bool study_ok(const pcre* re, uint64_t off) const;
  bool confirm_ok(uint64_t off);
  bool terms_of(const unsigned char* tail, uint32_t* first, uint32_t* count);

  bool check_databases();
  bool check_confirmations();
  bool check_functions();
  bool check_records();
  bool check_shadow_list();
  bool build_function(uint64_t func_index);
  bool rank(PodVec<uint64_t>* v, PodVec<uint32_t>* ranks);

  const unsigned char* map_;
  uint64_t len_;
  bool has_nul_ = false;
  uint64_t last_nul_ = 0;
  uint32_t words_ = 0;
  // List entries and tail words that may still be taken (see top of file).
  uint64_t list_budget_ = 0;
  uint64_t term_budget_ = 0;

  bool database_list_present_ = false;
  PodVec<uint64_t> databases_;  // sorted offsets of the database list
  uint64_t confirm_count_ = 0;
  uint32_t shadow_count_ = 0;

  PodVec<uint64_t> function_offsets_;  // sorted, distinct
  PodVec<uint64_t> rule_offsets_;      // sorted, distinct
  PodVec<uint64_t> clear_offsets_;     // sorted, distinct
  // For every entry of the functions' rule and clear lists, in the order
  // check_functions met them (the order build_function reads them again):
  // the index of its record in rule_offsets_ / clear_offsets_.
  PodVec<uint32_t> rule_rank_;
  PodVec<uint32_t> clear_rank_;
  uint64_t rule_cursor_ = 0;
  uint64_t clear_cursor_ = 0;

  PodVec<velk_pd_term> terms_;
  PodVec<velk_pd_rule_info> rules_;    // parallel to rule_offsets_
  PodVec<velk_pd_clear_info> clears_;  // parallel to clear_offsets_
  PodVec<velk_pd_func_info> funcs_;    // parallel to function_offsets_
  PodVec<uint32_t> clear_refs_;
  PodVec<velk_pd_candidate> candidates_;
  PodVec<velk_pcre_filter> confirm_filters_;  // parallel to the confirmation table
};

bool Validator::list(uint64_t off, uint64_t* count) {
  if (velk_pd_is_none(off) || !fits(off, velk_pd_word)) return false;
  const uint64_t room = (len_ - off) / velk_pd_word;
  const unsigned char* p = map_ + off;
  for (uint64_t i = 0; i < room; ++i) {
    if (velk_pd_is_none(velk_pd_word_at(p, i))) {
      *count = i;
      return spend(&list_budget_, i + 1);
    }
  }
  return false;  // no terminator before the end of the file
}

// A database the library will read in place. When it does not recognise
// the header (another library version, not a database at all) it refuses
// the database at every use, so only the header words it reads to say so
// need to be inside the file.
bool Validator::database_fits(uint64_t off) const {
  if (!record_fits(off, hs_header_prefix)) return false;
  size_t size = 0;
  if (hs_database_size(at<hs_database_t>(off), &size) != HS_SUCCESS) return true;
  return fits(off, size);
}

// A database named by a record: none, or one of the database list, which
// the scratch is sized for. Without a list there is no scratch and no scan
// runs, so the database only has to lie inside the file.
bool Validator::database_ref(uint64_t off) const {
  if (velk_pd_is_none(off)) return true;
  if (!database_list_present_) return database_fits(off);
  return databases_.find(off) != databases_.size();
}

bool Validator::study_ok(const pcre* re, uint64_t off) const {
  if (!record_fits(off, sizeof(uint32_t))) return false;
  pcre_extra extra = {};
  extra.flags = PCRE_EXTRA_STUDY_DATA;
  extra.study_data = const_cast<unsigned char*>(map_ + off);
  size_t size = 0;
  if (pcre_fullinfo(re, &extra, PCRE_INFO_STUDYSIZE, &size) != 0) return false;
  return size >= velk_pcre_study_bytes && fits(off, size);
}

bool Validator::confirm_ok(uint64_t off) {
  if (!record_fits(off, sizeof(velk_pd_confirm))) return false;
  const velk_pd_confirm* c = at<velk_pd_confirm>(off);
  if (!bit_ok(c->bit)) return false;

  const uint64_t pat = off + sizeof(velk_pd_confirm);
  if (!fits(pat, 0) || !velk_pcre_image_ok(map_ + pat, len_ - pat, nullptr)) return false;
  const pcre* re = at<pcre>(pat);

  if (!velk_pd_is_none(c->study) && !study_ok(re, c->study)) return false;
  return true;
}

// The nonzero words of a W-word tail become terms.
bool Validator::terms_of(const unsigned char* tail, uint32_t* first, uint32_t* count) {
  *first = static_cast<uint32_t>(terms_.size());
  uint32_t n = 0;
  for (uint32_t k = 0; k < words_; ++k) {
    const uint64_t mask = velk_pd_word_at(tail, k);
    if (mask == 0) continue;
    if (!spend(&term_budget_, 1) || !terms_.push(velk_pd_term{k, mask})) return false;
    ++n;
  }
  *count = n;
  return true;
}

bool Validator::check_databases() {
  const uint64_t off = header()->database_list;
  if (!velk_pd_is_none(off)) {
    database_list_present_ = true;
    uint64_t n = 0;
    if (!list(off, &n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t db = velk_pd_word_at(map_ + off, i);
      if (!database_fits(db) || !databases_.push(db)) return false;
    }
    databases_.sort_unique();
  }
  return database_ref(header()->exclusion_db) && database_ref(header()->domain_db);
}

// The table has no length of its own: it ends at its first "none" entry,
// which the writer always puts after the last one, and an id selects entry
// id - F. Every entry before the "none" must be a sound confirmation
// record, and the "none" must lie in the file: an entry that leads outside
// the file or to a damaged record, or a table that runs to the end of the
// file, refuses the file whole (the loader then falls back to the region
// dump), as every other damaged record does. An id past the table is
// ignored at the scan, so no id can lead outside the file or to a record
// that was not checked.
bool Validator::check_confirmations() {
  const uint64_t off = header()->confirm_table;
  if (velk_pd_is_none(off)) return true;
  if (!fits(off, 0)) return false;
  const uint64_t room = (len_ - off) / velk_pd_word;
  uint64_t n = 0;
  for (;; ++n) {
    if (n >= room) return false;  // no terminator inside the file
    const uint64_t rec = velk_pd_word_at(map_ + off, n);
    if (velk_pd_is_none(rec)) break;
    if (!confirm_ok(rec)) return false;
  }
  confirm_count_ = n;
  // The early refusal of each confirmation, as the region-dump form applies
  // it to its own expressions: a text the confirmation cannot match never
  // reaches PCRE, so an expression that would run out of its budget on it
  // answers "no" in both forms.
  if (!confirm_filters_.reserve(n)) return false;
  for (uint64_t i = 0; i < n; ++i) {
    const auto* c = at<velk_pd_confirm>(velk_pd_word_at(map_ + off, i));
    pcre_extra study = {};
    if (!velk_pd_is_none(c->study)) {
      study.flags = PCRE_EXTRA_STUDY_DATA;
      study.study_data = const_cast<unsigned char*>(map_ + c->study);
    }
    velk_pcre_filter f;
    velk_pcre_filter_of(velk_pd_confirm_pattern(c), velk_pd_is_none(c->study) ? nullptr : &study, &f);
    if (!confirm_filters_.push(f)) return false;
  }
  return true;
}

// The shadow list: its count and ids inside the file, ids strictly
// ascending (the scan looks them up by halving).
bool Validator::check_shadow_list() {
  const uint64_t off = header()->shadow_list;
  if (velk_pd_is_none(off)) return true;
  if (!fits(off, 4)) return false;
  uint32_t n = 0;
  std::memcpy(&n, map_ + off, 4);
  if (!fits(off + 4, uint64_t{n} * 4)) return false;
  for (uint32_t i = 1; i < n; ++i) {
    int32_t a = 0, b = 0;
    std::memcpy(&a, map_ + off + 4 + 4 * (i - 1), 4);
    std::memcpy(&b, map_ + off + 4 + 4 * i, 4);
    if (a >= b) return false;
  }
  shadow_count_ = n;
  return true;
}

bool Validator::check_functions() {
  const velk_pd_header* h = header();
  uint64_t n = 0;
  if (!list(velk_pd_function_list_at, &n)) return false;
  for (uint64_t off : {h->fopen_function, h->rinit_function}) {
    if (!velk_pd_is_none(off) && !function_offsets_.push(off)) return false;
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (!function_offsets_.push(velk_pd_word_at(map_ + velk_pd_function_list_at, i))) return false;
  }
  function_offsets_.sort_unique();

  for (uint64_t i = 0; i < function_offsets_.size(); ++i) {
    const uint64_t off = function_offsets_[i];
    if (!record_fits(off, sizeof(velk_pd_function))) return false;
    const velk_pd_function* f = at<velk_pd_function>(off);
    if (!optional_text(f->name)) return false;
    for (uint64_t db : {f->flow_db, f->param_db, f->script_db, f->first_param_db, f->second_param_db}) {
      if (!database_ref(db)) return false;
    }
    const uint64_t clears_at = off + velk_pd_clear_list_at;
    uint64_t clear_count = 0;
    if (!list(clears_at, &clear_count)) return false;
    const uint64_t rules_at = clears_at + (clear_count + 1) * velk_pd_word;
    uint64_t rule_count = 0;
    if (!list(rules_at, &rule_count)) return false;
    for (uint64_t k = 0; k < clear_count; ++k) {
      if (!clear_offsets_.push(velk_pd_word_at(map_ + clears_at, k))) return false;
    }
    for (uint64_t k = 0; k < rule_count; ++k) {
      if (!rule_offsets_.push(velk_pd_word_at(map_ + rules_at, k))) return false;
    }
  }
  return rank(&clear_offsets_, &clear_rank_) && rank(&rule_offsets_, &rule_rank_);
}

// Turns the entries of v, in list order, into its distinct offsets sorted
// (in v) and, for each entry, the index of its offset (in ranks). A writer
// lays the records out in list order, so the entries normally come sorted
// already: one pass then does it, and the sort is only for other files.
bool Validator::rank(PodVec<uint64_t>* v, PodVec<uint32_t>* ranks) {
  const uint64_t n = v->size();
  if (!ranks->resize(n)) return false;
  uint64_t* e = v->data();
  if (std::is_sorted(e, e + n)) {
    uint64_t distinct = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (i == 0 || e[i] != e[distinct - 1]) e[distinct++] = e[i];
      (*ranks)[i] = static_cast<uint32_t>(distinct - 1);
    }
    return v->resize(distinct);
  }
  struct Entry {
    uint64_t offset;
    uint64_t at;
    bool operator<(const Entry& o) const { return offset < o.offset; }
  };
  PodVec<Entry> sorted;
  if (!sorted.resize(n)) return false;
  for (uint64_t i = 0; i < n; ++i) sorted[i] = Entry{e[i], i};
  std::sort(sorted.data(), sorted.data() + n);
  uint64_t distinct = 0;
  for (uint64_t k = 0; k < n; ++k) {
    if (k == 0 || sorted[k].offset != e[distinct - 1]) e[distinct++] = sorted[k].offset;
    (*ranks)[sorted[k].at] = static_cast<uint32_t>(distinct - 1);
  }
  return v->resize(distinct);
}

bool Validator::check_records() {
  const uint64_t tail = uint64_t{words_} * velk_pd_word;
  // The sizes of what the index will hold are known now: one allocation
  // each (the terms are a guess of two a record, grown if need be).
  if (!clears_.reserve(clear_offsets_.size()) || !rules_.reserve(rule_offsets_.size()) ||
      !funcs_.reserve(function_offsets_.size()) || !clear_refs_.reserve(clear_rank_.size()) ||
      !candidates_.reserve(rule_rank_.size()) ||
      !terms_.reserve(2 * (clear_offsets_.size() + rule_offsets_.size()) + rule_rank_.size())) {
    return false;
  }
  for (uint64_t i = 0; i < clear_offsets_.size(); ++i) {
    const uint64_t off = clear_offsets_[i];
    if (!record_fits(off, sizeof(velk_pd_clear) + tail)) return false;
    const velk_pd_clear* c = at<velk_pd_clear>(off);
    if (!bit_ok(c->bit)) return false;
    const uint32_t bit = static_cast<uint32_t>(c->bit);
    velk_pd_clear_info info = {bit / 64, 1ull << (bit % 64), 0, 0};
    if (!terms_of(velk_pd_clear_condition(c), &info.first_term, &info.term_count) ||
        !clears_.push(info)) {
      return false;
    }
  }
  for (uint64_t i = 0; i < rule_offsets_.size(); ++i) {
    const uint64_t off = rule_offsets_[i];
    if (!record_fits(off, sizeof(velk_pd_rule) + tail)) return false;
    const velk_pd_rule* r = at<velk_pd_rule>(off);
    if (!optional_text(r->name)) return false;
    velk_pd_rule_info info = {r, nullptr, 0, 0};
    if (!velk_pd_is_none(r->group)) {
      if (!fits(r->group, sizeof(velk_pd_group))) return false;
      info.group = at<velk_pd_group>(r->group);
    }
    if (!terms_of(velk_pd_rule_required(r), &info.first_term, &info.term_count) ||
        !rules_.push(info)) {
      return false;
    }
  }
  return true;
}

// The function's clear references and rule candidates, in list order.
bool Validator::build_function(uint64_t func_index) {
  const uint64_t off = function_offsets_[func_index];
  const velk_pd_function* f = at<velk_pd_function>(off);
  const unsigned char* init = map_ + header()->initial_state;
  velk_pd_func_info info = {};
  info.offset = off;
  info.record = f;
  // Bits of word 0 set before any scan runs.
  const uint64_t base0 = velk_pd_word_at(init, 0) | (f->flags & velk_pd_flags_into_state);

  const unsigned char* clears = map_ + off + velk_pd_clear_list_at;
  uint64_t k = 0;
  info.first_clear = static_cast<uint32_t>(clear_refs_.size());
  for (; !velk_pd_is_none(velk_pd_word_at(clears, k)); ++k) {
    if (!clear_refs_.push(clear_rank_[clear_cursor_++])) return false;
  }
  info.clear_count = static_cast<uint32_t>(k);

  // Always-candidates go straight in, in list order; anchored ones are
  // gathered after them and sorted by (bit, position).
  const unsigned char* rules = clears + (k + 1) * velk_pd_word;
  info.first_always = static_cast<uint32_t>(candidates_.size());
  PodVec<velk_pd_candidate> anchored;
  for (uint64_t pos = 0; !velk_pd_is_none(velk_pd_word_at(rules, pos)); ++pos) {
    const uint32_t ri = rule_rank_[rule_cursor_++];
    const velk_pd_rule_info& rule = rules_[ri];
    if (rule.group == nullptr) continue;  // never matches
    bool has_anchor = false;
    uint32_t anchor = 0;
    for (uint32_t t = 0; t < rule.term_count; ++t) {
      const velk_pd_term& term = terms_[rule.first_term + t];
      const uint64_t base = term.word == 0 ? base0 : velk_pd_word_at(init, term.word);
      const uint64_t fresh = term.mask & ~base;
      if (fresh != 0) {
        has_anchor = true;
        anchor = term.word * 64 + (63 - static_cast<uint32_t>(__builtin_clzll(fresh)));
      }
    }
    const velk_pd_candidate c = {anchor, static_cast<uint32_t>(pos), ri};
    if (!(has_anchor ? anchored.push(c) : candidates_.push(c))) return false;
  }
  info.always_count = static_cast<uint32_t>(candidates_.size() - info.first_always);
  std::sort(anchored.data(), anchored.data() + anchored.size(),
            [](const velk_pd_candidate& a, const velk_pd_candidate& b) {
              return a.bit != b.bit ? a.bit < b.bit : a.pos < b.pos;
            });
  info.first_anchored = static_cast<uint32_t>(candidates_.size());
  info.first_anchor_term = static_cast<uint32_t>(terms_.size());
  for (uint64_t i = 0; i < anchored.size(); ++i) {
    if (!candidates_.push(anchored[i])) return false;
    // Candidates come by bit, so the anchor terms come by word.
    const uint32_t word = anchored[i].bit / 64;
    const uint64_t mask = 1ull << (anchored[i].bit % 64);
    if (terms_.size() > info.first_anchor_term && terms_[terms_.size() - 1].word == word) {
      terms_[terms_.size() - 1].mask |= mask;
    } else if (!terms_.push(velk_pd_term{word, mask})) {
      return false;
    }
  }
  info.anchored_count = static_cast<uint32_t>(anchored.size());
  info.anchor_term_count = static_cast<uint32_t>(terms_.size() - info.first_anchor_term);
  return funcs_.push(info);
}

bool Validator::run(velk_pd_index* out) {
  // Every count and position is kept in 32 bits; a file of 32 GiB or more
  // cannot be indexed.
  if (len_ < sizeof(velk_pd_header) || len_ / velk_pd_word > UINT32_MAX) return false;
  list_budget_ = term_budget_ = len_ / velk_pd_word;
  const void* nul = memrchr(map_, 0, len_);
  has_nul_ = nul != nullptr;
  if (has_nul_) last_nul_ = static_cast<uint64_t>(static_cast<const unsigned char*>(nul) - map_);

  const velk_pd_header* h = header();
  if (h->state_words < 1 || h->state_words > velk_pd_max_state_words) return false;
  words_ = static_cast<uint32_t>(h->state_words);
  if (!record_fits(h->initial_state, uint64_t{words_} * velk_pd_word)) return false;

  if (!check_databases() || !check_confirmations() || !check_shadow_list() || !check_functions() ||
      !check_records()) {
    return false;
  }
  for (uint64_t i = 0; i < function_offsets_.size(); ++i) {
    if (!build_function(i)) return false;
  }

  out->header = h;
  out->words = words_;
  out->first_confirmed = h->first_confirmed_id;
  out->direct_limit = std::min<uint64_t>(h->first_confirmed_id, 64ull * words_);
  out->confirm_count = confirm_count_;
  out->confirm_table = confirm_count_ != 0 ? map_ + h->confirm_table : nullptr;
  out->shadow_count = shadow_count_;
  out->shadow_ids = shadow_count_ != 0 ? map_ + h->shadow_list + 4 : nullptr;
  out->confirm_filters = confirm_filters_.release();
  out->initial_state = map_ + h->initial_state;
  out->fopen = velk_pd_is_none(h->fopen_function) ? nullptr : at<velk_pd_function>(h->fopen_function);
  out->exclusion_db = velk_pd_is_none(h->exclusion_db) ? nullptr : at<hs_database_t>(h->exclusion_db);
  out->domain_db = velk_pd_is_none(h->domain_db) ? nullptr : at<hs_database_t>(h->domain_db);
  out->func_count = static_cast<uint32_t>(funcs_.size());
  out->funcs = funcs_.release();
  out->rules = rules_.release();
  out->clears = clears_.release();
  out->clear_refs = clear_refs_.release();
  out->candidates = candidates_.release();
  out->terms = terms_.release();
  return true;
}

}  // namespace

bool velk_pd_index_build(const unsigned char* map, uint64_t len, velk_pd_index* idx) {
  *idx = velk_pd_index{};
  Validator v(map, len);
  if (v.run(idx)) return true;
  velk_pd_index_release(idx);
  return false;
}

void velk_pd_index_release(velk_pd_index* idx) {
  std::free(idx->funcs);
  std::free(idx->rules);
  std::free(idx->clears);
  std::free(idx->clear_refs);
  std::free(idx->candidates);
  std::free(idx->terms);
  std::free(idx->confirm_filters);
  *idx = velk_pd_index{};
}

const velk_pd_func_info* velk_pd_func_lookup(const velk_pd_function* fn) {
  const uint64_t off = reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(velk_pd_map);
  const velk_pd_func_info* first = velk_pd_idx.funcs;
  const velk_pd_func_info* last = first + velk_pd_idx.func_count;
  const velk_pd_func_info* p = std::lower_bound(
      first, last, off, [](const velk_pd_func_info& f, uint64_t o) { return f.offset < o; });
  return p != last && p->offset == off ? p : nullptr;
}
