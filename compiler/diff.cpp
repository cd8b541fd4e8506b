// Set comparison and the status load (see diff.h).
#include "compiler/diff.h"

#include <map>
#include <sstream>

#include "include/velk/entry.h"
#include "include/velk/loader.h"
#include "include/velk/script.h"
#include "util/opts.h"

namespace velk::compiler {

namespace {

// Puts the caseless flag into the text, so a rule whose pattern stays the same but whose flag
// flips still compares as different: "abc" becomes "(?i)abc". An absent regex reads "-".
std::string regex_text(const std::optional<Regex>& r) {
  return r ? (r->caseless ? "(?i)" : "") + r->source : "-";
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// Entries and their flows are written in stored order, so reordering them counts as a change. An
// entry for a.php with flows x and y gives "a.php[x;y;]".
std::string fp_text(const std::vector<FpEntry>& v) {
  std::string s;
  for (const FpEntry& e : v) {
    s += e.script + "[";
    for (const Regex& r : e.flows) s += r.source + ";";
    s += "]";
  }
  return s;
}

// The fields of a rule that decide what it does, by name; positions and
// comments do not count.
std::map<std::string, std::string> fields(const Rule& r) {
  // Every key is set for every rule, with "-" standing for an absent part, so two rules always
  // yield the same key names and compare() can pair them one to one.
  std::map<std::string, std::string> f;
  f["name"] = r.name;
  f["flow"] = regex_text(r.flow.regex) + "|" + r.flow.prefix.value_or("-") + "|" +
              (r.flow.first ? std::string(1, *r.flow.first) : "-");
  f["functions"] = r.functions ? join(*r.functions) : "-";
  auto arg = [](const ArgMatcher& m) { return m.prefix.value_or("-") + "|" + regex_text(m.regex); };
  f["arguments"] = arg(r.any_arg) + " " + arg(r.arg0) + " " + arg(r.arg1) + " " + r.arg_suffix.value_or("-");
  f["script"] = r.script ? r.script->suffix.value_or("-") + "|" + regex_text(r.script->regex) : "-";
  f["level"] = std::to_string(r.level);
  f["type"] = std::to_string(r.type);
  f["kind"] = std::to_string(static_cast<int>(r.kind));
  f["mark"] = std::to_string(static_cast<int>(r.mark));
  f["false_positives"] = r.false_positives ? fp_text(*r.false_positives) : "-";
  // The three refuse flags end the text as digits: targets a and b with only the second flag set
  // give "a,b|010".
  f["targets"] = join(r.targets) + "|" + std::to_string(r.refuse_target_param) + std::to_string(r.refuse_target_script) +
                 std::to_string(r.refuse_read_or_target);
  return f;
}

// Compares two keyed collections; describe gives each item's fields.
template <typename Map, typename Describe>
void compare(const std::string& what, const Map& from, const Map& to, Describe describe, std::vector<std::string>* out) {
  // Removed and changed items come out together in key order; added ones follow in the second pass
  // below.
  for (const auto& [key, a] : from) {
    const auto it = to.find(key);
    if (it == to.end()) {
      out->push_back("- " + what + " " + key);
      continue;
    }
    const auto fa = describe(a), fb = describe(it->second);
    std::string changed;
    for (const auto& [name, value] : fa) {
      const auto jt = fb.find(name);
      // A field missing on the other side counts as changed. This matters for scripts, whose field
      // names depend on the rules they hold.
      if (jt == fb.end() || jt->second != value) changed += (changed.empty() ? "" : ", ") + name;
    }
    if (!changed.empty()) out->push_back("~ " + what + " " + key + ": " + changed);
  }
  for (const auto& [key, b] : to)
    if (from.find(key) == from.end()) out->push_back("+ " + what + " " + key);
}

std::map<std::string, Rule> rules_by_id(const std::vector<Rule>& rules) {
  std::map<std::string, Rule> m;
  for (const Rule& r : rules) {
    char key[32];
    // Map keys sort as text, so without the zero padding 1001 would come before 999.
    std::snprintf(key, sizeof key, "%010lld", static_cast<long long>(r.id));  // numeric order
    // When an id occurs twice, the later rule replaces the earlier one.
    m[key] = r;
  }
  return m;
}

std::map<std::string, std::string> whitelist_map(const std::string& prefix, const std::vector<WhitelistEntry>& v) {
  std::map<std::string, std::string> m;
  for (const WhitelistEntry& e : v) {
    std::string ids;
    for (uint32_t id : e.rules) ids += std::to_string(id) + ",";
    // Appending merges repeated entries for one script: rules 1 and 2, then 3, give "1,2,3,".
    m[prefix + (e.script.empty() ? "(every script)" : e.script)] += (e.all ? "all;" : "") + ids;
  }
  return m;
}

}  // namespace

std::vector<std::string> diff_sources(const Source& from, const Source& to) {
  std::vector<std::string> out;
  const auto rule_fields = [](const Rule& r) { return fields(r); };
  auto strip = [](std::vector<std::string> lines) {
    // "0000001001 name" keys read as "1001 name".
    for (std::string& l : lines) {
      const size_t at = l.find("rule ");
      if (at == std::string::npos) continue;
      // Erasing at a fixed position pulls the next digit into place, so 0000001001 shrinks to
      // 1001. A zero goes only if a digit follows it, which leaves id 0 as "0".
      size_t p = at + 5;
      while (p + 1 < l.size() && l[p] == '0' && l[p + 1] >= '0' && l[p + 1] <= '9') l.erase(p, 1);
    }
    return lines;
  };
  std::vector<std::string> rules;
  // Rule lines are gathered apart from the rest so that strip() cannot alter a script or function
  // name that happens to contain "rule ".
  compare("rule", rules_by_id(from.rules), rules_by_id(to.rules), rule_fields, &rules);
  for (std::string& l : strip(rules)) out.push_back(l);

  // These ids are not padded, so group 10 is listed before group 2.
  std::map<std::string, Group> ga, gb;
  for (const Group& g : from.groups) ga[std::to_string(g.id)] = g;
  for (const Group& g : to.groups) gb[std::to_string(g.id)] = g;
  compare("group", ga, gb, [](const Group& g) {
    std::string ids;
    for (int64_t id : g.rules) ids += std::to_string(id) + ",";
    return std::map<std::string, std::string>{{"name", g.name}, {"always", std::to_string(g.always)}, {"rules", ids}};
  }, &out);

  std::map<std::string, Function> fa, fb;
  for (const Function& f : from.functions) fa[f.name] = f;
  for (const Function& f : to.functions) fb[f.name] = f;
  compare("function", fa, fb, [](const Function& f) {
    return std::map<std::string, std::string>{{"letter", std::string(1, f.letter)}, {"check", std::string(1, f.check)},
                                              {"extra", std::to_string(f.extra)}};
  }, &out);

  auto wl = [](const Source& s) {
    std::map<std::string, std::string> m = whitelist_map("", s.whitelist);
    // The application prefix keeps its entries apart from the global ones for the same script.
    for (const auto& [app, entries] : s.applications)
      for (auto& [k, v] : whitelist_map(app + ":", entries)) m[k] = v;
    return m;
  };
  compare("white-list", wl(from), wl(to), [](const std::string& v) { return std::map<std::string, std::string>{{"rules", v}}; },
          &out);

  std::map<std::string, ScriptRules> sa, sb;
  for (const ScriptRules& s : from.scripts) sa[s.script] = s;
  for (const ScriptRules& s : to.scripts) sb[s.script] = s;
  compare("script", sa, sb, [](const ScriptRules& s) {
    std::map<std::string, std::string> m;
    // Prefixing the rule id keeps the fields of a script's rules distinct, so a change reads like
    // "1001.level".
    for (const Rule& r : s.rules)
      for (const auto& [k, v] : fields(r)) m[std::to_string(r.id) + "." + k] = v;
    return m;
  }, &out);
  return out;
}

bool load_installed(const std::string& root, LoadedSet* out) {
  velk_set_opts_dir(root.c_str());
  // The result is stored whether or not the load succeeds; on failure the other members keep the
  // values the caller passed in.
  out->result = velk_make_global_copy(nullptr);
  if (out->result == VELK_LOAD_OK) {
    out->flat = velk_get_database_version() == VELK_DB_VERSION_FLAT;
    // Details are read before the release below, and the string member holds its own copy of the
    // path afterwards.
    out->path = velk_get_current_db_path();
    out->signature = velk_get_current_db_sig();
  }
  velk_free_global_copy();
  return out->result == VELK_LOAD_OK;
}

}  // namespace velk::compiler
