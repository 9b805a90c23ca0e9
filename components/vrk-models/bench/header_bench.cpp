// Lookup cost of the full-size checkpoint's header: every lookup parses it
// again, and opening a model checks 16 tensors per layer.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vrk_models/tensor_archive.hpp"

namespace {

// Every tensor name and shape of a 27-layer, 1152-wide vision tower; a
// trailing zero dimension keeps the data area empty while the header keeps
// its real length.
std::filesystem::path write_full_size_header() {
  // The three embedding tensors come first; each of the 27 layers below then adds 16 entries (2
  // norms, 4 attention projections and 2 MLP layers, each with a weight and a bias), 3 + 27*16 =
  // 435 entries in all.
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> tensors = {
      {"vision_model.embeddings.patch_embedding.weight", {1152, 3, 14, 14}},
      {"vision_model.embeddings.patch_embedding.bias", {1152}},
      {"vision_model.embeddings.position_embedding.weight", {729, 1152}},
  };
  for (int layer = 0; layer < 27; ++layer) {
    auto pre = fmt::format("vision_model.encoder.layers.{}.", layer);
    for (const char* norm : {"layer_norm1", "layer_norm2"}) {
      tensors.push_back({pre + norm + ".weight", {1152}});
      tensors.push_back({pre + norm + ".bias", {1152}});
    }
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      tensors.push_back({pre + "self_attn." + proj + ".weight", {1152, 1152}});
      tensors.push_back({pre + "self_attn." + proj + ".bias", {1152}});
    }
    tensors.push_back({pre + "mlp.fc1.weight", {4304, 1152}});
    tensors.push_back({pre + "mlp.fc1.bias", {4304}});
    tensors.push_back({pre + "mlp.fc2.weight", {1152, 4304}});
    tensors.push_back({pre + "mlp.fc2.bias", {1152}});
  }
  std::string header = "{";
  for (const auto& [name, shape] : tensors) {
    // A comma goes before every entry but the first, which is the only one written while the
    // header is still just "{".
    if (header.size() > 1) header += ",";
    // The appended ",0" makes each shape's element count zero, which matches the empty
    // data_offsets [0,0].
    header += fmt::format(R"("{}":{{"dtype":"F32","shape":[{},0],"data_offsets":[0,0]}})", name, fmt::join(shape, ","));
  }
  header += "}";
  // The process id in the file name keeps benchmark runs that happen at the same time from writing
  // the same temporary file.
  auto path = std::filesystem::temp_directory_path() / fmt::format("vrk_models_bench_{}.safetensors", ::getpid());
  std::ofstream out(path, std::ios::binary);
  std::uint64_t length = header.size();
  // The 8-byte header length prefix is written least significant byte first, one byte at a time,
  // so the output does not depend on the host's byte order.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xFF));
  out << header;
  return path;
}

void BM_FullSizeHeaderLookup(benchmark::State& state) {
  auto path = write_full_size_header();
  auto archive = vrk_models::TensorArchive::open(path);
  // The file is removed as soon as the archive is open, so nothing is left behind even when open
  // fails.
  std::filesystem::remove(path);
  if (!archive) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    // This is the last entry written, so the lookup asks for a name near the end of a 435-entry
    // header.
    auto shape = archive->tensor_shape("vision_model.encoder.layers.26.mlp.fc2.bias");
    benchmark::DoNotOptimize(shape);
  }
}
BENCHMARK(BM_FullSizeHeaderLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
