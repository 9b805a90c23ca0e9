// qel-objdump: the stand-in object tool.
//
//   qel-objdump extract vrk21 F.gp    the ELF object to standard output
//   qel-objdump metadata vrk21 F.gp   the JSON metadata to standard output
//
// Exit status 0 on success, 1 for an unreadable or bad container or a target
// that does not match it, 2 for a bad command line.

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "text.hpp"
#include "vrk_kit/gp.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: qel-objdump extract|metadata vrk21 FILE.gp\n";
    return 2;
  }
  const std::string command = argv[1];
  const std::string target = argv[2];
  const std::string path = argv[3];
  if (command != "extract" && command != "metadata") {
    std::cerr << "qel-objdump: unknown command '" << command << "'\n"
              << "usage: qel-objdump extract|metadata vrk21 FILE.gp\n";
    return 2;
  }
  if (target != "vrk21") {
    std::cerr << "qel-objdump: unsupported target '" << target << "' (only vrk21)\n";
    return 1;
  }
  std::string reason;
  const auto read = vrk_kit::read_whole_file(path, reason);
  if (!read) {
    std::cerr << "qel-objdump: cannot read " << path << ": " << reason << "\n";
    return 1;
  }
  const std::vector<std::uint8_t> bytes(read->begin(), read->end());
  auto container = vrk_kit::read_gp(bytes);
  if (!container) {
    std::cerr << "qel-objdump: " << path << ": " << container.error() << "\n";
    return 1;
  }
  if (container->target != target) {
    std::cerr << "qel-objdump: " << path << " was built for target '" << container->target << "', not '" << target
              << "'\n";
    return 1;
  }
  if (command == "extract") {
    std::fwrite(container->elf.data(), 1, container->elf.size(), stdout);
  } else {
    if (!nlohmann::json::accept(container->metadata)) {
      std::cerr << "qel-objdump: " << path << ": metadata is not valid JSON\n";
      return 1;
    }
    std::fwrite(container->metadata.data(), 1, container->metadata.size(), stdout);
    std::fputc('\n', stdout);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::cerr << "qel-objdump: cannot write standard output\n";
    return 1;
  }
  return 0;
}
