// Compiling a rule source into an installation directory.
//
// The region-dump form (.rules, .rulesdump), the per-script rule files, the
// white-lists, the exclude list and the lock file are always written; the
// flat form (.rules.v2) when asked for. Everything is written into a fresh
// sibling directory first and moved to the output only when every file was
// written, so a failed compile leaves no partial output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compiler/source.h"
#include "rulewriter/flat_writer.h"
#include "rulewriter/rule_db_writer.h"

namespace velk::compiler {

struct Forms {
  bool dump = true;
  bool flat = false;
};

// Parses "dump", "flat" or "dump,flat" (either order).
bool parse_forms(const std::string& text, Forms* out);

struct CompileOptions {
  Forms forms;
  // Print a progress line on standard error while Hyperscan compiles.
  bool progress = false;
};

struct CompileSummary {
  size_t rules = 0;          // group rules
  size_t script_rules = 0;   // rules of per-script files
  size_t groups = 0;
  int state_words = 0;       // W of the flat form; 0 without one
  size_t flat_bits = 0;      // distinct tests given a state bit
  size_t flat_rules = 0;     // rule records of the flat form
  std::vector<std::pair<std::string, uint64_t>> sizes;  // file -> bytes
  double seconds = 0;
};

// "rules 17, groups 3, W 1, .rules 61234 B, ... in 0.41 s".
std::string summary_line(const CompileSummary& s);

// How a rule's flow test is stored: the cheapest exact form of the rule
// record. A regex that is a plain literal becomes the literal test, a one
// character literal the first-character test.
struct FlowForm {
  int flow_match = 0;        // VELK_FLOW_MATCH_*
  std::string literal;       // flow_match 1
  char first = 0;            // flow_match 2
};
FlowForm cheapest_flow(const FlowTest& flow);

// The expression compiled for a flow regex: the same verdict on every flow
// (flow tests run anchored and only their match counts), written so that
// PCRE reports the facts that refuse most flows before it runs: no leading
// '^', and a final escaped '|' as a lookahead (see build.cpp).
std::string flow_code_source(const std::string& source);


// The region-dump description of the source.
velk::rw::RuleDb rule_db(const Source& src);
velk::rw::Rule rule_record(const Rule& r);

// Writes every file of the installation into out_dir. Returns false with
// diagnostics (file errors, or features the flat form cannot express
// exactly when the flat form is asked for).
bool compile_source(const Source& src, const std::string& out_dir, const CompileOptions& opts,
                    CompileSummary* summary, std::vector<Diagnostic>* diags);

// Writes the installation into dir directly (dir exists and is empty); what
// compile_source does inside its staging directory. Throws on failure.
void write_installation(const Source& src, const std::string& dir, const CompileOptions& opts,
                        CompileSummary* summary);

}  // namespace velk::compiler
