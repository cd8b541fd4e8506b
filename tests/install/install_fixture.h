// Shared pieces of the installer's tests: compiled sets written with the
// rule writers, a snapshot of a live directory, and the worker program
// (tests/install/reader) started as separate processes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "installer/install.h"
#include "rulewriter/flat_writer.h"
#include "rulewriter/pcre_blob.h"
#include "rulewriter/rule_db_writer.h"
#include "rulewriter/script_rules_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace velk_install_test {

namespace fs = std::filesystem;

inline constexpr const char kUpload[] = "/var/www/html/upload.php";

// What a compiled set holds. The worker's two known calls (see
// tests/install/reader) get main_id and script_id.
struct SetSpec {
  int main_id = 1001;
  // Not 0: main_id's rules go to the signature-update copy and the base
  // copy gets a rule of this id instead (it must never decide while the
  // update copy is there).
  int base_id = 0;
  int script_id = 3001;
  bool region = true;
  bool flat = false;
  bool whitelist = true;
  std::vector<std::string> apps = {};  // application names with a white-list
  bool exclude_list = false;
  bool scripts = true;
};

inline void write_db(const std::string& path, int id) {
  velk::rw::RuleDb db;
  db.signature = id;
  db.functions = {{"eval", "e00"}, {"base64_decode", "b00"}, {"file_put_contents", "f00"},
                  {"move_uploaded_file", "u00"}};
  db.rules = {{.id = static_cast<uint64_t>(id), .name = "rule " + std::to_string(id), .flow_pattern = "^e\\|b\\|"}};
  db.groups = {{.id = 1, .name = "code chains", .always = 1, .refs = {static_cast<uint64_t>(id)}}};
  fs::create_directories(fs::path(path).parent_path());
  db.write(path);
}

inline velk::rw::FlatFile flat_db(int id) {
  velk::rw::FlatFile f;
  f.signature = id;
  f.databases = {{{"^e\\|b\\|", 0}}};
  f.groups = {{1, 1}};
  velk::rw::FlatFunction fn;
  fn.name = "eval";
  fn.letter = 'e';
  fn.flow_db = 0;
  fn.rules = {{id, 0, 0, 0, std::string("flat ") + std::to_string(id), {0}}};
  f.functions = {fn};
  return f;
}

// Writes the compiled set into dir (created when missing).
inline void write_set(const std::string& dir, const SetSpec& s) {
  fs::create_directories(dir);
  if (s.region) {
    if (s.base_id != 0) {
      write_db(dir + "/sigs/PA_RULES_VERSION/.rules", s.main_id);
      write_db(dir + "/.rules", s.base_id);
    } else {
      write_db(dir + "/.rules", s.main_id);
    }
  }
  if (s.flat) velk::rw::write_flat_file(dir + "/.rules.v2", flat_db(s.main_id));
  if (s.whitelist)
    velk::rw::write_bytes_file(dir + "/rules_whitelist",
                               velk::rw::whitelist_v4_bytes({{"/var/www/html/admin.php", {static_cast<uint32_t>(s.main_id)}}}));
  for (const std::string& app : s.apps) {
    fs::create_directories(dir + "/applications");
    velk::rw::write_bytes_file(dir + "/applications/" + app + "_rules_whitelist",
                               velk::rw::whitelist_v4_bytes({{"/var/www/" + app + "/index.php", {1}}}));
  }
  if (s.exclude_list) {
    const velk::rw::CompiledRegex re("^/var/www/html/vendor/", 0, false);
    velk::rw::write_bytes_file(dir + "/pd-combined-compiled", std::string(re.code().begin(), re.code().end()));
  }
  if (s.scripts) {
    const std::string scripts = dir + "/phpvelk.compiled.rules";
    fs::create_directories(scripts);
    velk::rw::ScriptRules{.rules = {{.id = static_cast<uint64_t>(s.script_id), .name = "upload handler",
                                     .flow_pattern = "^f\\|u\\|"}}}
        .write(scripts + "/upload.srule");
    velk::rw::ScriptList{.entries = {{kUpload, "upload"}}}.write(scripts + "/autorules.slist");
  }
}

// Everything below a directory: per path, its kind, bytes, time and inode.
struct Entry {
  bool dir = false;
  std::string bytes;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

inline Snapshot snapshot(const std::string& root) {
  Snapshot s;
  if (!fs::exists(root)) return s;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    Entry& out = s[e.path().lexically_relative(root).string()];  // links not followed
    out.dir = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      out.bytes = "-> " + fs::read_symlink(e.path()).string();
      out.inode = st.st_ino;
    } else if (!out.dir) {
      std::ifstream in;
      if (S_ISREG(st.st_mode)) in.open(e.path(), std::ios::binary);  // never a FIFO: it would wait for a writer
      out.bytes.assign(std::istreambuf_iterator<char>(in), {});
      out.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
      out.inode = st.st_ino;
    }
  }
  return s;
}

// The bytes of path (links followed); "" when it cannot be read.
inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A started process whose standard output is read back.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_fd_ = fds[0];
  }
  ~Process() { wait(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads everything, waits for the end; the output, or "" when it failed.
  const std::string& wait() {
    if (out_fd_ >= 0) {
      char buf[4096];
      ssize_t r;
      while ((r = ::read(out_fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(r));
      ::close(out_fd_);
      out_fd_ = -1;
    }
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return out_;
  }
  bool exited_ok() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  std::string out_;
};

// One load by a fresh worker process (the reader's probe line).
inline std::string probe(const std::string& root) {
  Process p({VELK_INSTALL_READER, "probe", root});
  std::string out = p.wait();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline int install(const std::string& compiled, const std::string& root, velk::install::Options o = {},
                   std::string* error = nullptr) {
  o.root = root;
  std::string ignored;
  return velk::install::install_compiled(compiled, o, error != nullptr ? error : &ignored);
}

}  // namespace velk_install_test
