// Writer of the region-dump rule database (see rule_db_writer.h).

#include "rulewriter/rule_db_writer.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "include/brp_storage.h"
#include "containers/containers.h"
#include "include/velk/records.h"
#include "rulewriter/pcre_blob.h"
#include "rulewriter/twin_region.h"
#include "shared-storage/dumper/dump.h"
#include "util/file.h"

namespace velk::rw {

// ---- Descriptions ------------------------------------------------------------

Pattern Pattern::regex(std::string source, int pcre_options, bool study) {
  Pattern p(std::move(source));
  p.options = pcre_options;
  p.study = study;
  return p;
}

Pattern Pattern::text_only(std::string text) {
  Pattern p;
  p.text = std::move(text);
  return p;
}

Matcher Matcher::prefix(std::string text) {
  Matcher m;
  m.kind = VELK_MATCHER_PREFIX;
  m.pattern = Pattern::text_only(std::move(text));
  return m;
}

Matcher Matcher::regex(Pattern pattern) {
  Matcher m;
  m.kind = VELK_MATCHER_REGEX;
  m.pattern = std::move(pattern);
  return m;
}

namespace detail {

// Every expression is compiled once per write, whatever the number of
// build passes and slots that use it.
class RegexCache {
 public:
  const CompiledRegex& get(const std::string& source, int options, bool study) {
    auto key = std::make_tuple(source, options, study);
    auto it = cache_.find(key);
    if (it == cache_.end()) it = cache_.emplace(key, CompiledRegex(source, options, study)).first;
    return it->second;
  }

 private:
  std::map<std::tuple<std::string, int, bool>, CompiledRegex> cache_;
};

namespace {

uint64_t length_of(const std::optional<std::string>& s) { return s ? s->size() : 0; }

// Largest region a dump file can carry.
constexpr uint64_t kMaxRegion = (uint64_t{1} << 31) - 1;
// First guess for the sizing pass; doubled while the build does not fit.
constexpr uint64_t kFirstGuess = uint64_t{1} << 16;
// Room left after the last allocation, so that no pointer word ever ends
// at the region's last byte (such a word would not be relocated).
constexpr uint64_t kTailSlack = 64;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::unique_ptr<void, FreeDeleter> scratch_region(uint64_t size) {
  std::unique_ptr<void, FreeDeleter> p(std::calloc(1, size));
  if (!p) throw std::bad_alloc();
  if (brp_malloc_init2(p.get(), size) != 0) throw std::logic_error("region initialisation failed");
  return p;
}

uint64_t grow(uint64_t size) {
  if (size >= kMaxRegion) throw std::runtime_error("rule file region would exceed 2 GiB");
  return size > kMaxRegion / 2 ? kMaxRegion : size * 2;
}

}  // namespace

// ---- RegionWriter ------------------------------------------------------------

void* RegionWriter::alloc(uint64_t size, uint64_t align) { return region_alloc(region_, size, align); }

char* RegionWriter::text(const std::optional<std::string>& s) { return s ? text(*s) : nullptr; }

char* RegionWriter::text(const std::string& s) {
  auto* p = static_cast<char*>(alloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  return p;
}

void RegionWriter::set_root(void* root) {
  if (brp_make_pointers_table(region_, 1) != 0) throw RegionFull();
  brp_set_pointer_to_number(region_, 0, root);
}

RegionWriter::Code RegionWriter::code(const Pattern& p, bool with_study) {
  if (!p.source) return Code{nullptr, nullptr, p.size.value_or(0)};
  const CompiledRegex& re = regexes_.get(*p.source, p.options, p.study && with_study);
  StoredRegex stored = store_regex(region_, re, with_study);
  if (other_byte_order_ || p.other_byte_order) to_other_byte_order(stored);
  return Code{stored.code, stored.extra, p.size.value_or(re.size())};
}

void RegionWriter::pattern(velk_pattern* s, const Pattern& p) {
  s->text = text(p.text ? p.text : p.source);
  Code c = code(p, p.study);
  s->code = c.code;
  s->extra = c.extra;
  s->size = c.size;
}

void RegionWriter::matcher(velk_param_matcher* s, const Matcher& m) {
  s->kind = m.kind;
  const auto& stored_text = m.pattern.text ? m.pattern.text : m.pattern.source;
  s->text_len = m.text_len.value_or(static_cast<int32_t>(length_of(stored_text)));
  pattern(&s->pattern, m.pattern);
}

void RegionWriter::rev_set(velk_rev_ordered_set* s, const std::vector<std::string>& items) {
  // An empty set stays all zero: no array, count 0, and lookups find nothing.
  if (items.empty()) return;
  if (velk_initialize_rev_ordered_set(s, static_cast<uint32_t>(items.size()), region_) != 0)
    throw RegionFull();
  for (const std::string& item : items) {
    // -1 with room left can only be an allocation failure.
    if (velk_rev_ordered_set_insert(s, item.data(), static_cast<uint32_t>(item.size())) < 0)
      throw RegionFull();
  }
}

void RegionWriter::fp_set(velk_fp_set* s, const FpSet& fp) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const FpChain& c : fp.chains) {
    if (!seen.insert(c.name).second)
      throw std::invalid_argument("false-positive set: name \"" + c.name + "\" given twice");
    names.push_back(c.name);
  }
  rev_set(&s->names, names);
  s->chain_count = fp.chain_count.value_or(static_cast<int32_t>(names.size()));
  if (names.empty()) return;

