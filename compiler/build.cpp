// Rule source -> installation directory (see build.h).
#include "compiler/build.h"

#include <pcre.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "compiler/flat.h"
#include "rulewriter/config_writer.h"
#include "rulewriter/script_rules_writer.h"
#include "rulewriter/whitelist_writer.h"

namespace velk::compiler {

namespace fs = std::filesystem;

bool parse_forms(const std::string& text, Forms* out) {
  Forms f{false, false};
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "dump")
      f.dump = true;
    else if (item == "flat")
      f.flat = true;
    else
      return false;
  }
  if (!f.dump && !f.flat) return false;
  *out = f;
  return true;
}

std::string summary_line(const CompileSummary& s) {
  std::ostringstream out;
  out << "rules " << s.rules;
  if (s.script_rules) out << " (+" << s.script_rules << " per-script)";
  out << ", groups " << s.groups;
  if (s.state_words) out << ", W " << s.state_words << " (" << s.flat_bits << " tests, " << s.flat_rules << " flat rules)";
  for (const auto& [name, size] : s.sizes) out << ", " << name << " " << size << " B";
  char t[32];
  std::snprintf(t, sizeof t, "%.3f", s.seconds);
  out << ", " << t << " s";
  return out.str();
}

// A flow test runs anchored at the start of the flow (PCRE_ANCHORED from
// offset 0), where a leading '^' always holds: it adds nothing to what the
// expression matches. Compiled without it, the expression makes PCRE report
// its first character or first-character set, so that a flow starting with
// another letter is refused before PCRE runs (util/pcre_filter.h); with it,
// PCRE reports only "anchored" and every rule tried costs a match.
//
// Likewise the engine uses only whether a flow test matches, never what it
// matched: an expression that ends with an escaped '|' (the separator after
// the chain's oldest letter) matches exactly when the same expression ending
// with the lookahead (?=\|) does, as nothing follows it. With the lookahead,
// PCRE records the letter before the separator as the character every match
// holds (with a consumed '|', the required character is '|', which every
// flow holds), so a flow without that letter, the common case for a gapped
// chain such as "an include after an upload", is refused by one memchr
// instead of a walk over all 512 codes.
std::string flow_code_source(const std::string& src) {
  std::string out = src;
  if (out.size() >= 2 && out[0] == '^' && std::string_view("*+?{").find(out[1]) == std::string_view::npos)
    out.erase(0, 1);
  // The final '|' is escaped when an odd number of backslashes precede it
  // (an even number is escaped backslashes, and the '|' an alternation).
  size_t slashes = 0;
  while (out.size() >= slashes + 2 && out[out.size() - 2 - slashes] == '\\') ++slashes;
  // Not in quoted text (\Q), in extended mode (where a '#' comment may end
  // the expression) or with verbs, where the last two characters may not be
  // that escape.
  bool extended = false;
  for (size_t at = out.find("(?"); at != std::string::npos && !extended; at = out.find("(?", at + 2)) {
    for (size_t i = at + 2; i < out.size() && std::string_view("imsxJUX-").find(out[i]) != std::string_view::npos; ++i)
      extended |= out[i] == 'x';
  }
  const bool plain = !extended && out.find("\\Q") == std::string::npos && out.find("(*") == std::string::npos;
  if (plain && out.size() >= 2 && out.back() == '|' && slashes % 2 == 1)
    out.replace(out.size() - 2, 2, "(?=\\|)");
  return out;
}

FlowForm cheapest_flow(const FlowTest& flow) {
  FlowForm f;
  std::string lit;
  if (flow.first) {
    f.flow_match = VELK_FLOW_MATCH_FIRST_CHAR;
    f.first = *flow.first;
  } else if (flow.prefix) {
    lit = *flow.prefix;
  } else if (flow.regex && regex_literal(*flow.regex, &lit)) {
    // fall through with lit
  } else {
    f.flow_match = VELK_FLOW_MATCH_PATTERN;
    return f;
  }
  if (!lit.empty()) {
    if (lit.size() == 1) {
      f.flow_match = VELK_FLOW_MATCH_FIRST_CHAR;
      f.first = lit[0];
    } else {
      f.flow_match = VELK_FLOW_MATCH_LITERAL;
      f.literal = lit;
    }
  }
  return f;
}

