// The pools' verdict counter files (velk/metrics.h) as Prometheus text, for
// node_exporter's textfile collector.
//
// Each file is one pool; its name without the directory and a ".counters"
// ending is the pool label. A file that is not a counter file is reported
// and left out; the others are still written.
#pragma once

#include <string>
#include <vector>

namespace velk::compiler {

// The exposition text of the given counter files; problems (one line each)
// are appended to *problems.
std::string metrics_text(const std::vector<std::string>& files, std::vector<std::string>* problems);

// Writes text to path through a temporary file in the same directory and a
// rename, so that a collector reading the directory never sees half a file
// (node_exporter reads every *.prom; the temporary name does not end so).
bool write_file_atomically(const std::string& path, const std::string& text, std::string* why);

}  // namespace velk::compiler
