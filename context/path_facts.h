// Facts about the paths a request's calls name, so that a path is asked of
// the system at most once per request (interface in include/velk/script.h).
//
// The target and exclude checks compare the canonical form of an argument
// (realpath(3): links followed, the file must exist). realpath costs one
// readlink per component, and a page includes hundreds of files, several of
// them more than once; the answer for one normalised text is taken once per
// request and reused. The host may also hand in what PHP itself resolved
// (velk_note_real_path), so an include of a file PHP already knows costs no
// system call at all. The table is emptied at every request start
// (velk_queue_buffer_init): a link changed between requests is seen by the
// next one. Within a request a resolved path keeps its first answer unless
// the host hands in a newer one; a path that does not resolve is asked
// again every time, since the request may create the file it names.
//
// State owned here, process-wide:
//   the request's table of canonical paths (velk_path_facts_clear empties it)
//
// text_table is also the shape of the detection's per-process table of
// exclude-list verdicts: fixed storage, no allocation, a bounded number of
// probes, emptied in constant time by a generation count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/velk/script.h"

namespace velk {

// A bounded map from texts to short texts. Entries are never removed one by
// one; when the arena or the probes run out, add refuses and the caller goes
// on without the table (the cost of a miss, never a wrong answer).
class text_table {
 public:
  // Longest key plus value kept: longer paths are rare and are simply asked
  // again.
  static constexpr size_t kMaxEntry = 1024;

  // The value stored for key, or null; *value_len gets its length.
  const char* find(const char* key, size_t key_len, size_t* value_len) const;
  // False when the entry is too long or the table has no room for it.
  bool add(const char* key, size_t key_len, const char* value, size_t value_len);
  // add, or the new value for a key already held. False when there is no
  // room (an entry whose value could not be replaced is then still the old
  // one: callers that must not keep it do not use the table for the key).
  bool set(const char* key, size_t key_len, const char* value, size_t value_len);
  void clear() {
    ++generation_;
    used_ = 0;
    count_ = 0;
  }
  bool full() const { return count_ >= kSlots / 2 || used_ + kMaxEntry > kArena; }

 private:
  // Room for 2,048 entries: a page's working set (a WordPress page includes
  // some 400 files, and the region dump keeps two matcher verdicts for
  // each) must fit, or the table is emptied again on every request. The
  // pages are touched only as entries are made.
  static constexpr uint32_t kSlots = 4096;  // a power of two
  static constexpr uint32_t kArena = 384 * 1024;
  // Probes per lookup: texts an attacker chooses cannot make one cost more.
  static constexpr uint32_t kProbes = 8;
  struct slot {
    uint64_t hash;
    uint32_t generation;  // valid only when equal to the table's
    uint32_t at;          // key, then value, in the arena
    uint16_t key_len;
    uint16_t value_len;
  };
  static uint64_t hash_of(const char* key, size_t len);

  slot slots_[kSlots] = {};
  char arena_[kArena] = {};
  uint32_t generation_ = 1;
  uint32_t used_ = 0;
  uint32_t count_ = 0;
};

}  // namespace velk

// velk_translate_to_real_path for the current request: the same result and
// the same out, with the system asked about one normalised text at most once
// per request.
int velk_real_path_for_request(const char* path, const char* base, char* out, size_t size);

// Empties the request's table; called at every request start.
void velk_path_facts_clear();