namespace {

int pcre_options(const Regex& re) { return re.caseless ? PCRE_CASELESS : 0; }

velk::rw::Matcher matcher_record(const ArgMatcher& m) {
  if (m.prefix) return velk::rw::Matcher::prefix(*m.prefix);
  if (m.regex) return velk::rw::Matcher::regex(velk::rw::Pattern::regex(m.regex->source, pcre_options(*m.regex)));
  return {};
}

// A false-positive entry whose text starts with 'A' is read as the
// empty-flow entry; a regex written that way is kept as it is meant by a
// group around it. An entry without flows stands for every flow.
velk::rw::FpSet fp_record(const std::vector<FpEntry>& set) {
  velk::rw::FpSet fp;
  for (const FpEntry& e : set) {
    velk::rw::FpChain chain{e.script, {}};
    if (e.flows.empty()) chain.entries.push_back(velk::rw::Pattern::regex("(?:)"));
    for (const Regex& f : e.flows) {
      std::string src = f.source;
      if (!src.empty() && src[0] == 'A') src = "(?:" + src + ")";
      chain.entries.push_back(velk::rw::Pattern::regex(src, pcre_options(f)));
    }
    fp.chains.push_back(chain);
  }
  return fp;
}

}  // namespace

velk::rw::Rule rule_record(const Rule& r) {
  velk::rw::Rule out;
  out.id = static_cast<uint64_t>(r.id);
  out.name = r.name;
  const FlowForm form = cheapest_flow(r.flow);
  out.flow_match = form.flow_match;
  if (form.flow_match == VELK_FLOW_MATCH_PATTERN) {
    std::string first, before;
    const std::string code = look_back_codes(*r.flow.regex, &first, &before)
                                 ? look_back_source(first, before)
                                 : flow_code_source(r.flow.regex->source);
    out.flow_pattern = velk::rw::Pattern::regex(code, pcre_options(*r.flow.regex));
    out.flow_pattern.text = r.flow.regex->source;  // listings show it as written
  } else {
    // No expression to run; the stored text keeps the rule readable in
    // listings and explanations.
    out.flow_pattern = velk::rw::Pattern::text_only(
        r.flow.regex ? r.flow.regex->source
                     : form.flow_match == VELK_FLOW_MATCH_LITERAL ? form.literal : std::string(1, form.first));
    if (form.flow_match == VELK_FLOW_MATCH_LITERAL) out.literal = form.literal;
    out.first_char = form.first;
  }
  out.mark_mode = r.mark == Mark::kNone ? 0 : r.mark == Mark::kMarkNoFp ? 1 : 2;
  out.param_matcher = matcher_record(r.any_arg);
  out.param0_matcher = matcher_record(r.arg0);
  out.param1_matcher = matcher_record(r.arg1);
  if (r.arg_suffix) out.param_suffix = *r.arg_suffix;
  if (r.script) {
    if (r.script->suffix) {
      out.script_kind = VELK_SCRIPT_SUFFIX;
      out.script_text = *r.script->suffix;
    } else {
      out.script_kind = VELK_SCRIPT_REGEX;
      out.script_code = velk::rw::Pattern::regex(r.script->regex->source, pcre_options(*r.script->regex), false);
      out.script_text = r.script->regex->source;
    }
  }
  out.request_cond = request_cond(r);
  out.rule_mode = r.shadow ? VELK_RULE_MODE_SHADOW : 0;
  out.mail_check = r.kind == RuleKind::kMail ? 1 : 0;
  out.level = r.level;
  out.on_limit = r.block_on_limit ? 1 : 0;
  if (r.functions) {
    out.func_names = *r.functions;
    out.use_func_names = 1;
  }
  out.type = r.type;
  out.match_mode = r.kind == RuleKind::kDangerMark            ? VELK_MATCH_DANGER_MARK
                   : r.kind == RuleKind::kDangerMarkOrExclude ? VELK_MATCH_DANGER_MARK_OR_EXCLUDE
                                                              : VELK_MATCH_FLOW;
  if (!r.targets.empty()) {
    out.use_targets = 1;
    out.targets = r.targets;
  }
  if (r.false_positives) out.fp_set = fp_record(*r.false_positives);
  int flags = 0;
  if (r.kind == RuleKind::kRequestStart) flags |= VELK_RULE_FLAG_REQUEST_START;
  if (r.refuse_target_param) flags |= VELK_RULE_FLAG_REFUSE_TARGET_PARAM;
  if (r.refuse_target_script) flags |= VELK_RULE_FLAG_REFUSE_TARGET_SCRIPT;
  if (r.refuse_read_or_target) flags |= VELK_RULE_FLAG_REFUSE_READ_OR_TARGET;
  out.flags = flags;
  return out;
}

