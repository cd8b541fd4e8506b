// Test cases and explanations (see cases.h).
#include "compiler/cases.h"

#include <hs/hs.h>
#include <pcre.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <ostream>
#include <sstream>

#include "compiler/flat.h"
#include "detection/detection.h"
#include "include/velk_engine.h"
#include "ruledb/ruledb.h"

namespace velk::compiler {

// Runs a source's test cases through the engine and prints step-by-step traces of single calls. A
// test case becomes a Call, the engine returns a Verdict for it, and the comparison with the
// expected values is stored as a CaseResult. A trace takes its verdict from the engine's check
// first and then sets the call's arguments, inputs and facts again, because the velk_ sub-checks
// read them from the engine's global state. The dump trace walks the loaded groups and asks the
// engine's own rule match, while the flat trace translates the source again and evaluates its
// tests one by one. Both close the inputs with velk_inputs_end once the walk is over.
Call call_of(const TestCase& t) {
  Call c;
  c.function = t.function;
  c.flow = t.flow;
  c.args = t.args;
  c.script = t.script;
  c.level = t.level;
  c.group = t.group;
  c.request = t.request;
  return c;
}

// Results are appended to what the caller already holds, and each points into src.tests, so src
// must outlive them. A case that does not pass still leaves the return value true; only a failed
// load gives false, and the results of earlier loads then stay in the vector.
bool run_cases(const Source& src, const std::string& dir, const std::vector<Form>& forms,
               std::vector<CaseResult>* results, std::string* error) {
  for (Form form : forms) {
    // Cases are grouped by application white-list: one load each.
    std::vector<std::string> apps;
    // White-lists are collected from all cases, in order of first appearance, without looking at
    // the forms. A form is therefore loaded for a white-list even when its cases all opt out of
    // that form.
    for (const TestCase& t : src.tests)
      if (std::find(apps.begin(), apps.end(), t.app) == apps.end()) apps.push_back(t.app);
    for (const std::string& app : apps) {
      Engine engine;
      if (!engine.load(dir, form, app, error)) return false;
      for (const TestCase& t : src.tests) {
        // A case runs under its own white-list and only in the forms it accepts, so one case can
        // leave several results or none.
        if (t.app != app || !(form == Form::kFlat ? t.flat : t.dump)) continue;
        CaseResult r;
        r.test = &t;
        r.form = form;
        r.got = engine.check(call_of(t));
        // The mark is compared by its first character, and only when the case expects one;
        // otherwise the mark the engine returned does not affect the outcome.
        r.passed = r.got.chain_id == t.chain && r.got.recognizer == t.recognizer &&
                   r.got.result == t.result && (!t.mark || (*t.mark)[0] == r.got.mark);
        results->push_back(r);
      }
    }
  }
  return true;
}

// Follows r.test back into the source, which must still be alive. Name, script and expected mark
// are printed only when the case has them.
std::string failure_line(const CaseResult& r) {
  const TestCase& t = *r.test;
  std::ostringstream out;
  out << t.pos.file << ':' << t.pos.line << ':' << t.pos.col << ": test";
  if (!t.name.empty()) out << " '" << t.name << "'";
  out << " (" << form_name(r.form) << "): " << t.function << " \"" << t.flow << "\"";
  if (!t.script.empty()) out << " in " << t.script;
  out << ": expected chain " << t.chain << ", recognizer " << t.recognizer << ", result " << t.result;
  if (t.mark) out << ", flow starts '" << *t.mark << "'";
  out << "; got " << describe(r.got);
  return out.str();
}

namespace {

// The length comes from the caller, so zero bytes inside a request input are kept and no
// terminator is needed.
std::string quoted(const char* s, size_t n) { return "'" + std::string(s, n) + "'"; }

// The request_adds kinds of a kinds mask, as the rule source names them.
std::string adds_text(uint32_t kinds) {
  // Bits outside this table are ignored, so a caller may pass a whole kinds mask. The names come
  // out in table order: the code and shell bits together give "shell, code".
  static const std::pair<uint32_t, const char*> kAdds[] = {
      {VELK_REQ_ADDS_SHELL, "shell"}, {VELK_REQ_ADDS_PATH, "path"}, {VELK_REQ_ADDS_CODE, "code"},
      {VELK_REQ_ADDS_OBJECT, "object"}};
  std::string adds;
  for (const auto& [bit, name] : kAdds)
    if (kinds & bit) adds += (adds.empty() ? "" : ", ") + std::string(name);
  return adds;
}

// The condition word told in the rule source's words.
std::string condition_text(uint32_t cond) {
  std::string out;
  const uint32_t kinds = cond & VELK_REQ_KINDS_MASK;
  if (kinds & VELK_REQ_FROM_REQUEST) out += "from_request";
  const std::string adds = adds_text(kinds);
  if (!adds.empty()) out += "request_adds: " + adds;
  // The argument selector is stored one too high so that 0 can mean any argument: 1 is argument 0,
  // and 3 prints as "(argument 2)".
  const uint32_t arg = (cond & VELK_REQ_ARG_MASK) >> VELK_REQ_ARG_SHIFT;
  if (kinds != 0) out += arg == 0 ? " (any argument)" : " (argument " + std::to_string(arg - 1) + ")";
  // The facts take up all bits from the shift upwards, so no mask is needed here.
  const uint32_t facts = cond >> VELK_REQ_FACT_SHIFT;
  static const std::pair<uint32_t, const char*> kFactNames[] = {
      {VELK_FACT_WRITTEN_BY_REQUEST, "written_by_request"},
      {VELK_FACT_SCRIPT_WRITTEN_BY_REQUEST, "script_written_by_request"},
      {VELK_FACT_INPUTS_OVERFLOW, "inputs_overflow"}};
  std::string f;
  for (const auto& [bit, name] : kFactNames)
    if (facts & bit) f += (f.empty() ? "" : ", ") + std::string(name);
  // The separator appears only when a kinds part came before it; a word with facts alone starts
  // directly with "facts: ".
  if (!f.empty()) out += (out.empty() ? "" : "; ") + std::string("facts: ") + f;
  return out;
}

const char* source_name(int s) {
  switch (s) {
    case VELK_INPUT_GET: return "get";
    case VELK_INPUT_POST: return "post";
    case VELK_INPUT_COOKIE: return "cookie";
    case VELK_INPUT_HEADER: return "header";
    case VELK_INPUT_BODY: return "body";
    case VELK_INPUT_FILE_NAME: return "file name";
    case VELK_INPUT_FILE_PATH: return "upload path";
  }
  // A source value without a case above still yields printable text, so the trace line stays
  // whole.
  return "?";
}

// What one occurrence of an input does to its argument.
std::string hit_text(uint32_t kinds) {
  const std::string adds = adds_text(kinds);
  return adds.empty() ? "from the request, adds nothing asked" : "adds " + adds;
}

// Which inputs occur in the arguments the condition looks at, and where,
// with the kinds each occurrence satisfies (the engine's own search).
std::string input_hits(uint32_t cond, const std::string& function) {
  std::ostringstream out;
  const uint32_t kinds = cond & VELK_REQ_KINDS_MASK;
  // A word made of facts alone asks nothing of the inputs, so there are no occurrences to list.
  if (kinds == 0) return "";
  const uint32_t sel = (cond & VELK_REQ_ARG_MASK) >> VELK_REQ_ARG_SHIFT;
  const int n = std::min<int>(velk_param_count, 10);
  // With selector 0 this runs over arguments 0 to n-1. With selector 3 it visits argument 2 alone,
  // and with only two arguments the end is min(2, 3) = 2, so the body does not run.
  for (int i = sel == 0 ? 0 : int(sel) - 1; i < (sel == 0 ? n : std::min<int>(n, int(sel))); ++i) {
    velk_input_hit hits[8];
    const velk_param_view& view = velk_param_views[i];
    const std::string arg = view.data != nullptr ? std::string(view.data, view.length) : std::string();
    // At most 8 hits are stored, but found may be larger, which is why the loop below is capped
    // and the remainder is reported after it.
    const int found = velk_inputs_find(arg.data(), arg.size(), kinds, function.c_str(), hits, 8);
    for (int h = 0; h < std::min(found, 8); ++h) {
      velk_input_info info;
      // An input that cannot be fetched is left out of the list, though it still counts in found.
      if (velk_inputs_get(hits[h].input, &info) != 0) continue;
      out << "\n      input " << source_name(info.source) << " "
          << quoted(info.name ? info.name : "", info.name ? info.name_len : 0)
          << (info.part == VELK_INPUT_KEY ? " (key)" : "")
          << (info.decoded == VELK_INPUT_URL_DECODED      ? " (URL-decoded)"
              : info.decoded == VELK_INPUT_BASE64_DECODED ? " (base64-decoded)"
              : info.decoded == VELK_INPUT_JSON_UNESCAPED ? " (JSON-unescaped)"
                                                          : "")
          << " = " << quoted(info.bytes, info.len);
      // A hit shorter than the input means that the whole argument lies inside the longer input,
      // so no range is given. Otherwise the range has an exclusive end: offset 4 with length 6
      // prints as "4..10".
      if (hits[h].length < info.len)
        out << " holds all of argument " << i;
      else
        out << " in argument " << i << " at " << hits[h].offset << ".." << hits[h].offset + hits[h].length;
      // Kinds the condition did not ask for are masked out, so the text speaks only of what
      // matters to this rule.
      out << ": " << hit_text(hits[h].kinds & kinds);
    }
    if (found > 8) out << "\n      (" << found - 8 << " more occurrences)";
  }
  return out.str();
}

// Returns PCRE's raw code, which is negative when nothing matches. PCRE uses the last third of the
// vector as workspace, so 30 ints leave ten offset pairs: the whole match and nine groups.
int pcre_match(const void* code, const void* extra, const std::string& text, int options) {
  int ov[30];
  return pcre_exec(static_cast<const pcre*>(code), static_cast<const pcre_extra*>(extra), text.data(),
                   static_cast<int>(text.size()), 0, options, ov, 30);
}

// The step of the rule match at which the engine's record is refused, told
// with the engine's own sub-checks where it has them; empty when every step
// passes. The match itself is the engine's (velk_default_recognizer_rule_match).
std::string refusing_step(const velk_rule* r, const Call& call, const std::string& flow) {
  // Mode 0 with an empty pattern leaves nothing to compare the flow with, so the answer is given
  // before a pattern could be run.
  if (r->flow_pattern.size <= 0 && r->flow_match == 0) return "it holds no flow test";
  if (velk_is_file_white_listed(static_cast<uint32_t>(r->id)))
    return "white-list: the rule is white-listed for this script";
  if (r->flow_match == VELK_FLOW_MATCH_PATTERN) {
    if (pcre_match(r->flow_pattern.code, r->flow_pattern.extra, flow, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE) <= 0)
      return "flow test: regex '" + std::string(r->flow_pattern.text ? r->flow_pattern.text : "") +
             "' does not match the flow '" + flow + "'";
  } else if (r->flow_match == VELK_FLOW_MATCH_LITERAL) {
    const std::string lit = r->literal ? std::string(r->literal, r->literal_len) : std::string();
    // An empty literal is refused explicitly, because comparing zero characters would succeed on
    // every flow. A flow shorter than the literal compares unequal, so no separate length test is
    // needed.
    if (lit.empty() || flow.compare(0, lit.size(), lit) != 0)
      return "flow test: the flow '" + flow + "' does not begin with '" + lit + "'";
  } else if (flow.empty() || static_cast<uint8_t>(flow[0]) != r->first_char) {
    return "flow test: the flow '" + flow + "' does not begin with '" + std::string(1, char(r->first_char)) + "'";
  }
  // Rules in these modes get this text whatever the arguments are, even if the rule goes on to
  // match. That is harmless because explain_dump prints the reason only after the engine's match
  // has refused the rule. The mail heuristic below and the targets step work the same way.
  if (r->match_mode == VELK_MATCH_DANGER_MARK || r->match_mode == VELK_MATCH_DANGER_MARK_OR_EXCLUDE)
    return "danger-mark test: no argument names a file marked dangerous" +
           std::string(r->match_mode == VELK_MATCH_DANGER_MARK_OR_EXCLUDE ? " and the exclude list does not match" : "") +
           " (or the function or target test refused)";
  if (r->mail_check == 1) return "mail heuristic: the call does not look like mail sending";
  if (!velk_precheck_script_ext(r))
    return std::string("script test: the script '") + velk_cur_php_fname + "' does not " +
           (r->script_kind == VELK_SCRIPT_SUFFIX ? "end with '" + std::string(r->script_text ? r->script_text : "") + "'"
                                                 : "match '" + std::string(r->script_text ? r->script_text : "") + "'");
  const int n = std::min<int>(velk_param_count, 10);
  // The size test must come before the compare, since the subtraction is unsigned and would wrap
  // for a short argument. With suffix ".php" and argument "a.php" the compare starts at 5 - 4 = 1.
  if (r->param_suffix != nullptr && r->param_suffix_len != 0) {
    bool found = false;
    for (int i = 0; i < n && !found; ++i) {
      const std::string v(velk_param_views[i].data, velk_param_views[i].length);
      found = v.size() >= r->param_suffix_len &&
              v.compare(v.size() - r->param_suffix_len, r->param_suffix_len, r->param_suffix) == 0;
    }
    if (!found) return "argument suffix: no argument ends with " + quoted(r->param_suffix, r->param_suffix_len);
  }
  if (r->param_matcher.kind == VELK_MATCHER_PREFIX || r->param_matcher.kind == VELK_MATCHER_REGEX) {
    bool found = false;
    // A positive flags value narrows the search to argument 0. A call without arguments never
    // enters the loop, so the rule counts as refused here.
    for (int i = 0; i < (r->flags > 0 ? std::min(n, 1) : n) && !found; ++i)
      found = velk_precheck_param_fop(&r->param_matcher, i) != 0;
    if (!found)
      return std::string("any_arg matcher: no argument ") +
             (r->param_matcher.kind == VELK_MATCHER_PREFIX ? "begins with '" : "matches '") +
             (r->param_matcher.pattern.text ? r->param_matcher.pattern.text : "") + "'";
  }
  if (!velk_precheck_param_fop(&r->param0_matcher, 0))
    return std::string("arg0 matcher: argument 0 does not ") +
           (r->param0_matcher.kind == VELK_MATCHER_PREFIX ? "begin with '" : "match '") +
           (r->param0_matcher.pattern.text ? r->param0_matcher.pattern.text : "") + "'";
  if (!velk_precheck_param_fop(&r->param1_matcher, 1))
    return std::string("arg1 matcher: argument 1 does not ") +
           (r->param1_matcher.kind == VELK_MATCHER_PREFIX ? "begin with '" : "match '") +
           (r->param1_matcher.pattern.text ? r->param1_matcher.pattern.text : "") + "'";
  // A rule that asks for a function list but holds none is refused for every function, rather than
  // treated as unrestricted.
  if (r->use_func_names != 0 &&
      (r->func_names == nullptr || map_get_(&r->func_names->core, call.function.c_str()) == nullptr))
    return "function names: '" + call.function + "' is not one of the rule's functions";
  // A zero word means the rule has no condition. Otherwise the occurrences found are added to the
  // reason, so the reader sees what each input did satisfy; without any, the text says whether the
  // request had inputs at all.
  if (r->request_cond != 0 && velk_request_condition_holds(r->request_cond, call.function.c_str()) == 0) {
    const std::string hits = input_hits(r->request_cond, call.function);
    return "request condition: " + condition_text(r->request_cond) + " does not hold" +
           (hits.empty() ? std::string(velk_inputs_count() == 0 ? " (the request has no inputs)" : "")
                         : hits);
  }
  if (r->use_targets != 0 || r->flags > 0)
    return "targets or refuse flags: no argument names one of the rule's targets, or a refuse flag applies";
  if (r->mark_mode != 1) {
    // The rule's own set replaces the global one as soon as it has a chain; the two are not
    // combined. Rules with mark_mode 1 skip this step.
    const velk_fp_set* set = r->fp_set.chain_count > 0 ? &r->fp_set : velk_root ? &velk_root->fp_set : nullptr;
    if (set != nullptr && set->chain_count > 0 &&
        velk_check_fp_inner(flow.c_str(), static_cast<int>(flow.size()), 0, set))
      return std::string("false-positive set: the flow is a known false positive for this script (") +
             (set == &r->fp_set ? "the rule's own set" : "the global set") + ")";
  }
  return "";
}

void explain_dump(Engine& engine, const Call& call, std::ostream& out) {
  // Set the call's context as the check does, then walk as the chain check
  // walks, asking the engine's rule match for every rule.
  const Verdict v = engine.check(call);
  // The script name, arguments, inputs and facts must all be in place before the walk, since
  // refusing_step and the rule match take them from global state. The old argument list is
  // released before the new one is built.
  velk_set_cur_php_fname(call.script.empty() ? kPlaceholderScript : call.script.c_str(), nullptr, 1);
  velk_free_func_params_new();
  for (size_t i = 0; i < call.args.size() && i < 10; ++i)
    velk_add_func_param_new(call.args[i].c_str(), call.args[i].size());
  start_request(call.request);
  velk_set_call_facts(call.request.call_facts);
  out << "verdict (dump form, the engine's chain check): " << describe(v) << "\n";
  int tried = 0;
  bool done = false;
  for (velk_chain_group* g = velk_root ? velk_root->groups : nullptr; g && !done; g = g->next) {
    // Group 0 stands for no group asked for, so such a call walks only the groups marked as always
    // walked.
    const bool walked = g->always != 0 || (call.group != 0 && static_cast<uint32_t>(call.group) == g->id);
    out << "group " << g->id << " (" << (g->name ? g->name : "") << "): "
        << (walked ? (g->always ? "walked (always)" : "walked (asked for)") : "not walked") << "\n";
    if (!walked) continue;
    for (velk_rule_ref* ref = g->refs; ref && !done; ref = ref->next) {
      const velk_rule* r = ref->rule;
      // Ids are printed as signed numbers, so a stored 4294967295 appears as -1.
      out << "  rule " << static_cast<int32_t>(r->id) << " (" << (r->name ? r->name : "") << "): ";
      // A rule takes part only if its level is at least the check's: a check at level 2 skips a
      // rule of level 1 and tries one of level 2.
      if (call.level > r->level) {
        out << "skipped: level " << r->level << " is below the check's " << call.level << "\n";
        continue;
      }
      if (r->flags & VELK_RULE_FLAG_REQUEST_START) {
        out << "skipped: a request-start rule\n";
        continue;
      }
      ++tried;
      std::string flow = call.flow;
      std::string why = refusing_step(r, call, flow);
      // The match gets a writable copy of its own, so whatever it does to the bytes, the next rule
      // starts from the call's flow again. The reason is worked out beforehand but used only if
      // the match refuses.
      std::string probe = call.flow;
      const int matched = velk_default_recognizer_rule_match(r, probe.data(), probe.size(), call.function.c_str());
      if (matched) {
        out << "MATCHED; result record: chain " << static_cast<int32_t>(r->id) << ", name '"
            << (r->name ? r->name : "") << "', type " << r->type << ", level " << r->level
            << (r->mark_mode || r->use_targets ? ", marks the flow" : "");
        if (r->request_cond != 0)
          out << "; request condition " << condition_text(r->request_cond) << " holds"
              << input_hits(r->request_cond, call.function);
        out << "\n";
        done = true;
      } else {
        // An empty reason means that the steps known to refusing_step all passed and the engine
        // still refused, so the trace names no step.
        out << "refused at " << (why.empty() ? "a later step" : why) << "\n";
      }
    }
  }
  // The inputs have to stay open until here, because the lines for conditions search them during
  // the walk.
  velk_inputs_end();
  if (!done) {
    out << "no group rule matched (" << tried << " tried); the per-script rules of '"
        << (call.script.empty() ? kPlaceholderScript : call.script) << "' and of '*' come next";
    out << (v.result ? ": one of them matched\n" : ": none matched\n");
  }
}

// Evaluates one translated test on its own. A test with a confirm regex is decided by PCRE alone,
// anchored at the start; otherwise its Hyperscan pattern is compiled and scanned. An expression
// that does not compile counts as no hit. Compiling anew on each call is slow but acceptable for a
// trace of one call.
bool eval_test(const FlatTestInfo& t, const std::string& text) {
  if (!t.confirm.empty()) {
    const char* msg;
    int off;
    pcre* re = pcre_compile(t.confirm.c_str(), t.confirm_options, &msg, &off, nullptr);
    if (re == nullptr) return false;
    int ov[30];
    const int rc = pcre_exec(re, nullptr, text.data(), int(text.size()), 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30);
    pcre_free(re);
    return rc > 0;
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile(t.hs.c_str(), t.hs_flags, HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
    hs_free_compile_error(err);
    return false;
  }
  hs_scratch_t* scratch = nullptr;
  // Hyperscan needs scratch space that was allocated for the database being scanned, so it is made
  // after the compile and freed along with it.
  hs_alloc_scratch(db, &scratch);
  bool hit = false;
  // The callback is a plain C function pointer and cannot capture, so the result travels through
  // the context pointer. Returning 0 lets the scan go on; further matches just set the flag again.
  hs_scan(db, text.data(), unsigned(text.size()), 0, scratch,
          [](unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) -> int {
            *static_cast<bool*>(ctx) = true;
            return 0;
          },
          &hit);
  hs_free_scratch(scratch);
  hs_free_database(db);
  return hit;
}

// The verdict comes from the loaded installation, but the trace comes from translating src again,
// so src must be the source that installation was compiled from for the two to agree.
void explain_flat(const Source& src, Engine& engine, const Call& call, std::ostream& out) {
  const Verdict v = engine.check(call);
  out << "verdict (flat form, the engine's flat check): " << describe(v) << "\n";
  // The call's arguments, inputs and facts again, for the condition's trace.
  velk_free_func_params_new();
  for (size_t i = 0; i < call.args.size() && i < 10; ++i)
    velk_add_func_param_new(call.args[i].c_str(), call.args[i].size());
  start_request(call.request);
  velk_set_call_facts(call.request.call_facts);
  FlatStats stats;
  std::vector<Diagnostic> refusals;
  std::vector<FlatTestInfo> tests;
  const velk::rw::FlatFile file = flat_file(src, &stats, &refusals, &tests);
  // Points into file.functions, so file must stay in place and unchanged for as long as the trace
  // uses it.
  const velk::rw::FlatFunction* fn = nullptr;
  for (const auto& f : file.functions)
    if (f.name == call.function) fn = &f;
  if (fn == nullptr) {
    out << "'" << call.function << "' has no function record: the host does not check it\n";
    velk_inputs_end();
    return;
  }
  // Scan hits, told again from the translation's tests (the trace only; the
  // verdict above is the engine's), for the tests this function's rules use.
  std::map<int, const FlatTestInfo*> info;
  for (const FlatTestInfo& t : tests) info[t.bit] = &t;
  // Only bits from kFlatFirstTestBit upwards have a translated test to evaluate. The set removes
  // duplicates between rules, so each test runs once, and the hits print in ascending order.
  std::set<int> used;
  for (const auto& r : fn->rules)
    for (uint32_t b : r.required)
      if (b >= kFlatFirstTestBit) used.insert(int(b));
  std::map<int, bool> hit;
  const std::string script = call.script.empty() ? kPlaceholderScript : call.script;
  out << "scan hits for '" << call.function << "':";
  for (int b : used) {
    // The lookup throws if a required bit has no entry, so the translation must describe each test
    // bit its rules use.
    const FlatTestInfo& t = *info.at(b);
    bool h = false;
    // The scan name selects the text to test. A missing argument 0 or 1 gives no hit, and a name
    // not listed here is tried on the arguments in turn until one hits.
    if (t.scan == "flow") h = eval_test(t, call.flow);
    else if (t.scan == "script") h = eval_test(t, script);
    else if (t.scan == "argument 0") h = !call.args.empty() && eval_test(t, call.args[0]);
    else if (t.scan == "argument 1") h = call.args.size() > 1 && eval_test(t, call.args[1]);
    else
      for (size_t i = 0; i < call.args.size() && i < 10 && !h; ++i) h = eval_test(t, call.args[i]);
    hit[b] = h;
    if (h) out << " " << b;
  }
  out << "\n";
  // The danger bits: velk_rules configures no danger-mark directory, so only
  // the exclude list (the engine's own test over the call's arguments).
  const bool marked = false;
  // Reads the arguments added above, so it must come after them.
  const bool excluded = velk_check_exclude_list() != 0;
  for (const auto& r : fn->rules) {
    const auto& g = file.groups[r.group];
    out << "  flat rule " << r.id << " (" << r.name.value_or("") << ") group " << g.id << ": ";
    if (!(g.always || (call.group != 0 && call.group == g.id))) {
      out << "group not walked\n";
      continue;
    }
    if (r.level < call.level) {
      out << "level " << r.level << " is below the check's " << call.level << "\n";
      continue;
    }
    std::string missing;
    // Unmet bits are gathered rather than stopping at the first, so the trace shows everything the
    // rule lacked. With marked false, bit 13 is always unmet, while bit 14 is met when the exclude
    // list matches. Other bits below the first test bit are passed over.
    for (uint32_t b : r.required)
      if (b >= kFlatFirstTestBit && !hit[int(b)])
        missing += "\n      bit " + std::to_string(b) + ": " + info.at(int(b))->what;
      else if (b == 13 && !marked)
        missing += "\n      bit 13: an argument names a file marked dangerous (no danger-mark directory)";
      else if (b == 14 && !marked && !excluded)
        missing += "\n      bit 14: an argument names a file marked dangerous or matches the exclude list";
    // The white-list and the request condition are asked only once the bits are complete. The
    // first rule to pass all three ends the trace, so later rules are not listed.
    if (!missing.empty())
      out << "missing required bits:" << missing << "\n";
    else if (velk_is_file_white_listed(uint32_t(r.id)))
      out << "white-listed for this script\n";
    else if (r.request_cond != 0 && velk_request_condition_holds(r.request_cond, call.function.c_str()) == 0)
      out << "all required bits set; request condition " << condition_text(r.request_cond)
          << " does not hold" << input_hits(r.request_cond, call.function) << "\n";
    else {
      out << "all required bits set";
      if (r.request_cond != 0)
        out << ", request condition " << condition_text(r.request_cond) << " holds"
            << input_hits(r.request_cond, call.function);
      out << ": MATCHED\n";
      // This path returns early and so has to close the inputs itself.
      velk_inputs_end();
      return;
    }
  }
  velk_inputs_end();
  // No flat rule matched in the trace, so a positive verdict from the check is put down to the
  // per-script rules.
  out << "no flat rule matched; the per-script rules come next" << (v.result ? ": one of them matched\n" : "\n");
}

}  // namespace

// The loaded form decides which trace runs; src is needed only for the flat one.
void explain(const Source& src, Engine& engine, const Call& call, std::ostream& out) {
  if (engine.form() == Form::kDump)
    explain_dump(engine, call, out);
  else
    explain_flat(src, engine, call, out);
}

}  // namespace velk::compiler
