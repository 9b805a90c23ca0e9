// Writes fuzz seeds made from the device sources: each source as the
// assembler sees it, its gp container and its object.
//
//   ulmar_fuzz_seeds DEVICE_DIR OUT_DIR
//
// OUT_DIR receives kit_assembler/, kit_gp/ and objects/. Sources that need
// defines the kit does not get here are skipped. Exit status 0, or 1 when a
// directory cannot be read or written.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "vrk_kit/assembler.hpp"
#include "vrk_kit/gp.hpp"

namespace {

bool write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ulmar_fuzz_seeds DEVICE_DIR OUT_DIR\n";
    return 1;
  }
  const std::filesystem::path device = argv[1];
  const std::filesystem::path out = argv[2];
  std::error_code error;
  for (const char* sub : {"kit_assembler", "kit_gp", "objects"}) std::filesystem::create_directories(out / sub, error);
  if (error) {
    std::cerr << "cannot create " << out << ": " << error.message() << "\n";
    return 1;
  }
  std::vector<std::filesystem::path> sources;
  for (const auto& entry : std::filesystem::directory_iterator(device, error)) sources.push_back(entry.path());
  if (error) {
    std::cerr << "cannot read " << device << ": " << error.message() << "\n";
    return 1;
  }
  std::size_t written = 0;
  for (const auto& path : sources) {
    std::ifstream in(path, std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = path.filename().string();
    auto text = vrk_kit::preprocess(source, {});
    if (!text) continue;
    if (!write_file(out / "kit_assembler" / name, text->data(), text->size())) return 1;
    auto assembly = vrk_kit::assemble(*text);
    if (!assembly) continue;
    const auto gp = vrk_kit::write_gp(vrk_kit::GpContainer{"vrk21", assembly->elf, "{}"});
    if (!write_file(out / "kit_gp" / (name + ".gp"), gp.data(), gp.size())) return 1;
    if (!write_file(out / "objects" / (name + ".o"), assembly->elf.data(), assembly->elf.size())) return 1;
    ++written;
  }
  std::cout << written << " device objects\n";
  return 0;
}