velk::rw::RuleDb rule_db(const Source& src) {
  velk::rw::RuleDb db;
  db.signature = src.signature;
  for (const ParamPattern& p : src.param_patterns)
    db.param_patterns.push_back({velk::rw::Pattern::regex(p.regex.source, pcre_options(p.regex)), p.logger ? 1 : 0});
  for (const Function& f : src.functions) {
    db.functions.push_back({f.name, std::string{f.letter, '0', f.check}});
    bool have = false;
    for (const auto& l : db.letters) have = have || l.first[0] == f.letter;
    if (!have) db.letters.push_back({std::string(1, f.letter), f.name});
    if (f.extra) db.func_extra.push_back(f.name);
  }
  db.domains = src.domains;
  db.targets = src.targets;
  db.fp_set = fp_record(src.false_positives);
  for (const Rule& r : src.rules) db.rules.push_back(rule_record(r));
  for (const Group& g : src.groups) {
    velk::rw::Group out{g.id, g.name, g.always ? 1 : 0, {}};
    for (int64_t id : g.rules) out.refs.push_back(static_cast<uint64_t>(id));
    db.groups.push_back(out);
  }
  return db;
}

namespace {

std::string whitelist_bytes(const std::vector<WhitelistEntry>& entries) {
  std::vector<velk::rw::WlRecord> records;
  for (const WhitelistEntry& e : entries)
    records.emplace_back(e.script, e.all ? std::vector<uint32_t>{0} : e.rules);
  return velk::rw::whitelist_v4_bytes(records);
}

// A file-name-safe base name for a script's rule files, unique by its index.
std::string script_base(size_t index, const std::string& script) {
  std::string tail = script == "*" ? "all" : fs::path(script).filename().string();
  std::string safe;
  for (char c : tail)
    safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  if (safe.size() > 64) safe.resize(64);
  return "s" + std::to_string(index) + "_" + safe;
}

uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

void write_installation(const Source& src, const std::string& dir, const CompileOptions& opts,
                        CompileSummary* summary) {
  const fs::path root(dir);
  const fs::path scripts = root / "phpvelk.compiled.rules";
  fs::create_directories(scripts);

  // The region-dump database is written for both forms: it is what a worker
  // falls back to when the flat file cannot be mapped.
  rule_db(src).write((root / ".rules").string());
  velk::rw::write_bytes_file((root / ".velk-lock").string(), "");
  velk::rw::write_bytes_file((root / "rules_whitelist").string(), whitelist_bytes(src.whitelist));
  if (!src.applications.empty()) {
    fs::create_directories(root / "applications");
    for (const auto& [app, entries] : src.applications)
      velk::rw::write_bytes_file((root / "applications" / (app + "_rules_whitelist")).string(),
                                 whitelist_bytes(entries));
  }
  velk::rw::ScriptList list;
  for (size_t i = 0; i < src.scripts.size(); ++i) {
    const ScriptRules& s = src.scripts[i];
    const std::string base = script_base(i, s.script);
    velk::rw::ScriptRules rules;
    for (const Rule& r : s.rules) rules.rules.push_back(rule_record(r));
    rules.write((scripts / (base + ".srule")).string());
    list.entries.push_back({s.script, base});
  }
  list.write((scripts / "autorules.slist").string());
  if (src.exclude_list)
    velk::rw::write_exclude_list_file((root / "pd-combined-compiled").string(), src.exclude_list->source);

  if (opts.forms.flat) {
    FlatStats stats;
    std::vector<Diagnostic> refusals;
    velk::rw::FlatFile file = flat_file(src, &stats, &refusals);
    if (!refusals.empty()) throw std::invalid_argument(format(refusals.front()));
    if (opts.progress) {
      // Hyperscan's compiler is the slow part of a large set.
      std::fprintf(stderr, "compiling %zu Hyperscan databases (%zu patterns) ...", stats.databases, stats.patterns);
      std::fflush(stderr);
    }
    velk::rw::write_flat_file((root / ".rules.v2").string(), file);
    if (opts.progress) std::fputs("\r\033[K", stderr);
    if (summary) {
      summary->state_words = file.state_words;
      summary->flat_bits = stats.bits;
      summary->flat_rules = stats.rules;
    }
  }
  if (summary) {
    summary->rules = src.rules.size();
    summary->groups = src.groups.size();
    for (const ScriptRules& s : src.scripts) summary->script_rules += s.rules.size();
    for (const char* f : {".rules", ".rulesdump", ".rules.v2"}) {
      const uint64_t n = size_of(root / f);
      if (n) summary->sizes.push_back({f, n});
    }
  }
}

namespace {

// The source files, in merge order, under "source/" of the installation
// ("000-<name>", ...: name order is merge order when they are read back),
// so that an install of the directory runs the source's tests and a later
// status or diff can tell what the set holds. The engine never reads them.
void embed_source(const Source& src, const fs::path& root) {
  const fs::path dir = root / "source";
  fs::create_directories(dir);
  for (size_t i = 0; i < src.files.size(); ++i) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%03zu-", i);
    std::string name = fs::path(src.files[i]).filename().string();
    if (!name.ends_with(".yaml") && !name.ends_with(".yml")) name += ".yaml";
    fs::copy_file(src.files[i], dir / (prefix + name));
  }
}

}  // namespace