  auto* chains = static_cast<velk_fp_chain*>(alloc(names.size() * sizeof(velk_fp_chain)));
  s->chains = chains;
  for (const FpChain& c : fp.chains) {
    // The chain of a name sits at that name's index in sorted order.
    int index = velk_rev_ordered_find(&s->names, c.name.data(), static_cast<uint32_t>(c.name.size()));
    if (index < 0) throw std::logic_error("false-positive set: inserted name not found");
    velk_rule* prev = nullptr;
    for (const Pattern& entry : c.entries) {
      auto* e = static_cast<velk_rule*>(alloc(sizeof(velk_rule)));
      pattern(&e->flow_pattern, entry);
      if (prev == nullptr) {
        chains[index].head = e;
      } else {
        prev->next = e;
      }
      prev = e;
    }
  }
}

void RegionWriter::map_set(velk_map_ptr* m, const std::string& key, const void* value, int size) {
  velk_allocator a = velk_region_allocator(region_);
  if (map_set_using_(&m->core, key.c_str(), value, size, &a) != 0) throw RegionFull();
}

void RegionWriter::presence_map(velk_map_ptr* map, const std::vector<std::string>& keys) {
  const uint64_t none = 0;
  for (const std::string& key : keys) map_set(map, key, &none, sizeof none);
}

velk_rule* RegionWriter::rule(const Rule& r) {
  auto* rec = static_cast<velk_rule*>(alloc(sizeof(velk_rule)));
  rec->id = r.id;
  rec->name = text(r.name);
  pattern(&rec->flow_pattern, r.flow_pattern);
  rec->mark_mode = r.mark_mode;
  matcher(&rec->param_matcher, r.param_matcher);
  matcher(&rec->param0_matcher, r.param0_matcher);
  matcher(&rec->param1_matcher, r.param1_matcher);
  rec->param_suffix = text(r.param_suffix);
  rec->param_suffix_len = r.param_suffix_len.value_or(length_of(r.param_suffix));
  rec->script_kind = r.script_kind;
  rec->on_limit = r.on_limit;
  rec->script_text = text(r.script_text);
  rec->script_text_len = r.script_text_len.value_or(length_of(r.script_text));
  Code script = code(r.script_code, false);
  rec->script_code = script.code;
  rec->script_size = script.size;
  rec->request_cond = r.request_cond;
  rec->rule_mode = r.rule_mode;
  rec->mail_check = r.mail_check;
  rec->level = r.level;
  if (r.func_names) {
    auto* m = static_cast<velk_map_ptr*>(alloc(sizeof(velk_map_ptr)));
    presence_map(m, *r.func_names);
    rec->func_names = m;
  }
  rec->use_func_names = r.use_func_names;
  rec->type = r.type;
  rec->match_mode = r.match_mode;
  rec->use_targets = r.use_targets;
  rev_set(&rec->targets, r.targets);
  fp_set(&rec->fp_set, r.fp_set);
  rec->flags = r.flags;
  rec->first_char = static_cast<uint8_t>(r.first_char);
  rec->literal = text(r.literal);
  rec->literal_len = r.literal_len.value_or(length_of(r.literal));
  rec->flow_match = r.flow_match;
  return rec;
}

// ---- Files -------------------------------------------------------------------

void write_region_files(const std::string& path, const std::string& mapped_path,
                        const std::function<void(RegionWriter&)>& build) {
  RegexCache regexes;

  // Sizing pass: the region holds exactly what the build allocates, plus
  // one spare block header (brp_summary_allocation_size) and some slack.
  uint64_t size = kFirstGuess;
  uint64_t needed = 0;
  for (;;) {
    auto scratch = scratch_region(size);
    try {
      RegionWriter w(scratch.get(), regexes);
      build(w);
      needed = brp_summary_allocation_size(scratch.get());
      break;
    } catch (const RegionFull&) {
      size = grow(size);
    }
  }

  size = needed + kTailSlack;
  for (;;) {
    if (size > kMaxRegion) throw std::runtime_error("rule file region would exceed 2 GiB");
    TwinRegion twin(size);
    try {
      twin.build([&](void* region) {
        RegionWriter w(region, regexes);
        build(w);
      });
    } catch (const RegionFull&) {
      size = grow(size);
      continue;
    }
    if (twin.dump(path) != 0) throw std::runtime_error("cannot write " + path);

    // The file must restore: this catches a dump checksum that happens to
    // be 0 (such a file is refused by every reader) and any disagreement
    // between the two copies that the twin check does not see.
    std::unique_ptr<void, FreeDeleter> back(brp_restore_dump(path.c_str(), BRP_SCRAMBLE_KEY));
    if (!back) throw std::runtime_error(path + ": the written file does not restore");
    if ((brp_get_pointer_with_number(back.get(), 0) == nullptr) != (twin.root() == nullptr))
      throw std::runtime_error(path + ": the restored root differs");

    if (!mapped_path.empty()) write_mapped_dump(path, mapped_path);
    return;
  }
}

}  // namespace detail

