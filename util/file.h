// Owners of the engine's open files, and the one way an engine reader opens
// a file it reads.
//
// Every reader of an installed file (rule files, their mapped copies, the
// lock file, white-lists, the script list, the exclude list, the internal
// configuration) opens it with velk_open_regular: without blocking and
// closed on exec, and taken only when the open descriptor names a regular
// file. A FIFO, a socket, a device or a directory in place of the file is
// treated as a missing file, so no worker ever waits on an open or a read
// of something that is not a file.
//
// unique_fd and unique_file close what they hold when they go out of scope,
// so no reader leaks a descriptor on any of its early returns.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace velk {

// Owns one file descriptor (-1 for none).
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller; the holder then owns none.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any.
  void reset();

 private:
  int fd_;
};

// Owns one stdio stream (null for none).
class unique_file {
 public:
  explicit unique_file(std::FILE* f = nullptr) : f_(f) {}
  unique_file(const unique_file&) = delete;
  unique_file& operator=(const unique_file&) = delete;
  ~unique_file() {
    if (f_ != nullptr) std::fclose(f_);
  }
  std::FILE* get() const { return f_; }

 private:
  std::FILE* f_;
};

// Owns one block of the malloc family (null for none).
template <class T>
class unique_heap {
 public:
  explicit unique_heap(T* p = nullptr) : p_(p) {}
  unique_heap(const unique_heap&) = delete;
  unique_heap& operator=(const unique_heap&) = delete;
  ~unique_heap() { std::free(p_); }
  T* get() const { return p_; }

 private:
  T* p_;
};

}  // namespace velk

// Opens path read-only, close-on-exec and without blocking, and returns the
// descriptor when it names a regular file, in blocking mode again (reads of
// a regular file never wait in either mode; the flag only keeps the open
// itself from waiting on a FIFO that has no writer). -1 when path is null,
// cannot be opened, or names anything but a regular file (errno is then
// ENOENT, as for a missing file).
int velk_open_regular(const char* path);

// The same file as a stdio stream for reading ("rb"), or null.
std::FILE* velk_fopen_regular(const char* path);