bool compile_source(const Source& src, const std::string& out_dir, const CompileOptions& opts,
                    CompileSummary* summary, std::vector<Diagnostic>* diags) {
  const auto start = std::chrono::steady_clock::now();
  const Pos where{out_dir, 0, 0};
  if (opts.forms.flat) {
    std::vector<Diagnostic> refusals = flat_refusals(src);
    if (!refusals.empty()) {
      diags->insert(diags->end(), refusals.begin(), refusals.end());
      return false;
    }
  }
  std::error_code ec;
  fs::path out = fs::absolute(out_dir, ec).lexically_normal();
  if (out.filename().empty()) out = out.parent_path();  // "dir/" names dir
  if (fs::exists(out, ec)) {
    // Only a directory this tool wrote (it holds the lock file) or an empty
    // one is replaced.
    if (!fs::is_directory(out, ec) ||
        (!fs::is_empty(out, ec) && !fs::exists(out / ".velk-lock", ec))) {
      diags->push_back({Diagnostic::kError, where,
                        "output exists and is not an installation directory; not replacing it"});
      return false;
    }
  }
  const fs::path parent = out.parent_path();
  fs::create_directories(parent, ec);
  std::string tmpl = (parent / ("." + out.filename().string() + ".partial-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    diags->push_back({Diagnostic::kError, where, "cannot create a staging directory beside the output"});
    return false;
  }
  const fs::path staging(tmpl);
  // mkdtemp makes it private; the output is read by the web server's users.
  fs::permissions(staging, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
  try {
    write_installation(src, staging.string(), opts, summary);
    embed_source(src, staging);
  } catch (const std::exception& e) {
    fs::remove_all(staging, ec);
    diags->push_back({Diagnostic::kError, where, std::string("compile failed: ") + e.what()});
    return false;
  }
  const fs::path old = staging.string() + ".old";
  const bool had_old = fs::exists(out, ec);
  ec.clear();
  if (had_old) fs::rename(out, old, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    diags->push_back({Diagnostic::kError, where, "cannot move the old output aside: " + ec.message()});
    return false;
  }
  fs::rename(staging, out, ec);
  if (ec) {
    const std::string why = ec.message();
    if (had_old) fs::rename(old, out, ec);
    fs::remove_all(staging, ec);
    diags->push_back({Diagnostic::kError, where, "cannot move the output into place: " + why});
    return false;
  }
  if (had_old) fs::remove_all(old, ec);
  if (summary)
    summary->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return true;
}

}  // namespace velk::compiler
