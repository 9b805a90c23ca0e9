#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/array.h>

#include "vrk_testing/files.hpp"

namespace vrk_package::testing {

using vrk_testing::TempDir;

// Creates (or replaces) a file for writing, as the executable does.
inline int create_file(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// A whole message file held in word-aligned memory for the reader.
class MessageFile {
 public:
  explicit MessageFile(const std::vector<std::uint8_t>& bytes)
      : words_(kj::heapArray<capnp::word>((bytes.size() + 7) / 8)) {
    std::memset(words_.begin(), 0, words_.size() * sizeof(capnp::word));
    std::memcpy(words_.begin(), bytes.data(), bytes.size());
    capnp::ReaderOptions options;
    options.traversalLimitInWords = ~std::uint64_t{0} / 16;
    reader_.emplace(words_.asPtr(), options);
  }

  template <class Root>
  typename Root::Reader root() {
    return reader_->getRoot<Root>();
  }

 private:
  kj::Array<capnp::word> words_;
  std::optional<capnp::FlatArrayMessageReader> reader_;
};

// The data section of a struct, as raw little-endian bytes.
template <class Reader>
std::vector<std::uint8_t> data_section(Reader reader) {
  capnp::AnyStruct::Reader any(reader);
  auto data = any.getDataSection();
  return {data.begin(), data.end()};
}

inline std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes.at(at)) | static_cast<std::uint32_t>(bytes.at(at + 1)) << 8 |
         static_cast<std::uint32_t>(bytes.at(at + 2)) << 16 | static_cast<std::uint32_t>(bytes.at(at + 3)) << 24;
}

inline std::uint64_t le64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint64_t>(le32(bytes, at)) | static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32;
}

// The text after the timestamp and level of a captured log line.
inline std::string event_text(const std::string& line) {
  // "<timestamp> <LEVEL> message fields"
  const auto first = line.find(' ');
  const auto level_end = line.find_first_not_of(' ', first + 1);
  const auto message = line.find(' ', level_end);
  return line.substr(message + 1);
}

inline bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace vrk_package::testing
