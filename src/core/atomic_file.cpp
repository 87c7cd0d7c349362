/*
 * Writes files whole through a temporary sibling and a rename, and reads whole files into a
 * string.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/crypto.hpp"

namespace vantrel {
namespace fs = std::filesystem;

std::string write_file_atomically(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  // A random suffix plus O_EXCL keeps concurrent writers off each other's temporary file.
  tmp += ".tmp-" + hex_encode(random_bytes(6));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path.string() + "'";
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried.
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename, so the name never points at unflushed content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a stream error fails; an empty file reads as empty text.
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace vantrel
