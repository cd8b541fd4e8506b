// The server-variable filter, the collection from the process environment
// (in child processes with controlled environments) and the checksum.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "context/env.h"

namespace {

const char* const kSet[] = {
    "DOCUMENT_ROOT",    "HTTP_HOST",        "HTTP_JENKINS_JOB",    "HTTP_REPEATER_HASH",
    "HTTP_TEST_SUITE",  "PHPE_DOCUMENT_ROOT", "SERVER_PORT",       "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_SCHEME", "PHPE_REQUEST_URI", "PHPE_SCRIPT_URI",  "PHPE_SERVER_NAME",
    "QUERY_STRING",     "REMOTE_ADDR",      "REQUEST_METHOD",      "REQUEST_SCHEME",
    "REQUEST_URI",      "SCRIPT_FILENAME",  "SCRIPT_NAME",         "SCRIPT_URI",
    "SERVER_NAME",
};

TEST(EnvFilter, EveryNameOfTheSetAndNothingNearIt) {
  for (const char* name : kSet) {
    const std::string n = name;
    SCOPED_TRACE(n);
    const char* got = velk_env_filter_check(n.c_str(), n.size());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), n);
    EXPECT_NE(got, n.c_str());  // the set's own copy

    std::string lower = n;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string near[] = {
        lower,
        n + "S",
        n.substr(0, n.size() - 1),
        n.substr(1),
        std::string(n).replace(n.size() - 1, 1, "_"),
        std::string(n).replace(4, 1, "X"),
        std::string(n).replace(n.size() / 2, 1, "Q"),
    };
    for (const std::string& m : near) {
      EXPECT_EQ(velk_env_filter_check(m.c_str(), m.size()), nullptr) << m;
      EXPECT_EQ(velk_need_save_env_variable(m.c_str(), m.size()), 0) << m;
    }
  }
}

TEST(EnvFilter, ComparesExactlyTheGivenLength) {
  const char text[] = "HTTP_HOST=a";
  EXPECT_STREQ(velk_env_filter_check(text, 9), "HTTP_HOST");
  EXPECT_EQ(velk_env_filter_check(text, 10), nullptr);
  EXPECT_EQ(velk_env_filter_check(text, 0), nullptr);
  // Unterminated name: only its bytes are read.
  char* raw = static_cast<char*>(std::malloc(11));
  std::memcpy(raw, "REMOTE_ADDR", 11);
  EXPECT_STREQ(velk_env_filter_check(raw, 11), "REMOTE_ADDR");
  EXPECT_EQ(velk_need_save_env_variable(raw, 11), 1);
  std::free(raw);
}

TEST(EnvFilter, EntryNameEndsAtTheFirstEquals) {
  struct Case {
    std::string entry;
    size_t length;  // npos: the whole entry
    int want;
  };
  const std::string long_value(100000, 'v');
  const std::vector<Case> cases = {
      {"REMOTE_ADDR=1.2.3.4", std::string::npos, 1},
      {"REMOTE_ADDR=1.2.3.4", 6, 0},
      {"REMOTE_ADDR=1.2.3.4", 11, 1},
      {"HTTP_HOST", std::string::npos, 1},
      {"HTTP_HOST=", std::string::npos, 1},
      {"HTTP_HOST==x", std::string::npos, 1},
      {"http_host=x", std::string::npos, 0},
      {"HTTP_HOSTS=x", std::string::npos, 0},
      {"=HTTP_HOST", std::string::npos, 0},
      {"", std::string::npos, 0},
      {"PATH=/bin", std::string::npos, 0},
      {"QUERY_STRING=" + long_value, std::string::npos, 1},
      {std::string(5000, 'N') + "=x", std::string::npos, 0},
      {"PHPE_REQUEST_METHOD=GET", std::string::npos, 1},
      {"PHPE_REQUEST_METHODX=GET", std::string::npos, 0},
      // A NUL inside the name is part of it: no name of the set holds one.
      {std::string("HTTP_HOST\0junk", 14), std::string::npos, 0},
      {std::string("HTTP_HOST\0=x", 12), std::string::npos, 0},
      {std::string("HTTP_HOST=\0x", 12), std::string::npos, 1},
      {std::string("HTTP_HOST\0", 10), 9, 1},
  };
  for (const auto& c : cases) {
    const size_t len = c.length == std::string::npos ? c.entry.size() : c.length;
    EXPECT_EQ(velk_need_save_env_variable(c.entry.c_str(), len), c.want) << c.entry.substr(0, 40);
  }
}