// ---- The rule database -------------------------------------------------------

namespace {

void build_rule_db(const RuleDb& db, detail::RegionWriter& w) {
  w.set_other_byte_order(db.other_byte_order);
  auto* root = static_cast<velk_global_data*>(w.alloc(sizeof(velk_global_data)));
  w.set_root(root);

  velk_param_pattern* prev_pp = nullptr;
  for (const ParamPattern& pp : db.param_patterns) {
    auto* rec = static_cast<velk_param_pattern*>(w.alloc(sizeof(velk_param_pattern)));
    detail::RegionWriter::Code code = w.code(pp.pattern, pp.pattern.study);
    rec->code = code.code;
    rec->extra = code.extra;
    rec->size = code.size;
    rec->mode = pp.mode;
    if (prev_pp == nullptr) {
      root->param_patterns = rec;
    } else {
      prev_pp->next = rec;
    }
    prev_pp = rec;
  }

  for (const Function& f : db.functions) {
    if (f.code.size() != 3)
      throw std::invalid_argument("function \"" + f.name + "\": code must be three characters");
    const char value[4] = {f.code[0], f.code[1], f.code[2], '\0'};
    w.map_set(&root->functions, f.name, value, sizeof value);
  }
  w.presence_map(&root->domains, db.domains);
  for (const auto& [letter, name] : db.letters)
    w.map_set(&root->letters, letter, name.c_str(), static_cast<int>(name.size() + 1));
  w.presence_map(&root->func_extra, db.func_extra);
  w.fp_set(&root->fp_set, db.fp_set);
  root->signature = db.signature;
  w.rev_set(&root->targets, db.targets);

  std::map<uint64_t, std::vector<velk_rule*>> by_id;
  velk_rule* prev_rule = nullptr;
  for (const Rule& r : db.rules) {
    velk_rule* rec = w.rule(r);
    by_id[r.id].push_back(rec);
    if (prev_rule == nullptr) {
      root->rules = rec;
    } else {
      prev_rule->next = rec;
    }
    prev_rule = rec;
  }

  velk_chain_group* prev_group = nullptr;
  for (const Group& g : db.groups) {
    auto* rec = static_cast<velk_chain_group*>(w.alloc(sizeof(velk_chain_group)));
    rec->id = g.id;
    rec->name = w.text(g.name);
    rec->always = g.always;
    velk_rule_ref* prev_ref = nullptr;
    for (uint64_t id : g.refs) {
      auto it = by_id.find(id);
      if (it == by_id.end())
        throw std::invalid_argument("group " + std::to_string(g.id) + ": no rule with id " +
                                    std::to_string(id));
      if (it->second.size() != 1)
        throw std::invalid_argument("group " + std::to_string(g.id) + ": rule id " +
                                    std::to_string(id) + " is not unique");
      auto* ref = static_cast<velk_rule_ref*>(w.alloc(sizeof(velk_rule_ref)));
      ref->rule = it->second.front();
      if (prev_ref == nullptr) {
        rec->refs = ref;
      } else {
        prev_ref->next = ref;
      }
      prev_ref = ref;
    }
    if (prev_group == nullptr) {
      root->groups = rec;
    } else {
      prev_group->next = rec;
    }
    prev_group = rec;
  }
}

}  // namespace

void RuleDb::write(const std::string& rules_path) const {
  detail::write_region_files(rules_path, rules_path + "dump",
                             [this](detail::RegionWriter& w) { build_rule_db(*this, w); });
}

void RuleDb::write_dump(const std::string& rules_path) const {
  detail::write_region_files(rules_path, std::string(),
                             [this](detail::RegionWriter& w) { build_rule_db(*this, w); });
}

