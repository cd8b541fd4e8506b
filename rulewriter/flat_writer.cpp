// Writer of flat rule databases (see flat_writer.h).

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include "rulewriter/flat_writer.h"

#include <algorithm>

#include <hs/hs.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "flatdb/layout.h"
#include "rulewriter/pcre_blob.h"
#include "rulewriter/whitelist_writer.h"

namespace velk::rw {

namespace {

// Size in bytes of a file offset, of a list entry and of one word of a bit set.
constexpr uint64_t kWord = 8;

// The growing file image: space is reserved first, then filled.
class Image {
 public:
  // size zero bytes at the first offset that is `phase` past a multiple of
  // align.
  uint64_t reserve(uint64_t size, uint64_t align = kWord, uint64_t phase = 0) {
    // Example: with 70 bytes used, align 64 and phase 16, the padding is (16 + 64 - 6) % 64 = 10,
    // so the block starts at 80 = 64 + 16. Adding align before subtracting keeps the unsigned sum
    // from wrapping.
    uint64_t off = bytes_.size();
    off += (phase % align + align - off % align) % align;
    // Growing may move the buffer, which is why offsets and not pointers are handed out. Padding
    // and the new block read as zero until filled.
    bytes_.resize(off + size, '\0');
    return off;
  }
  // There is no bounds check: the range must lie inside space already reserved.
  void put(uint64_t off, const void* p, size_t n) { std::memcpy(&bytes_[off], p, n); }
  // The width stored is sizeof(T), so callers name T explicitly to fix the size of the field in
  // the file.
  template <class T>
  void put_value(uint64_t off, T v) {
    put(off, &v, sizeof v);
  }
  uint64_t text(const std::string& s) {
    // The extra byte is left zero by reserve and serves as the terminator.
    uint64_t off = reserve(s.size() + 1, 1);
    put(off, s.data(), s.size());
    return off;
  }
  // Moves the buffer out, so it must be the last call on the image.
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

struct HsDeleter {
  void operator()(hs_database_t* db) const { hs_free_database(db); }
};
using HsDb = std::unique_ptr<hs_database_t, HsDeleter>;

// The index serves only the error messages. The expression pointers are borrowed from patterns,
// which must stay unchanged until the compile returns.
HsDb compile_database(const std::vector<HsPattern>& patterns, size_t index) {
  if (patterns.empty()) {
    throw std::invalid_argument("database " + std::to_string(index) + " has no pattern");
  }
  std::vector<const char*> expressions;
  std::vector<unsigned int> flags;
  std::vector<unsigned int> ids;
  for (const HsPattern& p : patterns) {
    expressions.push_back(p.expression.c_str());
    flags.push_back(p.flags);
    ids.push_back(p.id);
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned int>(patterns.size()), HS_MODE_BLOCK, nullptr, &db,
                       &error) != HS_SUCCESS) {
    // The text is copied before the error object that owns it is freed.
    std::string message = error != nullptr && error->message != nullptr ? error->message : "?";
    // A negative number means the error is not tied to a single pattern.
    int which = error != nullptr ? error->expression : -1;
    hs_free_compile_error(error);
    throw std::invalid_argument("hs_compile_multi, database " + std::to_string(index) +
                                ", pattern " + std::to_string(which) + ": " + message);
  }
  return HsDb(db);
}

// Every database, compiled on up to eight threads: each is one
// hs_compile_multi of its own (Hyperscan compiles are independent and
// thread-safe), and they are most of a large set's compile time. The first
// failure, in database order, is the one reported.
std::vector<HsDb> compile_databases(const std::vector<std::vector<HsPattern>>& dbs) {
  // Both vectors get their full size before the threads start. Each index is handed out once by
  // next, so no two threads write the same slot and no lock is needed.
  std::vector<HsDb> out(dbs.size());
  std::vector<std::exception_ptr> errors(dbs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < dbs.size();) {
      // An exception leaving a thread function would end the process, so it is kept in the slot of
      // its database and rethrown after the join.
      try {
        out[i] = compile_database(dbs[i], i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  // The calling thread works too: 3 databases on 16 cores give min(8, 3, 16) = 3, so two pool
  // threads are started. hardware_concurrency may return 0, hence the max with 1.
  const size_t threads = std::min<size_t>({8, dbs.size(), std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The join comes before errors and out are read, and before the locals that the workers hold by
  // reference go away.
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  return out;
}

// Builds one image and is used once, since run moves the bytes out. It keeps a reference to the
// FlatFile, which must outlive it. Databases and groups are placed before the functions, because
// references are turned into offsets through databases_ and groups_.
class Writer {
 public:
  Writer(const FlatFile& f, FlatLayout* layout) : f_(f), layout_(layout) {}
  std::string run();

 private:
  uint64_t ref_or_none(int index, const std::vector<uint64_t>& offsets, const char* what) const {
    // Only -1 stands for an absent reference; another negative index, or one past the items placed
    // so far, throws.
    if (index == -1) return f_.none;
    if (index < 0 || static_cast<size_t>(index) >= offsets.size()) {
      throw std::invalid_argument(std::string("no ") + what + " " + std::to_string(index));
    }
    return offsets[static_cast<size_t>(index)];
  }
  uint64_t text_or_none(const std::optional<std::string>& s) {
    return s ? img_.text(*s) : f_.none;
  }
  // W words with the given bits set, stored at off.
  void put_bits(uint64_t off, const std::vector<uint32_t>& bits) {
    std::vector<uint64_t> words(words_, 0);
    for (uint32_t b : bits) {
      if (b >= 64 * words_) throw std::invalid_argument("bit " + std::to_string(b) + " >= 64 x W");
      // With W = 2, bit 70 goes to word 70 / 64 = 1 as bit 70 % 64 = 6. A repeated bit changes
      // nothing.
      words[b / 64] |= 1ull << (b % 64);
    }
    img_.put(off, words.data(), words.size() * kWord);
  }
  void check_bit(int32_t bit) const {
    // The sign is tested first, since a negative bit would become a huge number in the cast.
    if (bit < 0 || static_cast<uint64_t>(bit) >= 64 * words_) {
      throw std::invalid_argument("bit " + std::to_string(bit) + " outside the state");
    }
  }
  FlatFunctionLayout put_function(const FlatFunction& fn);

  const FlatFile& f_;
  FlatLayout* layout_;
  Image img_;
  uint64_t words_ = 0;
  std::vector<uint64_t> databases_;
  std::vector<uint64_t> groups_;
};

FlatFunctionLayout Writer::put_function(const FlatFunction& fn) {
  FlatFunctionLayout out;
  // The record and its two lists form one block, each list with one more slot for its terminator.
  // Two clears and one rule take (2 + 1 + 1 + 1) * 8 = 40 bytes of lists.
  const uint64_t lists = (fn.clears.size() + 1 + fn.rules.size() + 1) * kWord;
  out.record = img_.reserve(sizeof(velk_pd_function) + lists);
  out.clear_list = out.record + sizeof(velk_pd_function);
  out.rule_list = out.clear_list + (fn.clears.size() + 1) * kWord;

  velk_pd_function rec = {};
  rec.name = text_or_none(fn.name);
  rec.letter = fn.letter;
  rec.flags = fn.flags;
  rec.flow_db = ref_or_none(fn.flow_db, databases_, "database");
  rec.param_db = ref_or_none(fn.param_db, databases_, "database");
  rec.script_db = ref_or_none(fn.script_db, databases_, "database");
  rec.first_param_db = ref_or_none(fn.first_param_db, databases_, "database");
  rec.second_param_db = ref_or_none(fn.second_param_db, databases_, "database");
  img_.put(out.record, &rec, sizeof rec);

  for (size_t i = 0; i < fn.clears.size(); ++i) {
    const FlatClear& c = fn.clears[i];
    check_bit(c.bit);
    // The W condition words follow the record directly, so both are reserved as one piece. The
    // record lands after the lists, and its offset is then entered in the slot kept for it.
    const uint64_t off = img_.reserve(sizeof(velk_pd_clear) + words_ * kWord);
    velk_pd_clear cr = {};
    cr.bit = c.bit;
    img_.put(off, &cr, sizeof cr);
    put_bits(off + sizeof(velk_pd_clear), c.condition);
    img_.put_value<uint64_t>(out.clear_list + i * kWord, off);
    out.clears.push_back(off);
  }
  img_.put_value<uint64_t>(out.clear_list + fn.clears.size() * kWord, f_.none);

  for (size_t i = 0; i < fn.rules.size(); ++i) {
    const FlatRule& r = fn.rules[i];
    velk_pd_rule rr = {};
    rr.id = r.id;
    rr.type = r.type;
    rr.level = r.level;
    rr.request_cond = r.request_cond;
    rr.group = ref_or_none(r.group, groups_, "group");
    // The name is appended before the rule record is reserved, as reserving in between would split
    // the record from its bit words. The next reserve restores the 8-byte boundary that the text
    // may have broken.
    rr.name = text_or_none(r.name);
    const uint64_t off = img_.reserve(sizeof(velk_pd_rule) + words_ * kWord);
    img_.put(off, &rr, sizeof rr);
    put_bits(off + sizeof(velk_pd_rule), r.required);
    img_.put_value<uint64_t>(out.rule_list + i * kWord, off);
    out.rules.push_back(off);
  }
  img_.put_value<uint64_t>(out.rule_list + fn.rules.size() * kWord, f_.none);
  return out;
}

// Works in dependency order: the header space is reserved first, then each part is placed before
// what refers to it, and the header is filled in last, when its offsets are known.
std::string Writer::run() {
  if (f_.state_words < 1) throw std::invalid_argument("state_words must be at least 1");
  if (f_.none != 0 && f_.none != ~0ull) throw std::invalid_argument("none must be 0 or all ones");
  words_ = static_cast<uint64_t>(f_.state_words);
  // Results collect in a local layout, so a throw leaves the caller's layout untouched.
  FlatLayout layout;

  // Offset 0 is the header (and never a record: 0 reads as none).
  const uint64_t header_size = sizeof(velk_pd_header) + (f_.functions.size() + 1) * kWord;
  img_.reserve(header_size);
  velk_pd_header h = {};
  h.magic = velk_pd_magic;
  h.version = velk_pd_version;
  h.signature = f_.signature;
  h.state_words = f_.state_words;
  h.first_confirmed_id = f_.confirmed_id(0);

  // Databases, each where its bytecode keeps the alignment it was compiled with.
  std::vector<HsDb> compiled = compile_databases(f_.databases);
  for (size_t i = 0; i < f_.databases.size(); ++i) {
    // Taking ownership here frees each compiled database at the end of its turn, once its bytes
    // are in the image.
    HsDb db = std::move(compiled[i]);
    size_t size = 0;
    if (hs_database_size(db.get(), &size) != HS_SUCCESS) throw std::logic_error("hs_database_size");
    // The phase is read from the address of this very block, so the bytes copied must be those of
    // the same allocation. An address 16 past a multiple of 64, with shift 0, gives a file offset
    // 16 past one too.
    const uint64_t phase = reinterpret_cast<uintptr_t>(db.get()) % 64 + f_.database_shift;
    const uint64_t off = img_.reserve(size, 64, phase % 64);
    img_.put(off, db.get(), size);
    databases_.push_back(off);
    layout.database_sizes.push_back(size);
  }
  layout.databases = databases_;
  if (f_.database_list) {
    layout.database_list = img_.reserve((databases_.size() + 1) * kWord);
    for (size_t i = 0; i < databases_.size(); ++i) {
      img_.put_value<uint64_t>(layout.database_list + i * kWord, databases_[i]);
    }
    img_.put_value<uint64_t>(layout.database_list + databases_.size() * kWord, f_.none);
  }
  // The layout keeps 0 for an absent list, while the header gets the chosen none value, which may
  // be all ones.
  h.database_list = f_.database_list ? layout.database_list : f_.none;
  h.exclusion_db = ref_or_none(f_.exclusion_db, databases_, "database");
  h.domain_db = ref_or_none(f_.domain_db, databases_, "database");

  for (const FlatGroup& g : f_.groups) {
    velk_pd_group rec = {};
    rec.id = g.id;
    rec.always = g.always;
    const uint64_t off = img_.reserve(sizeof rec);
    img_.put(off, &rec, sizeof rec);
    groups_.push_back(off);
  }
  layout.groups = groups_;

  // All W words are written even when no bit is set, so the header has a state to point to in
  // every file.
  layout.initial_state = img_.reserve(words_ * kWord);
  put_bits(layout.initial_state, f_.initial_bits);
  h.initial_state = layout.initial_state;

  h.shadow_list = f_.none;
  if (!f_.shadow_ids.empty()) {
    // Sorting comes first because unique drops only neighbouring repeats. The ids {5, 3, 5} become
    // 3, 5 and take 4 + 4 * 2 = 12 bytes: the count, then the ids.
    std::vector<int32_t> ids = f_.shadow_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    h.shadow_list = img_.reserve(4 + 4 * ids.size());
    img_.put_value<uint32_t>(h.shadow_list, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) img_.put_value<int32_t>(h.shadow_list + 4 + 4 * i, ids[i]);
  }

  // Confirmation records, then the table (terminated, so that the engine
  // sees exactly these entries).
  for (const FlatConfirm& c : f_.confirms) {
    check_bit(c.bit);
    CompiledRegex re(c.pattern, c.options, c.study);
    // The compiled pattern has no offset of its own; it is found right behind the record, so the
    // two must be reserved together.
    const uint64_t off = img_.reserve(sizeof(velk_pd_confirm) + re.code().size());
    velk_pd_confirm rec = {};
    rec.bit = c.bit;
    rec.study = f_.none;
    // Stays 0 in the layout when there is no study block, whereas the record then holds the none
    // value.
    uint64_t study = 0;
    if (c.study && re.studied()) {
      study = img_.reserve(re.study_block().size());
      img_.put(study, re.study_block().data(), re.study_block().size());
      rec.study = study;
    }
    // The record is written only now because the study offset, placed after it in the file, had to
    // be known.
    img_.put(off, &rec, sizeof rec);
    img_.put(off + sizeof rec, re.code().data(), re.code().size());
    layout.confirms.push_back(off);
    layout.studies.push_back(study);
  }
  // Without confirmations no table is written at all, not even a lone terminator.
  if (!f_.confirms.empty()) {
    layout.confirm_table = img_.reserve((f_.confirms.size() + 1) * kWord);
    for (size_t i = 0; i < f_.confirms.size(); ++i) {
      img_.put_value<uint64_t>(layout.confirm_table + i * kWord, layout.confirms[i]);
    }
    img_.put_value<uint64_t>(layout.confirm_table + f_.confirms.size() * kWord, f_.none);
    h.confirm_table = layout.confirm_table;
  } else {
    h.confirm_table = f_.none;
  }

  h.rinit_function = f_.none;
  h.fopen_function = f_.none;
  // These two records are reached through header fields of their own and are kept out of the
  // function list.
  if (f_.rinit) {
    layout.rinit = put_function(*f_.rinit);
    h.rinit_function = layout.rinit->record;
  }
  if (f_.fopen) {
    layout.fopen = put_function(*f_.fopen);
    h.fopen_function = layout.fopen->record;
  }
  for (const FlatFunction& fn : f_.functions) layout.functions.push_back(put_function(fn));

  // The function list starts right behind the header, in the slots reserved at the beginning: one
  // for each function and one for the terminator.
  img_.put(0, &h, sizeof h);
  for (size_t i = 0; i < layout.functions.size(); ++i) {
    img_.put_value<uint64_t>(sizeof h + i * kWord, layout.functions[i].record);
  }
  img_.put_value<uint64_t>(sizeof h + layout.functions.size() * kWord, f_.none);

  std::string bytes = img_.take();
  layout.size = bytes.size();
  if (layout_ != nullptr) *layout_ = std::move(layout);
  return bytes;
}

}  // namespace

std::string flat_file_bytes(const FlatFile& file, FlatLayout* layout) {
  return Writer(file, layout).run();
}

void write_flat_file(const std::string& path, const FlatFile& file, FlatLayout* layout) {
  // The image is complete before the path is touched, so input that is refused leaves an existing
  // file as it was.
  write_bytes_file(path, flat_file_bytes(file, layout));
}

}  // namespace velk::rw