TEST(EnvChecksum, Crc8CheckValues) {
  EXPECT_EQ(velk_env_gencrc(""), 0xFF);
  EXPECT_EQ(velk_env_gencrc("123456789"), 0xF7);
  EXPECT_NE(velk_env_gencrc("123456788"), 0xF7);
}

// ---- Host entries (no environment involved) -------------------------------

struct Entry {
  int32_t position;
  std::string value;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> snapshot() {
  std::vector<Entry> v;
  for (const velk_func_param* e = velk_get_global_server()->head; e; e = e->next)
    v.push_back({e->position, e->value});
  return v;
}

TEST(EnvHostEntries, AppendWithoutFilter) {
  velk_init_global_server_no_env();
  velk_add_value_to_global_server("X=1", 100);
  velk_add_value_to_global_server(nullptr, 100);
  velk_add_value_to_global_server("CUT_HERE", 3);
  velk_add_value_to_global_server(std::string(2000, 'q').c_str(), 5000);
  EXPECT_EQ(snapshot(), (std::vector<Entry>{
                            {1, "X=1"}, {2, ""}, {3, "CUT"}, {4, std::string(1024, 'q')}}));
  EXPECT_EQ(velk_get_global_server()->count, 4);
  EXPECT_EQ(velk_get_global_server()->head->name, nullptr);
  velk_clean_global_server();
  EXPECT_EQ(velk_get_global_server()->count, 0);
  EXPECT_EQ(velk_get_global_server()->head, nullptr);
  EXPECT_EQ(velk_get_global_server()->tail, nullptr);
}

// ---- Collection in child processes ----------------------------------------
//
// A child writes the list it collected to a pipe as records of
// "position <TAB> value-length <TAB> value"; the parent parses them.

void write_list(int fd) {
  std::string out;
  for (const velk_func_param* e = velk_get_global_server()->head; e; e = e->next) {
    const std::string v = e->value;
    out += std::to_string(e->position) + "\t" + std::to_string(v.size()) + "\t" + v;
  }
  out += "#" + std::to_string(velk_get_global_server()->count);
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = write(fd, out.data() + off, out.size() - off);
    if (n <= 0) _exit(3);
    off += size_t(n);
  }
}

std::string read_all(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

// Parses what write_list wrote; the last record is the count.
std::vector<Entry> parse_list(const std::string& s, int* count) {
  std::vector<Entry> v;
  size_t p = 0;
  while (p < s.size() && s[p] != '#') {
    const size_t t1 = s.find('\t', p), t2 = s.find('\t', t1 + 1);
    const int pos = std::stoi(s.substr(p, t1 - p));
    const size_t len = std::stoul(s.substr(t1 + 1, t2 - t1 - 1));
    v.push_back({pos, s.substr(t2 + 1, len)});
    p = t2 + 1 + len;
  }
  *count = p < s.size() ? std::stoi(s.substr(p + 1)) : -1;
  return v;
}

// The parent's side of a child that writes its list into the pipe fds:
// reads the list to its end, waits for the child, which must exit with 0,
// and parses the list.
std::vector<Entry> list_from_child(pid_t pid, int fds[2], int* count) {
  close(fds[1]);
  const std::string out = read_all(fds[0]);
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return parse_list(out, count);
}

// Runs body in a forked child and returns the list it left.
template <class Body>
std::vector<Entry> collect_in_child(Body body, int* count) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body();
    write_list(fds[1]);
    _exit(0);
  }
  return list_from_child(pid, fds, count);
}

void set_environment(const std::vector<std::string>& entries) {
  static std::vector<std::string> keep;  // putenv keeps the pointers
  keep = entries;
  clearenv();
  for (std::string& e : keep) putenv(e.data());
}

