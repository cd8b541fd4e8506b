// Precompiled regular expressions for region rule files.
//
// The engine never compiles a pattern: every expression of a rule file is
// compiled here with the real PCRE 8 library and its bytes are copied into
// the region. One stored expression is
//
//   code   the compiled pattern exactly as pcre_compile returned it
//          (PCRE_INFO_SIZE bytes; built with the default character tables,
//          so it holds no pointer)
//   extra  when studied: a pcre_extra record directly followed by the study
//          block (PCRE_INFO_STUDYSIZE bytes), the same shape pcre_study
//          itself allocates. The record's flags are PCRE_EXTRA_STUDY_DATA
//          and its study_data points at the block inside the region (the
//          dump relocates it); every other member is zero (no JIT code, no
//          tables, no limits, no mark).
//
// Both blocks start at an 8-byte boundary counted from the region's first
// byte. Regions, restored copies (calloc) and mapped dumps (page + 32) all
// start 16-byte aligned, so the blocks are 8-byte aligned in every copy, as
// PCRE's own allocations would be.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk::rw {

// Thrown when a region has no room left for the next allocation; the file
// writers catch it and retry with a larger region.
struct RegionFull : std::runtime_error {
  RegionFull() : std::runtime_error("region full") {}
};

// Allocates size bytes from region (brp_malloc), zero-filled, starting at a
// multiple of align (a power of two) counted from the region's first byte.
// Throws RegionFull.
void* region_alloc(void* region, uint64_t size, uint64_t align = 1);

// One expression compiled and (optionally) studied, kept on the writer's heap.
class CompiledRegex {
 public:
  // pcre_compile(source, options); with study, pcre_study with
  // PCRE_STUDY_EXTRA_NEEDED so that study data exists for every pattern.
  // Throws std::invalid_argument with PCRE's message and error offset.
  explicit CompiledRegex(const std::string& source, int options = 0, bool study = true);

  const std::string& source() const { return source_; }
  int options() const { return options_; }
  // The compiled bytes.
  const std::vector<unsigned char>& code() const { return code_; }
  // The study block; empty when not studied.
  const std::vector<unsigned char>& study_block() const { return study_; }
  bool studied() const { return !study_.empty(); }
  // Value for the size field of a pattern slot: the compiled size.
  int32_t size() const { return static_cast<int32_t>(code_.size()); }

 private:
  std::string source_;
  int options_;
  std::vector<unsigned char> code_;
  std::vector<unsigned char> study_;
};

// Where one expression lies inside one region.
struct StoredRegex {
  void* code = nullptr;   // pcre *
  void* extra = nullptr;  // pcre_extra *, null when not stored
};

// Copies re into region as described above; with_study false (or an
// unstudied re) stores the code alone. Throws RegionFull.
StoredRegex store_regex(void* region, const CompiledRegex& re, bool with_study = true);

// Rewrites a stored expression in place into the form a host of the other
// byte order writes: every multi-byte field of the pattern's fixed head and
// of its study block swapped (the compiled code itself is bytes, the same on
// both). The engine brings such an expression back the first time it runs.
void to_other_byte_order(const StoredRegex& stored);

}  // namespace velk::rw
