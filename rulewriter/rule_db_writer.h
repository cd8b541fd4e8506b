// Writer of the region-dump rule database (".rules" and ".rulesdump").
//
// A database is described with plain value types whose members carry the
// names of the records they become (include/velk/records.h); every member
// has a default, so a description names only what matters to it:
//
//   velk::rw::RuleDb db;
//   db.functions = {{"system", "s04"}, {"eval", "e00"}};
//   db.rules = {{.id = 5, .name = "eval chain", .flow_pattern = "^e\\|"}};
//   db.groups = {{.id = 1, .name = "main", .always = 1, .refs = {5}}};
//   db.write(dir + "/.rules");   // also writes dir + "/.rulesdump"
//
// (Designated initializers name members in declaration order.)
//
// Every regular expression is compiled with the real PCRE library and stored
// in the region with its study data (rulewriter/pcre_blob.h). The region is
// built twice (rulewriter/twin_region.h), sized to what it holds, written
// with brp_dump_area, checked to restore, and turned into a mapped dump with
// brp_create_mmap_dump (moved to an address that stays free in the writing
// process, see write_mapped_dump).
//
// What the writer produces, in region order: root record, pointer table (one
// slot, entry 0 = the root), then the parts in the order of the RuleDb
// members below. Records lie wherever the allocator puts them (any byte);
// only PCRE's blocks are 8-byte aligned. Maps are filled in the order of the
// description's vectors, which fixes their iteration order; sets are sorted
// by the set itself, whatever the order given. Texts are stored
// NUL-terminated; lengths default to the text's length.
//
// Errors (a pattern PCRE refuses, a function code that is not three
// characters, a group reference to an unknown or ambiguous rule id, a name
// given twice in one false-positive set, a file that cannot be written)
// throw std::invalid_argument or std::runtime_error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "include/velk/records.h"

namespace velk::rw {

// One pattern slot (velk_pattern): a source text and, normally, the
// expression compiled from it.
//
//   Pattern p = "^e\\|";                 // compiled, studied; text "^e\\|"
//   Pattern::regex("^E", PCRE_CASELESS); // with compile options
//   Pattern::text_only("A");             // text, no code (size 0): the
//                                        // empty-flow entry of an fp chain
//   Pattern{};                           // absent: all zero
struct Pattern {
  Pattern() = default;
  Pattern(const char* source) : Pattern(std::string(source)) {}
  Pattern(std::string source) : source(std::move(source)) {}

  static Pattern regex(std::string source, int pcre_options = 0, bool study = true);
  static Pattern text_only(std::string text);

  // Expression compiled into code (and extra); none = code and extra null.
  std::optional<std::string> source{};
  // Stored text; default: the source (null when there is neither).
  std::optional<std::string> text{};
  // pcre_compile options.
  int options = 0;
  // false: extra stays null (no study data stored).
  bool study = true;
  // Stored size; default: the compiled size, 0 without code. Set it to 0 or
  // below to keep the code but mark the slot as holding no expression.
  std::optional<int32_t> size{};
  // Stored as a host of the other byte order writes it (to_other_byte_order).
  bool other_byte_order = false;
};

// A parameter matcher (velk_param_matcher).
struct Matcher {
  // VELK_MATCHER_PREFIX (1) = literal prefix, VELK_MATCHER_REGEX (2) =
  // expression searched anywhere in the value, other = no test.
  int32_t kind = 0;
  // Default: the length of the pattern's stored text (0 when none).
  std::optional<int32_t> text_len{};
  Pattern pattern{};

