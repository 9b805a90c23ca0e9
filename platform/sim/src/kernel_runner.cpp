// Kernel calls on the executing device: the registers a kernel receives and
// the build-time parameters behind its native name, turned into the call a
// kernel model takes.
#include "kernel_runner.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

namespace vrk_sim {
namespace {

// How many of $m3 onwards are input addresses; the rest are argument words
// (a model reads only the argument words it needs). Every kernel command the
// compiler emits carries two input addresses, a one-operand kernel its source
// twice, except the fused residual LayerNorm, which has three.
std::optional<std::size_t> input_count(std::string_view op) {
  if (op == "add_layer_norm_affine_f16") return 3;
  if (op.starts_with("gemm_") || op.starts_with("attention_qk_init_") || op.starts_with("attention_pv_init_") ||
      op.starts_with("attention_merge_") || op == "add_f16" || op == "add_bias_f16_c16" ||
      op == "layer_norm_affine_f16" || op == "expand_f8_f143_to_f16" || op == "copy_u64" ||
      op.starts_with("reblock_") || op.starts_with("quantize_") || op == "relayout_f16_c16_to_a16" ||
      op == "gelu_f16_c16_to_a16" || op.starts_with("attention_pack_") || op.starts_with("attention_softmax_") ||
      op.starts_with("attention_f32_to_f16") || op == "attention_unpack_head_f16") {
    return 2;
  }
  return std::nullopt;
}

// The parameter words: behind the kernel's name, or behind the name of the
// codelet its first body word points at.
std::uint32_t parameter_base(const NativeKernelCall& call) {
  const std::uint32_t first = call.memory.word(call.tile.physical, call.body);
  const std::uint32_t marker = call.memory.word(call.tile.physical, first);
  if ((marker >> 24) != 0xFE) return call.body;
  const std::uint32_t length = marker & 0xFFFFFFu;
  static constexpr std::string_view kCodelet = "__runCodelet_";
  if (length < kCodelet.size() || length > 0xFFFF) return call.body;
  std::string name(kCodelet.size(), '\0');
  call.memory.read(call.tile.physical, first + 4, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size()));
  return name == kCodelet ? first + 4 + (length + 3) / 4 * 4 : call.body;
}

KernelDefines parameter_defines(std::string_view op, const std::array<std::uint32_t, 7>& p) {
  KernelDefines d;
  auto set = [&](const char* name, std::uint32_t value) { d.insert_or_assign(name, std::to_string(value)); };
  // The attention products are entries of the GEMM object, with its words.
  if (op.starts_with("gemm_") || op.starts_with("attention_qk_init_") || op.starts_with("attention_pv_init_")) {
    // rows, inner block dimension, output columns, element format, accumulate
    set("GEMM_SMALL_ROWS", p[0]);
    set("GEMM_LARGE_ROWS", p[0]);
    set("GEMM_INNER_BLOCK_DIMENSION", p[1]);
    set("GEMM_OUTPUT_COLUMNS", p[2]);
  } else if (op.starts_with("attention_")) {
    set("ATTENTION_HEAD_DIMENSION", p[0]);
    set("ATTENTION_PADDED_HEAD_DIMENSION", p[1]);
    set("ATTENTION_KEY_BLOCK_COLUMNS", p[2]);
    set("ATTENTION_SMALL_QUERY_ROWS", p[3]);
    set("ATTENTION_LARGE_QUERY_ROWS", p[4]);
    set("ATTENTION_SMALL_KEY_ROWS", p[5]);
    set("ATTENTION_LARGE_KEY_ROWS", p[6]);
  }
  return d;
}

// The element format (0 FP16, 1 FP16 with 8-bit weights, 2 native 8-bit) and
// accumulate flag an entry of the GEMM object carries behind its name, as
// its name gives them; none for other kernels and the unmodelled formats.
struct GemmEntryWords {
  std::uint32_t element_format = 0;
  std::uint32_t accumulate = 0;
};

std::optional<GemmEntryWords> gemm_entry_words(std::string_view op) {
  // The attention products are FP16 entries that initialise their output.
  if (op.starts_with("attention_qk_init_") || op.starts_with("attention_pv_init_")) return GemmEntryWords{};
  if (!op.starts_with("gemm_")) return std::nullopt;
  std::string_view rest = op.substr(5);
  GemmEntryWords words;
  // "f16_" also begins "f16_f8w_": the longer prefix first.
  if (rest.starts_with("f16_f8w_")) {
    words.element_format = 1;
    rest.remove_prefix(8);
  } else if (rest.starts_with("f16_")) {
    rest.remove_prefix(4);
  } else if (rest.starts_with("f8_")) {
    words.element_format = 2;
    rest.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  if (rest.starts_with("accumulate_")) {
    words.accumulate = 1;
  } else if (!rest.starts_with("init_")) {
    return std::nullopt;
  }
  return words;
}

// The defines of one kernel's parameter words, made once per thread: a layer
// runs some hundred thousand kernels with a few dozen distinct parameter sets.
struct DefinesKey {
  std::string_view operation;
  std::array<std::uint32_t, 7> parameters;
};

struct StoredDefinesKey {
  std::string operation;
  std::array<std::uint32_t, 7> parameters;
};

struct DefinesKeyHash {
  using is_transparent = void;
  std::size_t operator()(const DefinesKey& key) const noexcept {
    std::size_t hash = std::hash<std::string_view>()(key.operation);
    for (const std::uint32_t word : key.parameters) hash = hash * 1000003u ^ word;
    return hash;
  }
  std::size_t operator()(const StoredDefinesKey& key) const noexcept {
    return (*this)(DefinesKey{key.operation, key.parameters});
  }
};

struct DefinesKeyEqual {
  using is_transparent = void;
  static DefinesKey view(const DefinesKey& key) { return key; }
  static DefinesKey view(const StoredDefinesKey& key) { return DefinesKey{key.operation, key.parameters}; }
  bool operator()(const auto& a, const auto& b) const noexcept {
    const DefinesKey x = view(a);
    const DefinesKey y = view(b);
    return x.operation == y.operation && x.parameters == y.parameters;
  }
};

const KernelDefines& cached_defines(std::string_view op, const std::array<std::uint32_t, 7>& parameters) {
  thread_local std::unordered_map<StoredDefinesKey, KernelDefines, DefinesKeyHash, DefinesKeyEqual> cache;
  const DefinesKey key{op, parameters};
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  return cache.emplace(StoredDefinesKey{std::string(op), parameters}, parameter_defines(op, parameters)).first->second;
}

}  // namespace

SimResult<void> run_native_kernel(const NativeKernelCall& call, KernelMemory& memory) {
  const auto inputs = input_count(call.operation);
  if (!inputs) return std::unexpected(vrk_base::Error(fmt::format("no host model named vrk_stack_{}", call.operation)));
  const MachineTile& t = call.tile;
  const std::span<const std::uint32_t> registers(t.m);
  const std::span<const std::uint32_t> input_addresses = registers.subspan(3, *inputs);
  const std::span<const std::uint32_t> arguments = registers.subspan(3 + *inputs, 7 - *inputs);
  const std::uint32_t base = parameter_base(call);
  std::array<std::uint32_t, 7> parameters{};
  for (std::uint32_t i = 0; i < parameters.size(); ++i) parameters[i] = call.memory.word(t.physical, base + 4 * i);
  // The device's GEMM entry runs as its words say, whatever its name: words
  // that disagree with the name are a kernel the schedule did not ask for.
  if (const auto entry = gemm_entry_words(call.operation);
      entry && (parameters[3] != entry->element_format || parameters[4] != entry->accumulate)) {
    return std::unexpected(vrk_base::Error(
        fmt::format("{}: element format word {} and accumulate word {} disagree with the name ({}, {})", call.operation,
                    parameters[3], parameters[4], entry->element_format, entry->accumulate)));
  }
  const KernelDefines& defines = cached_defines(call.operation, parameters);
  const KernelCall kernel{call.operation, defines, t.m[2], input_addresses, arguments};
  return run_kernel(kernel, memory);
}

}  // namespace vrk_sim
