// Cost of refusing a deeply nested "config.json": 40000 nested arrays
// (80 KB) and 40000 nested objects (240 KB). The refusal must stay far below
// 0.1 s and 50 MB; the peak resident size of the process is reported.

#include <benchmark/benchmark.h>

#include <string>

#include "vrk_base/resource_use.hpp"
#include "vrk_models/siglip.hpp"

namespace {

std::string nested(bool objects, std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"a":)" : "[";
  if (objects) text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

void BM_DeeplyNestedConfigIsRefused(benchmark::State& state) {
  const std::string text = nested(state.range(0) != 0, 40000);
  for (auto _ : state) {
    auto file = vrk_models::SiglipConfigFile::parse(text);
    if (file) state.SkipWithError("deep nesting was accepted");
    benchmark::DoNotOptimize(file);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(vrk_base::peak_resident_bytes()) / (1 << 20);
  state.counters["input_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DeeplyNestedConfigIsRefused)->ArgName("objects")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
