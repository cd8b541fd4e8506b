// The shared library's dynamic symbol table is exactly the engine's
// interface: every function below is exported (with C linkage, so under its
// plain name), and nothing is exported beyond these functions and the
// variables the public headers declare with VELK_API.
//
// The list is the interface the host, the tools and the rule-file builder
// are written against; internal helpers (the script rules store's lookups,
// the pattern scan and its callbacks, the target, exclusion and heuristic
// checks, the rule match and the script default recognizer, which only the
// chain checks call) must stay hidden.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* const kInterfaceFunctions[] = {
    // Region allocator: front ends, the algorithm's own entries, set-up and
    // copies.
    "brp_malloc", "brp_free", "brp_realloc", "brp_calloc", "brp_free_null", "brp_realloc_null",
    "brp_make_pointers_table", "brp_get_pointer_with_number", "brp_set_pointer_to_number",
    "brp_get_region_size", "brp_malloc_1", "brp_free_1", "brp_realloc_1", "brp_calloc_1",
    "brp_free_null_1", "brp_realloc_null_1", "brp_make_pointers_table_1",
    "brp_get_pointer_with_number_1", "brp_set_pointer_to_number_1", "brp_get_region_size_1",
    "brp_get_alloc_alg", "brp_malloc_init_1", "brp_malloc_init2", "brp_malloc_init3",
    "brp_summary_allocation_size", "brp_strdup", "brp_strndup", "brp_dup",
    // Region inspection.
    "brp_get_next_region_info", "brp_return_allocation_picture", "brp_get_next_elem",
    "brp_get_free", "brp_get_inuse", "brp_return_allocation_stdout", "brp_get_next_region_info_1",
    "brp_return_allocation_picture_1", "brp_get_next_elem_1", "brp_get_free_1", "brp_get_inuse_1",
    "brp_return_allocation_stdout_1",
    // Region dump and mapped dump files.
    "brp_dump_area", "brp_restore_dump", "brp_create_mmap_dump", "brp_restore_mmap_dump",
    "mmapdumpfile_free",
    // String map and reverse-ordered set.
    "map_get_", "map_set_", "map_increment_int_", "map_remove_", "map_iter_", "map_next_",
    "map_value_", "map_deinit_", "velk_initialize_rev_ordered_set",
    "velk_deallocated_rev_ordered_set", "velk_rev_ordered_find", "velk_rev_ordered_set_insert",
    "velk_rev_ordered_find_partial",
    // Rule database: root, loader, white-list, per-script rule cache.
    "velk_get_global_data", "velk_make_global_copy", "velk_free_global_copy",
    "velk_get_database_version", "velk_set_database_version", "velk_read_whitelist_from_file2",
    "velk_read_whitelist_from_file", "velk_free_rules_whitelist", "velk_free_wl_buffer",
    "velk_is_file_white_listed", "velk_wl_item_comp", "velk_free_queue",
    // Flat database and its checks.
    "velk_pd_set_v2_database_paths", "velk_pd_database_init", "velk_pd_database_deinit",
    "velk_pd_database_check", "velk_pd_database_check_rinit", "velk_pd_database_make_info",
    "velk_pd_database_func_foreach", "velk_func_foreach",
    // The request's inputs and facts.
    "velk_inputs_begin", "velk_inputs_add", "velk_inputs_add_body", "velk_inputs_end",
    "velk_inputs_count", "velk_set_request_facts", "velk_set_call_facts", "velk_current_facts",
    "velk_inputs_test", "velk_input_from_request", "velk_inputs_find", "velk_inputs_get",
    "velk_request_condition_holds",
    // Chain checks, rule match, results.
    "velk_check_chain", "velk_check_chain_rinit", "velk_result_action", "velk_last_match_arg",
    // Danger marks and digests.
    "velk_set_malware_directory_config", "velk_check_if_file_marked_as_danger",
    "velk_make_sha256_ex", "velk_hex",
    // Parameter check.
    "velk_param_check", "velk_check_open_read",
    // File white-list queries.
    "velk_check_null_file_size", "velk_precheck_params_for_inclusion_rinit", "velk_check_fp",
    "velk_print_func_dict_letter", "velk_print_func_dict", "velk_print_groups_dict",
    "velk_is_eval_in_func_list", "velk_get_current_db_sig", "velk_make_anyop_old",
    // Function parameters and the function dictionary.
    "velk_add_func_param_value_add", "velk_add_func_param_value", "velk_add_func_param",
    "velk_free_func_params", "velk_add_func_param_value_add_new", "velk_add_func_param_value_new",
    "velk_add_func_param_new", "velk_free_func_params_new", "velk_get_params_new",
    "velk_get_params_index_new", "velk_get_params_new_numb", "velk_get_params_new_raw",
    "velk_set_params_borrowed",
    "velk_is_function_hooked", "velk_get_params_flags", "velk_print_params",
    "velk_print_params_new",
    // Server environment.
    "velk_env_filter_check", "velk_need_save_env_variable", "velk_init_global_server",
    "velk_init_global_server_no_env", "velk_add_value_to_global_server",
    "velk_clean_global_server", "velk_get_global_server", "velk_env_gencrc",
    // Script name and configuration.
    "velk_set_cur_php_fname", "velk_free_cur_php_fname", "velk_get_cur_php_fname",
    "velk_extract_correct_php_script_name", "velk_read_internal_config", "velk_get_config_key",
    "velk_free_internal_config", "velk_getenv", "velk_check_test_enabled",
    "velk_is_test_env_enabled", "velk_set_exclude_list_opt", "velk_load_exclude_list",
    "velk_free_exclude_list", "velk_get_current_db_path", "velk_note_real_path",
    // Flow and prepared buffers.
    "velk_queue_buffer_init", "velk_queue_buffer_anyop", "velk_queue_buffer_add",
    "velk_queue_buffer_string", "velk_queue_buffer_string_len", "velk_queue_buffer_uppercase_last",
    "velk_clear_prepared_buffer", "velk_add_prepared_buffer_req_data", "velk_fix_prepared_buffer",
    "velk_add_prepared_buffer_dyn_data", "velk_restore_buffer_for_dynamic",
    "velk_is_prepared_buffer_fixed", "velk_prepared_buffer_length", "velk_prepared_buffer_get",
    // Debug log.
    "velk_write_debug_log", "velk_set_logger_rce", "velk_reset_logger_rce",
    "velk_is_rce_logger_log_mode",
    // Counters and statistics.
    "velk_counter_saver_set_active", "velk_counter_saver_is_active", "velk_counter_saver_savetimer",
    "velk_counter_saver_savetimer_alltime", "velk_counter_saver_get_differ",
    "velk_counter_saver_add_pd", "velk_counter_saver_add_script", "velk_counter_saver_add_rule",
    "velk_dbgcounter_saver_add_rule", "velk_counter_saver_iterate", "velk_dbgcounter_saver_iterate",
    "velk_counter_saver_index", "velk_dbgcounter_saver_index", "velk_counter_saver_get_items",
    "velk_dbgcounter_saver_get_items", "velk_counter_saver_global_counter_get",
    "velk_counter_saver_global_counter_in_pd_get", "velk_counter_saver_reset",
    "velk_packets_stats_rinit", "velk_packets_stats_new_sent", "velk_packets_stats_get_rinit_cnt",
    "velk_packets_stats_by_id", "velk_connections_stats_new_conn",
    "velk_connections_stats_get_total",
    // Paths, strings and numbers.
    "velk_resolve_path", "velk_realpath_local", "velk_translate_to_real_path", "velk_my_strtrim",
    "velk_itoa", "velk_ltoa", "velk_lltoa", "velk_strnadd", "velk_has_prefix", "velk_is_valid_ptr",
};

