// Pieces shared by the harnesses that hand their input to a reader as a file.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velk_fuzz {

// A file in memory (memfd), reached through /proc/self/fd: for readers that
// take any path, this spares every input a trip through the file system.
// It is a regular file to fstat, as the readers require.
struct MemFile {
  int fd = -1;
  char path[64] = {};

  explicit MemFile(const char* name) {
    fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the content with the bytes; false when that fails.
  bool put(const void* data, size_t n) const {
    if (ftruncate(fd, 0) != 0) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < n) {
      const ssize_t w = pwrite(fd, p + done, n - done, static_cast<off_t>(done));
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }
};

// One file in one temporary directory per process under $TMPDIR (or /tmp),
// both removed at exit; scripts/fuzz points TMPDIR at a directory it removes
// after the run, which also covers a run that ends in a crash.
struct TempFile {
  std::string dir;
  std::string path;

  explicit TempFile(const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/velk-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir = tmpl;
    path = dir + "/" + name;
  }
  ~TempFile() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Replaces the file's content with the bytes; with `times`, also sets its
  // access and modification times (as futimens takes them).
  void put(const void* data, size_t size, const timespec* times = nullptr) const {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open");
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
      const ssize_t w = write(fd, bytes + done, size - done);
      if (w <= 0) die("write");
      done += static_cast<size_t>(w);
    }
    if (times != nullptr && futimens(fd, times) != 0) die("futimens");
    close(fd);
  }

 private:
  [[noreturn]] void die(const char* what) const {
    std::fprintf(stderr, "%s %s failed\n", what, path.c_str());
    std::abort();
  }
};

}  // namespace velk_fuzz
