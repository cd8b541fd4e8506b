/*
 * Opens regular files for reading: the descriptor is opened without blocking, its type checked
 * with fstat, then returned to blocking mode, and the stream opener wraps that descriptor.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

void velk::unique_fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int velk_open_regular(const char* path) {
  if (path == nullptr) {
    errno = ENOENT;
    return -1;
  }
  velk::unique_fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) {
    if (errno == ENXIO) errno = ENOENT;  // a socket, or a device without a driver
    return -1;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  // F_SETFL replaces the status flags as a set, so they are read first and only O_NONBLOCK is
  // cleared.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

std::FILE* velk_fopen_regular(const char* path) {
  velk::unique_fd fd(velk_open_regular(path));
  if (!fd.ok()) return nullptr;
  std::FILE* f = ::fdopen(fd.get(), "rb");
  if (f != nullptr) fd.release();
  return f;
}
