#pragma once

// An anonymous in-memory file holding one input, for the readers that open a
// path: nothing is left behind between inputs.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "targets.hpp"

namespace ulmar_fuzz {

class MemoryFile {
 public:
  explicit MemoryFile(Input bytes) : fd_(memfd_create("ulmar-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) fail("memfd_create failed");
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) fail("cannot write the in-memory file");
      at += static_cast<std::size_t>(n);
    }
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace ulmar_fuzz