// Symbols the toolchain adds to every shared object, not ours to list.
bool toolchain_symbol(const std::string& name) {
  static const std::set<std::string> fixed = {"_init", "_fini", "__bss_start", "_edata", "_end"};
  // AddressSanitizer's one-definition-rule markers of exported variables.
  return fixed.count(name) != 0 || name.rfind("__odr_asan", 0) == 0;
}

// The defined dynamic symbols of the built shared library (nm -D).
std::set<std::string> exported_symbols() {
  const std::string lib = std::string(VELK_BUILD_DIR) + "/libvelk_engine.so";
  if (!std::filesystem::exists(lib)) {
    ADD_FAILURE() << lib << " is not built";
    return {};
  }
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const char* argv[] = {"nm", "-D", "--defined-only", lib.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "nm", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "nm -D --defined-only " << lib << " failed";
    return {};
  }

  // Lines are "ADDRESS TYPE NAME"; a versioned name carries "@VERSION".
  std::set<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    name = name.substr(0, name.find('@'));
    if (!toolchain_symbol(name)) names.insert(name);
  }
  return names;
}

// Names of the variables the public headers declare with VELK_API.
std::set<std::string> header_variables() {
  namespace fs = std::filesystem;
  const fs::path include = fs::path(VELK_SOURCE_DIR) / "include";
  std::vector<fs::path> headers = {include / "velk_engine.h", include / "brp_storage.h"};
  for (const auto& e : fs::directory_iterator(include / "velk"))
    if (e.path().extension() == ".h") headers.push_back(e.path());

  // "VELK_API extern <type> <name>[<bound>];" on one line.
  static const std::regex decl(R"(VELK_API\s+extern\s+[^;()]*?([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*;)");
  std::set<std::string> names;
  for (const fs::path& h : headers) {
    std::ifstream in(h);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it)
      names.insert((*it)[1].str());
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += "\n  " + n;
  return s;
}

TEST(Exports, EveryInterfaceFunctionIsExported) {
  const std::set<std::string> exported = exported_symbols();
  ASSERT_FALSE(exported.empty());
  std::vector<std::string> missing;
  for (const char* f : kInterfaceFunctions)
    if (exported.count(f) == 0) missing.push_back(f);
  EXPECT_TRUE(missing.empty()) << "not exported:" << joined(missing);
}

TEST(Exports, EveryHeaderVariableIsExported) {
  const std::set<std::string> exported = exported_symbols();
  const std::set<std::string> variables = header_variables();
  ASSERT_FALSE(variables.empty());
  std::vector<std::string> missing;
  for (const std::string& v : variables)
    if (exported.count(v) == 0) missing.push_back(v);
  EXPECT_TRUE(missing.empty()) << "declared but not exported:" << joined(missing);
}

TEST(Exports, NothingElseIsExported) {
  std::set<std::string> allowed(std::begin(kInterfaceFunctions), std::end(kInterfaceFunctions));
  allowed.merge(header_variables());
  std::vector<std::string> extra;
  for (const std::string& s : exported_symbols())
    if (allowed.count(s) == 0) extra.push_back(s);
  EXPECT_TRUE(extra.empty()) << "exported outside the interface:" << joined(extra);
}

}  // namespace
