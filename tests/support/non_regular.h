// Things that are not regular files, put where a reader expects one: the
// tests of every reader place each of them in turn at a file's path.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velk_test {

enum class NotAFile { fifo, directory, socket };

inline const char* not_a_file_name(NotAFile kind) {
  switch (kind) {
    case NotAFile::fifo: return "fifo";
    case NotAFile::directory: return "directory";
    case NotAFile::socket: return "socket";
  }
  return "?";
}

inline constexpr NotAFile kNotAFile[] = {NotAFile::fifo, NotAFile::directory, NotAFile::socket};

// Puts a thing of kind at path (whose directory is made as needed). A
// FIFO has no writer, so a blocking open or read of it never returns; the
// socket is bound and never listened on.
inline void make_not_a_file(NotAFile kind, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove_all(path);
  switch (kind) {
    case NotAFile::fifo:
      if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path);
      return;
    case NotAFile::directory:
      std::filesystem::create_directory(path);
      return;
    case NotAFile::socket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (s < 0) throw std::runtime_error("socket");
      const int rc = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      ::close(s);  // the socket file stays
      if (rc != 0) throw std::runtime_error("bind " + path);
      return;
    }
  }
}

}  // namespace velk_test