TEST(EnvCollect, FromEnvironInOrderWithTheFilter) {
  const std::string query = "QUERY_STRING=" + std::string(3000, 'k');
  int count = 0;
  const auto got = collect_in_child(
      [&] {
        set_environment({"HTTP_HOST=example", "PATH=/bin", "http_host=x", "HTTP_HOSTS=x",
                         "SCRIPT_NAME=/i.php", query, "REMOTE_ADDR=" + std::string(70000, '9')});
        // putenv cannot hold an entry without '='; place one directly.
        static char bare[] = "HTTP_TEST_SUITE";
        static char* env[64];
        size_t n = 0;
        for (char** e = environ; *e && n < 62; ++e) env[n++] = *e;
        env[n++] = bare;
        env[n] = nullptr;
        environ = env;
        velk_init_global_server();
        velk_init_global_server();  // a second run replaces, never doubles
      },
      &count);
  EXPECT_EQ(got, (std::vector<Entry>{{1, "HTTP_HOST=example"},
                                     {2, "SCRIPT_NAME=/i.php"},
                                     {3, query.substr(0, 1024)},
                                     {4, ("REMOTE_ADDR=" + std::string(70000, '9')).substr(0, 1024)},
                                     {5, "HTTP_TEST_SUITE"}}));
  EXPECT_EQ(count, 5);
}

// The environment the process started with is only visible in
// /proc/self/environ of a new program, so these cases re-execute this test
// program with a controlled environment; the hook below runs before the test
// framework does, collects, writes the list to the given descriptor and ends
// the process.
constexpr const char* kChildMode = "VELK_ENV_TEST_MODE";
constexpr const char* kChildFd = "VELK_ENV_TEST_FD";

__attribute__((constructor)) void env_test_child_hook() {
  const char* mode = std::getenv(kChildMode);
  const char* fd = std::getenv(kChildFd);
  if (mode == nullptr || fd == nullptr) return;
  static char* empty[] = {nullptr};
  if (std::strcmp(mode, "proc") == 0)
    environ = nullptr;  // the live list is gone: fall back to /proc
  else
    environ = empty;  // a live but empty list: /proc must not be read
  velk_init_global_server();
  write_list(std::atoi(fd));
  _exit(0);
}

std::vector<Entry> collect_in_new_program(const char* mode, std::vector<std::string> env,
                                          int* count) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  env.push_back(std::string(kChildMode) + "=" + mode);
  env.push_back(std::string(kChildFd) + "=" + std::to_string(fds[1]));
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "env_child";
    char* argv[] = {arg0, nullptr};
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  return list_from_child(pid, fds, count);
}

// Entries around and across the 4096, 8192, 16384 ... read boundaries, one
// larger than the first buffers together.
std::vector<std::string> proc_environment() {
  return {"HTTP_HOST=example",
          "FILLER=" + std::string(4090, 'f'),
          "SCRIPT_NAME=/i.php",
          "PATH=/bin",
          "BIG=" + std::string(100000, 'b'),
          "QUERY_STRING=" + std::string(3000, 'k'),
          "HTTP_HOST",  // accepted by execve, no '=' at all
          "SERVER_PORT=" + std::string(20000, '8')};
}

TEST(EnvCollect, FromProcWhenTheEnvironmentListIsNull) {
  const auto env = proc_environment();
  int count = 0;
  const auto got = collect_in_new_program("proc", env, &count);
  EXPECT_EQ(got, (std::vector<Entry>{{1, "HTTP_HOST=example"},
                                     {2, "SCRIPT_NAME=/i.php"},
                                     {3, env[5].substr(0, 1024)},
                                     {4, "HTTP_HOST"},
                                     {5, env[7].substr(0, 1024)}}));
  EXPECT_EQ(count, 5);
}

TEST(EnvCollect, EmptyLiveEnvironmentDoesNotReadProc) {
  int count = -1;
  const auto got = collect_in_new_program("empty", proc_environment(), &count);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(count, 0);
}

}  // namespace
