// What the provenance store costs the PHP host, each against its floor
// measured in the same run:
//   lookup      one include (or one request start) asks the store about a
//               file: stat + store lookup, against stat + a lookup of the
//               same keys in an in-memory hash map (the floor); recorded
//               and not-recorded files both;
//   lookup only the store lookup alone against the hash map alone;
//   record      a 1 KiB write of a file (open, write, close) followed by
//               its record (stat + store put, one LMDB commit), against the
//               write alone.
// The store holds `records` records (default 10 000, the first argument)
// in a temporary directory on the file system of /tmp (the second
// argument chooses another directory).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_timing.h"
#include "include/velk/provenance.h"

namespace {

struct Key {
  uint64_t dev, ino;
  bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino; }
};
struct KeyHash {
  size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.dev * 0x9E3779B97F4A7C15ull ^ k.ino); }
};

void write_file(const std::string& path, const char* data, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data, n) != (ssize_t)n) std::abort();
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  std::string base = argc > 2 ? argv[2] : "/tmp";
  std::string tmpl = base + "/velk-bench-prov-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;

  velk_prov_store* s = nullptr;
  if (velk_prov_open(&s, dir.c_str(), 1, nullptr) != VELK_PROV_OK) return 1;
  std::unordered_map<Key, velk_prov_ident, KeyHash> floor_map;
  // Many records of made-up files, and two real files: one recorded, one not.
  for (uint64_t n = 1; n <= records; n++) {
    velk_prov_record r{};
    r.ident = {1, n, (int64_t)n, 0, 100};
    r.why = VELK_PROV_WHY_CONTENT;
    r.path = "/var/www/html/uploads/some/file.php";
    r.script = "/var/www/html/upload.php";
    r.request = "POST /upload.php";
    if (velk_prov_put(s, &r, 0) != VELK_PROV_OK) return 1;
    floor_map.emplace(Key{1, n}, r.ident);
  }
  const std::string rec_path = dir + "/recorded.php", plain_path = dir + "/plain.php";
  std::string body(1024, 'x');
  write_file(rec_path, body.data(), body.size());
  write_file(plain_path, body.data(), body.size());
  velk_prov_record r{};
  velk_prov_stat(rec_path.c_str(), &r.ident);
  r.why = VELK_PROV_WHY_CONTENT;
  r.path = rec_path.c_str();
  if (velk_prov_put(s, &r, 0) != VELK_PROV_OK) return 1;
  velk_prov_ident id{};
  velk_prov_stat(rec_path.c_str(), &id);
  floor_map.emplace(Key{id.dev, id.ino}, id);

  volatile int sink = 0;
  // As the host asks: stat the file, and look it up only when it is there.
  auto store_one = [&](const std::string& p) {
    velk_prov_ident i{};
    if (velk_prov_stat(p.c_str(), &i) == VELK_PROV_OK) sink = sink + velk_prov_get(s, &i, nullptr);
  };
  auto map_one = [&](const std::string& p) {
    velk_prov_ident i{};
    if (velk_prov_stat(p.c_str(), &i) != VELK_PROV_OK) return;
    auto it = floor_map.find(Key{i.dev, i.ino});
    sink = sink + (it != floor_map.end() && it->second.mtime_sec == i.mtime_sec);
  };
  auto store_lookup = [&](const std::string& p) { return [&store_one, p] { store_one(p); }; };
  auto map_lookup = [&](const std::string& p) { return [&map_one, p] { map_one(p); }; };

  std::printf("%llu records in %s\n", (unsigned long long)records, dir.c_str());
  std::printf("%-34s %12s %14s %8s\n", "case", "floor (ns)", "measured (ns)", "ratio");
  for (const auto& [name, path] : {std::pair<const char*, std::string>{"lookup, recorded file", rec_path},
                                   {"lookup, file not recorded", plain_path}}) {
    const double floor = velk_bench::mean_ns(map_lookup(path), 0.2);
    const double ratio = velk_bench::best_ratio(store_lookup(path), map_lookup(path));
    std::printf("%-34s %12.0f %14.0f %8.2f\n", name, floor, floor * ratio, ratio);
  }
  {
    // A request start: the entry script, and the .user.ini of its
    // directory and the one above (neither there, as on most sites).
    const std::string ini1 = dir + "/.user.ini", ini2 = base + "/.user.ini";
    auto start_store = [&] {
      store_one(plain_path);
      store_one(ini1);
      store_one(ini2);
    };
    auto start_map = [&] {
      map_one(plain_path);
      map_one(ini1);
      map_one(ini2);
    };
    const double floor = velk_bench::mean_ns(start_map, 0.2);
    const double ratio = velk_bench::best_ratio(start_store, start_map);
    std::printf("%-34s %12.0f %14.0f %8.2f\n", "request start (script + 2 .user.ini)", floor,
                floor * ratio, ratio);
  }
  {
    velk_prov_ident i{};
    velk_prov_stat(rec_path.c_str(), &i);
    auto get_only = [&] { sink = sink + velk_prov_get(s, &i, nullptr); };
    auto map_only = [&] {
      auto it = floor_map.find(Key{i.dev, i.ino});
      sink = sink + (it != floor_map.end() && it->second.mtime_sec == i.mtime_sec);
    };
    const double floor = velk_bench::mean_ns(map_only, 0.2);
    const double ratio = velk_bench::best_ratio(get_only, map_only);
    std::printf("%-34s %12.1f %14.1f %8.1f\n", "lookup only (no stat)", floor, floor * ratio, ratio);
  }
  {
    const std::string wpath = dir + "/written.php";
    auto write_only = [&] { write_file(wpath, body.data(), body.size()); };
    auto write_and_record = [&] {
      write_file(wpath, body.data(), body.size());
      velk_prov_record w{};
      velk_prov_stat(wpath.c_str(), &w.ident);
      w.why = VELK_PROV_WHY_CONTENT;
      w.path = wpath.c_str();
      w.script = "/var/www/html/save.php";
      w.request = "POST /save.php";
      sink = sink + velk_prov_put(s, &w, 1);
    };
    const double floor = velk_bench::mean_ns(write_only, 0.2);
    const double ratio = velk_bench::best_ratio(write_and_record, write_only, 10, 0.02);
    std::printf("%-34s %12.0f %14.0f %8.2f\n", "1 KiB write + its record", floor, floor * ratio, ratio);
  }
  velk_prov_close(s);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return sink == 42424242 ? 1 : 0;
}