namespace {

// Addresses for mapped dumps that stay free in the building process.
//
// The mapped-dump builder maps the file wherever the system chooses and
// unmaps it at once, so the very next mapping of the same process tends to
// land on those pages, and a load in that process (every test builds and
// loads its files in one process, and the loader holds several mapped dumps
// at once) would then fail. Each file is therefore moved to an address of
// its own near the bottom of a gap of kGap bytes found empty: the system
// hands out free space from the top of a gap downwards, so the process's
// later mappings fill the rest of the gap (or smaller gaps elsewhere) before
// they reach these pages. Files follow one another upwards, a guard page
// apart; each candidate range is checked to be free before it is used.
class QuietAddresses {
 public:
  // A page-aligned address at which len bytes are free now, or 0.
  uintptr_t take(uint64_t len) {
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    len = (len + page - 1) / page * page;
    if (len > kGap / 4) return 0;
    for (int gaps = 0; gaps < 4; gaps++) {
      if (next_ == 0 && !new_gap(page)) return 0;
      while (next_ + len <= end_) {
        const uintptr_t at = next_;
        next_ += len + page;
        if (is_free(at, len)) return at;
      }
      next_ = 0;
    }
    return 0;
  }

 private:
  static constexpr uint64_t kGap = uint64_t{1} << 30;

  bool new_gap(uint64_t page) {
    void* gap = ::mmap(nullptr, kGap, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (gap == MAP_FAILED) return false;
    ::munmap(gap, kGap);
    next_ = reinterpret_cast<uintptr_t>(gap) + page;
    end_ = reinterpret_cast<uintptr_t>(gap) + kGap / 2;
    return true;
  }

  static bool is_free(uintptr_t at, uint64_t len) {
    void* want = reinterpret_cast<void*>(at);
    void* got = ::mmap(want, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                       -1, 0);
    if (got == MAP_FAILED) return false;
    ::munmap(got, len);
    return got == want;  // kernels without the flag take it as a mere hint
  }

  uintptr_t next_ = 0;
  uintptr_t end_ = 0;
};

QuietAddresses quiet_addresses;

void pwrite_all(int fd, const void* p, size_t n, uint64_t at, const std::string& path) {
  if (::pwrite(fd, p, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
    throw std::runtime_error("cannot write " + path);
}

// Moves the mapped dump at mapped_path to a quiet address: every pointer
// word named by the relocation records of the region dump at dump_path is
// set again for the new address, and the header records it. The magic is
// cleared while the words are rewritten, so that a half-moved file never
// loads. Without a quiet address the file keeps the builder's address.
void move_mapped_dump(const std::string& dump_path, const std::string& mapped_path) {
  using velk::dump::FileHeader;
  using velk::dump::MappedHeader;
  velk::unique_fd src(::open(dump_path.c_str(), O_RDONLY | O_CLOEXEC));
  velk::unique_fd dst(::open(mapped_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!src.ok() || !dst.ok()) throw std::runtime_error("cannot open " + mapped_path + " to move it");
  FileHeader fh;
  MappedHeader mh;
  if (!velk::dump::read_file_header(src.get(), &fh) ||
      velk::dump::read_at(dst.get(), &mh, sizeof mh, 0) != sizeof mh || mh.data_size != fh.region_size)
    throw std::runtime_error(mapped_path + ": not the mapped form of " + dump_path);
  const uintptr_t base = quiet_addresses.take(mh.header_size + mh.data_size);
  if (base == 0) return;

  const uint32_t magic = mh.magic;
  mh.magic = 0;
  pwrite_all(dst.get(), &mh, sizeof mh, 0, mapped_path);
  const uint64_t data = base + mh.header_size;
  for (uint64_t i = 0; i < fh.relocation_count; i++) {
    brp_relocation rec;
    if (velk::dump::read_at(src.get(), &rec, sizeof rec, sizeof fh + i * sizeof rec) != sizeof rec ||
        rec.word_offset + 8 > fh.region_size || rec.target_offset >= fh.region_size)
      throw std::runtime_error(dump_path + ": bad relocation record");
    const uint64_t value = data + rec.target_offset;
    pwrite_all(dst.get(), &value, sizeof value, mh.header_size + rec.word_offset, mapped_path);
  }
  mh.mmap_ptr = base;
  pwrite_all(dst.get(), &mh, sizeof mh, 0, mapped_path);
  mh.magic = magic;
  pwrite_all(dst.get(), &mh, sizeof mh, 0, mapped_path);
}

}  // namespace

void write_mapped_dump(const std::string& dump_path, const std::string& mapped_path) {
  if (brp_create_mmap_dump(dump_path.c_str(), mapped_path.c_str()) != 0)
    throw std::runtime_error("cannot build the mapped dump " + mapped_path + " from " + dump_path);
  move_mapped_dump(dump_path, mapped_path);
}

}  // namespace velk::rw
