// Twin-region builder: the base of every writer of region-dump rule files.
//
// A region dump records which 8-byte words of the region are pointers into
// it. The dump writer cannot tell a pointer from data by looking at one copy,
// so it compares the region with a twin: the same region built a second time,
// at another address, by the same sequence of allocations and stores. Bytes
// that are equal in both copies are data; a pointer into the region differs
// because each copy's pointers point into that copy.
//
// TwinRegion owns both copies (calloc'd, different addresses, both
// initialised for algorithm 0 with brp_malloc_init2) and runs one build
// function against each.
//
// Contract for the build function f(void* region):
//   - Deterministic: it must perform exactly the same brp_ calls with the
//     same sizes, in the same order, and store the same bytes, on both
//     calls. Only pointers into `region` may differ, and they must be the
//     pointers the allocator returned for that same region. Nothing may
//     depend on the region's address (no hashing or ordering of pointer
//     values), on time, on randomness or on state changed by the first call.
//   - Self-contained: every pointer it stores in the region points into the
//     region (or is null). Pointers to outside memory would be dumped as
//     stale values and mean nothing in the reader.
//   - Rooted: the structure's root goes into pointer-table slot 0
//     (brp_make_pointers_table, then brp_set_pointer_to_number(region, 0,
//     root)); every rule-file reader finds its root there.
//   - Not in the last 8 bytes: a pointer word that ends at the region's last
//     byte is never relocated (the dump format cannot list it). Leave room.
//   - Allocation failures are the builder's to report (throw from f: the
//     exception leaves build() with the regions in an unspecified state).
// build() checks afterwards that both copies saw the same allocation history
// and throws std::logic_error when they did not.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace velk::rw {

class TwinRegion {
 public:
  // Two zero-filled regions of `size` bytes (at least 68, below 2^31).
  // Throws std::invalid_argument for a bad size, std::bad_alloc when memory
  // is short.
  explicit TwinRegion(uint64_t size);

  TwinRegion(const TwinRegion&) = delete;
  TwinRegion& operator=(const TwinRegion&) = delete;
  TwinRegion(TwinRegion&&) noexcept = default;
  TwinRegion& operator=(TwinRegion&&) noexcept = default;
  ~TwinRegion() = default;

  // Runs f(primary()) then f(twin()); see the contract above.
  template <class F>
  void build(F&& f) {
    f(primary());
    f(twin());
    check_agreement();
  }

  void* primary() const { return primary_.get(); }
  void* twin() const { return twin_.get(); }
  uint64_t size() const { return size_; }

  // Pointer-table slot 0 of the primary copy (null when unset).
  void* root() const;

  // Writes the region dump file (brp_dump_area with BRP_SCRAMBLE_KEY).
  // Returns 0, or -1 when the file cannot be created.
  int dump(const std::string& path) const;

  // Writes the region dump at rules_path and builds its mapped dump at
  // mapped_path. Returns 0, or -1 when either step fails.
  int dump_with_mapped(const std::string& rules_path, const std::string& mapped_path) const;

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  void check_agreement() const;

  uint64_t size_;
  std::unique_ptr<void, FreeDeleter> primary_;
  std::unique_ptr<void, FreeDeleter> twin_;
};

}  // namespace velk::rw
