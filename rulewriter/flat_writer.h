// Writer of flat rule databases (".rules.v2"), the file the engine maps
// read-only and scans in place (layout in include/velk/flatdb.h).
//
// Hyperscan databases are compiled here with the real compiler
// (hs_compile_multi, block mode, for the host platform) and stored byte for
// byte as the library holds them in memory: the hs_database_t block itself,
// hs_database_size bytes (not the hs_serialize_database form). The library
// takes such a block in place only when its bytecode lies on a 16-byte
// boundary; the bytecode sits at a fixed distance from the block's start
// that depends on the address the block was compiled at, so each block is
// placed at a file offset with the same distance from a 64-byte boundary as
// that address. A mapping starts on a page boundary, so the block then keeps
// its alignment in every process that maps the file.
//
// Confirmation patterns are compiled and studied with the real PCRE library
// (CompiledRegex) and stored in place: the compiled bytes right after the
// record, the study block (the pcre_study_data the library builds) at its
// own offset.
//
// Everything else is placed on 8-byte boundaries. The writer refuses what
// the format cannot hold (bit numbers at or above 64 × W, W below 1,
// references to groups or databases that do not exist) with
// std::invalid_argument; damaged files for the loader's tests are made by
// patching the bytes at the offsets FlatLayout reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::rw {

// One pattern of a Hyperscan database: expression, id, HS_FLAG_* flags.
struct HsPattern {
  std::string expression;
  unsigned int id = 0;
  unsigned int flags = 0;
};

// A confirmation record: the bit it sets and its PCRE pattern. It is entry
// i of the confirmation table, selected by pattern id first_confirmed_id + i.
struct FlatConfirm {
  int32_t bit = 0;
  std::string pattern;
  int options = 0;
  bool study = true;  // store the study block (a pattern PCRE cannot study has none)
};

struct FlatClear {
  int32_t bit = 0;                  // the bit the record clears
  std::vector<uint32_t> condition;  // bits that must all be set for it to fire
};

struct FlatGroup {
  int32_t id = 0;
  int32_t always = 0;
};

struct FlatRule {
  int32_t id = 0;
  int32_t type = 0;
  int32_t level = 0;
  int group = -1;                   // index into FlatFile::groups; -1 writes none
  std::optional<std::string> name;  // none when absent
  std::vector<uint32_t> required;   // bits that must all be set
  uint32_t request_cond = 0;        // condition on the request's inputs and facts
};

struct FlatFunction {
  std::optional<std::string> name;  // none when absent
  int8_t letter = 0;
  uint64_t flags = 0;
  // Indexes into FlatFile::databases; -1 writes none.
  int flow_db = -1;
  int param_db = -1;
  int script_db = -1;
  int first_param_db = -1;
  int second_param_db = -1;
  std::vector<FlatClear> clears;
  std::vector<FlatRule> rules;
};

struct FlatFile {
  int32_t signature = 0;
  int32_t state_words = 1;
  // Ids at or above it are confirmed; default 64 × state_words, the first
  // id that cannot be a bit.
  std::optional<uint32_t> first_confirmed_id;
  std::vector<uint32_t> initial_bits;
  std::vector<FlatConfirm> confirms;
  std::vector<std::vector<HsPattern>> databases;
  int exclusion_db = -1;
  int domain_db = -1;
  std::vector<FlatGroup> groups;
  std::optional<FlatFunction> rinit;  // the request-init record, not in the function list
  std::optional<FlatFunction> fopen;  // the fopen record, not in the function list
  std::vector<FlatFunction> functions;
  // Ids of the rules that only log (written sorted, without repeats); none
  // written when empty.
  std::vector<int32_t> shadow_ids;

  // Write the database list (every database, in index order); false writes
  // none, so the engine allocates no scratch.
  bool database_list = true;
  // The value written for every "none" reference and terminator: 0 or all ones.
  uint64_t none = 0;
  // Added to each database's offset: a nonzero shift stores the databases
  // where the library refuses them (their bytecode off its 16-byte boundary).
  uint64_t database_shift = 0;

  uint32_t confirmed_id(size_t i) const {
    return first_confirmed_id.value_or(64u * static_cast<uint32_t>(state_words)) +
           static_cast<uint32_t>(i);
  }
};

// Where one function record and its parts were put.
struct FlatFunctionLayout {
  uint64_t record = 0;
  uint64_t clear_list = 0;           // first entry of the clear list
  uint64_t rule_list = 0;            // first entry of the rule list
  std::vector<uint64_t> clears;      // record offsets, in list order
  std::vector<uint64_t> rules;       // record offsets, in list order
};

// Offsets of what the writer placed, for tests that patch a file.
struct FlatLayout {
  uint64_t initial_state = 0;
  uint64_t confirm_table = 0;
  uint64_t database_list = 0;                 // 0 when none was written
  std::vector<uint64_t> databases;            // by index
  std::vector<uint64_t> database_sizes;       // by index
  std::vector<uint64_t> confirms;             // record offsets, by table entry
  std::vector<uint64_t> studies;              // study block offsets (0: none), by entry
  std::vector<uint64_t> groups;               // by index
  std::optional<FlatFunctionLayout> rinit;
  std::optional<FlatFunctionLayout> fopen;
  std::vector<FlatFunctionLayout> functions;  // in list order
  uint64_t size = 0;                          // of the whole file
};

// The file image. Throws std::invalid_argument for input the format cannot
// hold or a pattern either compiler rejects.
std::string flat_file_bytes(const FlatFile& file, FlatLayout* layout = nullptr);

// flat_file_bytes written to path (created or replaced); also throws
// std::runtime_error when the file cannot be written.
void write_flat_file(const std::string& path, const FlatFile& file, FlatLayout* layout = nullptr);

}  // namespace velk::rw
