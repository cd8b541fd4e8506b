// Counter files -> Prometheus text (see metrics.h).
#include "compiler/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

#include "include/velk/metrics.h"

namespace velk::compiler {

namespace {

// Sums verdict counts from binary counter files in memory, renders them as three counter families,
// and can separately write a text to disk by replacing the target in one rename. metrics_text
// checks and loads each file through read_counters, takes the pool from the file name, and sorts
// slots into verdicts, dropped lines and overflow. Rendering starts only after the last file is
// read, so files that share a pool name end up in one series.
const char* action_name(uint32_t action) {
  switch (action) {
    case VELK_METRICS_RECORDED: return "recorded";
    case VELK_METRICS_LOGGED: return "logged";
    case VELK_METRICS_BLOCKED: return "blocked";
    // The caller skips a slot whose action has no name, so an unknown action adds no series.
    default: return nullptr;
  }
}

std::string pool_of(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  const std::string ext = ".counters";
  if (base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
    base.resize(base.size() - ext.size());
  return base;
}

// A label value as the exposition format wants it: \\, \" and \n escaped.
std::string label(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Reads a whole counter file; false with *why when it is not one.
bool read_counters(const std::string& path, std::vector<velk_metrics_slot>* slots, std::string* why) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the S_ISREG test then rejects
  // it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return *why = std::strerror(errno), false;
  struct stat st {};
  velk_metrics_header h{};
  // Order matters: the header is read before its fields are tested, and slot_count is bounded
  // before it sizes the expected file and, below, the vector. The size must match exactly, so a
  // truncated or extended file fails.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) >= sizeof h &&
            ::pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
            std::memcmp(h.magic, VELK_METRICS_MAGIC, 8) == 0 && h.version == VELK_METRICS_VERSION &&
            h.slot_count > 0 && h.slot_count <= (1u << 20) &&
            static_cast<size_t>(st.st_size) == VELK_METRICS_FILE_SIZE(h.slot_count);
  if (ok) {
    slots->resize(h.slot_count);
    const size_t bytes = h.slot_count * sizeof(velk_metrics_slot);
    ok = ::pread(fd, slots->data(), bytes, sizeof h) == static_cast<ssize_t>(bytes);
  }
  ::close(fd);
  if (!ok) *why = "not a velk counter file";
  return ok;
}

}  // namespace

std::string metrics_text(const std::vector<std::string>& files, std::vector<std::string>* problems) {
  // pool -> (rule, action) -> count; pool -> lines dropped, overflow counts
  std::map<std::string, std::map<std::pair<int32_t, std::string>, uint64_t>> verdicts;
  std::map<std::string, uint64_t> dropped, overflow;
  for (const auto& f : files) {
    std::vector<velk_metrics_slot> slots;
    std::string why;
    if (!read_counters(f, &slots, &why)) {
      // One bad file is reported and skipped; the others still count.
      problems->push_back(f + ": " + why);
      continue;
    }
    const std::string pool = pool_of(f);
    // Creates a zero entry, so a readable file's pool shows up in both later loops even when
    // nothing was dropped.
    dropped[pool];
    for (const auto& s : slots) {
      if (s.key == 0) continue;
      if (s.key == VELK_METRICS_KEY_OVERFLOW) {
        overflow[pool] += s.count;
        continue;
      }
      const uint32_t action = VELK_METRICS_KEY_ACTION(s.key);
      if (action == VELK_METRICS_LINES_DROPPED) {
        dropped[pool] += s.count;
      } else if (const char* name = action_name(action)) {
        // Adding rather than assigning merges equal rule and action pairs: counts 3 and 4 from two
        // "www" files give 7.
        verdicts[pool][{VELK_METRICS_KEY_RULE(s.key), name}] += s.count;
      }
    }
  }
  std::ostringstream out;
  out << "# HELP velk_verdicts_total Verdicts of the velk PHP extension by pool, rule and action.\n"
         "# TYPE velk_verdicts_total counter\n";
  for (const auto& [pool, by] : verdicts)
    for (const auto& [key, n] : by)
      out << "velk_verdicts_total{pool=\"" << label(pool) << "\",rule=\"" << key.first
          << "\",action=\"" << key.second << "\"} " << n << "\n";
  out << "# HELP velk_log_lines_dropped_total Verdict lines the per-rule rate limit dropped.\n"
         "# TYPE velk_log_lines_dropped_total counter\n";
  for (const auto& [pool, n] : dropped)
    out << "velk_log_lines_dropped_total{pool=\"" << label(pool) << "\"} " << n << "\n";
  out << "# HELP velk_verdicts_unsorted_total Verdicts counted after the pool's counter file filled up.\n"
         "# TYPE velk_verdicts_unsorted_total counter\n";
  // Walks dropped because it holds every pool read; overflow[pool] yields 0 for a pool that never
  // overflowed.
  for (const auto& [pool, n] : dropped)
    out << "velk_verdicts_unsorted_total{pool=\"" << label(pool) << "\"} " << overflow[pool] << "\n";
  return out.str();
}

bool write_file_atomically(const std::string& path, const std::string& text, std::string* why) {
  // Sits beside the target so that rename stays within one filesystem; the pid keeps concurrent
  // processes apart.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return *why = tmp + ": " + std::strerror(errno), false;
  size_t done = 0;
  // write may take only part of the text, so done marks where the next call resumes.
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *why = tmp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(w);
  }
  // Data is synced before the rename, so the final name is not switched to contents still
  // unflushed. Readers see the old file or the new one, never a partial one.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    *why = path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace velk::compiler
