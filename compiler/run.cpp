// Calls through the engine (see run.h).
#include "compiler/run.h"

#include <cctype>
#include <cstring>
#include <map>
#include <sstream>

#include "context/exclude.h"
#include "include/velk_engine.h"
#include "util/opts.h"

namespace velk::compiler {

const char kPlaceholderScript[] = "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333";

const char* form_name(Form f) { return f == Form::kDump ? "dump" : "flat"; }

std::string describe(const Verdict& v) {
  std::ostringstream out;
  out << "result " << v.result << ", recognizer " << v.recognizer << ", chain " << v.chain_id;
  if (!v.rule_name.empty()) out << " (" << v.rule_name << ")";
  out << ", category " << v.category;
  if (v.mark) out << ", flow starts '" << v.mark << "'";
  if (v.shadow) out << ", only logs (mode: log)";
  if (v.limited)
    out << ", limit verdict: an expression of the rule ran out of its match budget and was taken as matching"
        << (v.recognizer == VELK_RECOGNIZER_INTERNAL ? " (recorded, not acted on; the rule's on_limit is log)" : " (the rule's on_limit is block)");
  if (v.arg >= 0) out << ", argument " << v.arg << " matched";
  return out.str();
}

namespace {

// The flat form's function records by name, filled by the enumeration.
std::map<std::string, const velk_pd_function*> g_records;

// The flat file's two candidate paths: the engine keeps only the pointers,
// so they live as long as the process.
std::string g_primary, g_secondary;

void collect(const char* name, const velk_func_code*, int32_t, int32_t, const velk_pd_function* rec) {
  if (name != nullptr && rec != nullptr) g_records.emplace(name, rec);
}

}  // namespace

bool Engine::load(const std::string& dir, Form form, const std::string& app, std::string* error) {
  unload();
  dir_ = dir;
  if (dir_.empty() || dir_.back() != '/') dir_ += '/';
  velk_set_opts_dir(dir_.c_str());
  if (form == Form::kFlat) {
    g_primary = dir_ + "sigs/PA_RULES_VERSION/.rules.v2";
    g_secondary = dir_ + ".rules.v2";
  } else {
    // No flat file under these names: the loader takes the region dump.
    g_primary = dir_ + "sigs/PA_RULES_VERSION/.no-flat-form";
    g_secondary = dir_ + ".no-flat-form";
  }
  velk_pd_set_v2_database_paths(g_primary.c_str(), g_secondary.c_str());
  velk_load_opts opts{nullptr, app.empty() ? nullptr : app.c_str()};
  const int rc = velk_make_global_copy(&opts);
  if (rc != VELK_LOAD_OK) {
    *error = "the engine's loader refused the " + std::string(form_name(form)) +
             " form (result " + std::to_string(rc) + ")";
    velk_free_global_copy();
    return false;
  }
  const int want = form == Form::kFlat ? VELK_DB_VERSION_FLAT : VELK_DB_VERSION_REGION;
  if (velk_get_database_version() != want) {
    *error = std::string("the loader did not take the ") + form_name(form) + " form";
    velk_free_global_copy();
    return false;
  }
  // The exclude list is read again only when its file is newer than the
  // last one read; another directory's file may be older.
  velk_free_exclude_list();
  velk_exclude_list_mtime = 0;
  velk_set_exclude_list_opt(1);
  velk_load_exclude_list(nullptr);
  g_records.clear();
  if (form == Form::kFlat) velk_pd_database_func_foreach(collect);
  form_ = form;
  loaded_ = true;
  return true;
}

void Engine::unload() {
  if (!loaded_) return;
  velk_free_queue();
  velk_free_global_copy();
  velk_free_exclude_list();
  velk_free_cur_php_fname();
  velk_free_func_params_new();
  g_records.clear();
  loaded_ = false;
}

void start_request(const CaseRequest& request) {
  velk_inputs_begin();
  for (const CaseInput& in : request.inputs)
    velk_inputs_add(in.source, in.part, in.name.data(), in.name.size(), in.bytes.data(), in.bytes.size());
  if (request.body)
    velk_inputs_add_body(request.body->data(), request.body->size(), request.content_type.c_str());
  velk_set_request_facts(request.request_facts);
}

Verdict Engine::check(const Call& call) {
  Verdict v;
  start_request(call.request);
  // A fresh per-script cache: its shortcut compares the script pointer only.
  velk_free_queue();
  // Forced: the same name as the last call must still take this load's
  // white-list entry.
  velk_set_cur_php_fname(call.script.empty() ? kPlaceholderScript : call.script.c_str(), nullptr, 1);
  velk_free_func_params_new();
  // Every call is a request of its own: a parameter pattern that switched
  // the RCE-logger mode on does not outlive it.
  velk_reset_logger_rce();
  for (size_t i = 0; i < call.args.size() && i < 10; ++i)
    velk_add_func_param_new(call.args[i].c_str(), call.args[i].size());
  velk_set_call_facts(call.request.call_facts);

  // The host keeps the flow in the queue, newest first; the flat check
  // marks it there, the region-dump check in the text it is given.
  velk_queue_buffer_init(0);
  std::vector<std::string> codes;
  {
    std::string cur;
    for (char c : call.flow) {
      if (c == '|') {
        codes.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
  }
  // Only a flow of one-letter codes is what the host's queue holds.
  bool shaped = !codes.empty();
  for (const std::string& c : codes) shaped = shaped && c.size() == 1;
  if (shaped)
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) velk_queue_buffer_add((*it)[0]);
  std::string flow = call.flow;
  const char first = flow.empty() ? 0 : flow[0];

  velk_check_result r;
  std::memset(&r, 0, sizeof r);
  if (form_ == Form::kFlat) {
    auto it = g_records.find(call.function);
    if (it != g_records.end()) {
      velk_pd_database_check(&r, it->second, flow.data(), flow.size(), 0, call.level, call.group);
    }
    // The flat check marks the queue; a per-script rule marks the text.
    const char* queued = velk_queue_buffer_string();
    v.mark = (shaped && queued != nullptr && queued[0] != first) ? queued[0] : flow.empty() ? 0 : flow[0];
  } else {
    // As the host does before a region-dump check: the parameter check of
    // the function's dictionary entry may upper-case the call's letter.
    // (The flat form's codes carry no parameter-check bits: the host runs
    // no parameter check there.)
    char code[3];
    if (!flow.empty() && velk_is_function_hooked(call.function.c_str(), code) != nullptr) {
      const int flags = velk_get_params_flags(code);
      if ((flags & 6) != 0) velk_param_check(&flow[0], nullptr, flags);
    }
    velk_check_chain(nullptr, &r, 0, call.function.c_str(), flow.data(), flow.size(), call.level, call.group);
    v.mark = flow.empty() ? 0 : flow[0];
  }
  v.result = r.result;
  v.recognizer = r.recognizer;
  v.chain_id = r.chain_id;
  v.rule_name = r.rule_name ? r.rule_name : "";
  v.category = r.category;
  v.shadow = (r.spare & VELK_RESULT_SHADOW) != 0;
  v.limited = r.limited;
  v.arg = velk_last_match_arg();
  velk_free_queue();
  velk_inputs_end();
  return v;
}

}  // namespace velk::compiler