  // kind 1: the value must start with text (stored as the pattern's text,
  // no code).
  static Matcher prefix(std::string text);
  // kind 2.
  static Matcher regex(Pattern pattern);
};

// One name of a false-positive set and its chain of entries (each entry a
// velk_rule record of which only flow_pattern and next are set).
struct FpChain {
  std::string name{};             // script name or ending; "***" = wildcard
  std::vector<Pattern> entries{}; // chain order; empty = null chain head
};

// A false-positive set (velk_fp_set). The names go into a reverse-ordered
// set; the chains array is parallel to the set's sorted order, whatever the
// order given here.
struct FpSet {
  std::vector<FpChain> chains{};
  // Stored chain_count; default: the number of names. (The array always has
  // one entry per name.)
  std::optional<int32_t> chain_count{};
};

// One rule (velk_rule). The members mirror the record; see records.h for
// what each means to the engine. Nothing is derived behind the caller's back
// except lengths (from their texts) and sizes (from their compiled
// expressions): use_func_names, use_targets and the like are set explicitly.
struct Rule {
  uint64_t id = 0;
  std::optional<std::string> name{};
  Pattern flow_pattern{};
  int32_t mark_mode = 0;
  Matcher param_matcher{};
  Matcher param0_matcher{};
  Matcher param1_matcher{};
  std::optional<std::string> param_suffix{};
  std::optional<uint64_t> param_suffix_len{};
  int32_t script_kind = 0;
  uint32_t on_limit = 0;
  std::optional<std::string> script_text{};
  std::optional<uint64_t> script_text_len{};
  // Only its code is stored (script_code), without study data: the script
  // test runs without it. script_size is its size (see Pattern::size).
  Pattern script_code{};
  // Condition on the request's inputs and facts (velk/inputs.h).
  uint32_t request_cond = 0;
  int32_t rule_mode = 0;  // VELK_RULE_MODE_SHADOW: the rule only logs
  int32_t mail_check = 0;
  int32_t level = 0;
  // Keys of the rule's func_names map; none = null map pointer.
  std::optional<std::vector<std::string>> func_names{};
  int32_t use_func_names = 0;
  int32_t type = 0;
  int32_t match_mode = 0;
  int32_t use_targets = 0;
  // The rule's own targets; empty = an all-zero set.
  std::vector<std::string> targets{};
  FpSet fp_set{};
  int32_t flags = 0;
  char first_char = 0;
  std::optional<std::string> literal{};
  std::optional<uint64_t> literal_len{};
  int32_t flow_match = 0;
};

// A chain group (velk_chain_group); its references name rules of
// RuleDb::rules by id, in check order. A rule may be referenced from several
// groups (the record is shared).
struct Group {
  uint32_t id = 0;
  std::optional<std::string> name{};
  int32_t always = 0;
  std::vector<uint64_t> refs{};
};

// A parameter pattern (velk_param_pattern); only the pattern's code, extra
// and size are stored (the record has no text).
struct ParamPattern {
  Pattern pattern{};
  int32_t mode = 0;
};

// A function dictionary entry: the name and its velk_func_code, three
// characters (call-code letter, marker, parameter-check digit), e.g. "s04".
// The node's value holds the three characters and a NUL.
struct Function {
  std::string name{};
  std::string code{};
};

// The whole database (velk_global_data and everything it reaches).
struct RuleDb {
  std::vector<ParamPattern> param_patterns{};   // list order
  std::vector<Function> functions{};            // insertion order
  std::vector<std::string> domains{};           // keys; values are 8 zero bytes
  // letters: key (a call-code letter) -> function name text, stored in the
  // node with its NUL.
  std::vector<std::pair<std::string, std::string>> letters{};
  std::vector<std::string> func_extra{};        // keys; values are 8 zero bytes
  FpSet fp_set{};                               // the global false-positive set
  int64_t signature = 0;
  std::vector<std::string> targets{};
  // Every rule, in the order of the root's rules list (linked by next).
  std::vector<Rule> rules{};
  std::vector<Group> groups{};                  // list order
  // Every expression stored as a host of the other byte order writes it, as
  // if the whole file had been built there.
  bool other_byte_order = false;

  // Writes the region dump at rules_path (".rules") and its mapped dump at
  // rules_path + "dump" (".rulesdump").
  void write(const std::string& rules_path) const;
  // Writes the region dump alone.
  void write_dump(const std::string& rules_path) const;
};

// Turns an existing region dump file into a mapped dump (brp_create_mmap_dump)
// and moves it to an address that stays free in this process, so that the
// process that writes rule files can also map them, several at once (the
// builder's own address is the one the process's next mapping takes). Any
// process in which that address is free maps the file, as with any mapped
// dump. Throws std::runtime_error when the build fails.
void write_mapped_dump(const std::string& dump_path, const std::string& mapped_path);

// ---- Building blocks shared by the writers of region rule files ------------

namespace detail {

class RegexCache;

// Writes records into one region of a twin build. Every call allocates from
// the region (zero-filled) and throws RegionFull when it is full.
class RegionWriter {
 public:
  RegionWriter(void* region, RegexCache& regexes) : region_(region), regexes_(regexes) {}

  void* region() const { return region_; }
  void* alloc(uint64_t size, uint64_t align = 1);
  // NUL-terminated copy, or null for none.
  char* text(const std::optional<std::string>& s);
  char* text(const std::string& s);
  // Makes pointer-table slot 0 the root (a one-slot table).
  void set_root(void* root);

  // Stores p's expression (code, and extra when with_study and p.study):
  // null code and extra without a source; size as Pattern::size describes.
  struct Code {
    void* code;
    void* extra;
    int32_t size;
  };
  Code code(const Pattern& p, bool with_study);
  // From now on every expression is stored in the other byte order.
  void set_other_byte_order(bool on) { other_byte_order_ = on; }

  // Fill records that lie in the region (members of allocated records).
  void pattern(velk_pattern* slot, const Pattern& p);
  void matcher(velk_param_matcher* slot, const Matcher& m);
  void rev_set(velk_rev_ordered_set* set, const std::vector<std::string>& items);
  void fp_set(velk_fp_set* set, const FpSet& fp);
  // Inserts keys into a pointer-valued map with 8 zero bytes as values.
  void presence_map(velk_map_ptr* map, const std::vector<std::string>& keys);
  // Sets key to size bytes at value in a map of the region.
  void map_set(velk_map_ptr* map, const std::string& key, const void* value, int size);
  // A new rule record (464 bytes), next null.
  velk_rule* rule(const Rule& r);

 private:
  void* region_;
  RegexCache& regexes_;
  bool other_byte_order_ = false;
};

// Builds the file twice over (sizing the region first), writes the region
// dump at path and, when mapped_path is not empty, the mapped dump. build
// puts the root in pointer-table slot 0 (RegionWriter::set_root).
void write_region_files(const std::string& path, const std::string& mapped_path,
                        const std::function<void(RegionWriter&)>& build);

}  // namespace detail

}  // namespace velk::rw
