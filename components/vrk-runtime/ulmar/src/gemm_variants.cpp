// GEMM kernel names and objects: the row-role names of the schedule's GEMM
// commands become names that carry their block shape, and the distinct shapes
// of those names become one "gemm_f16_64_amp" build each.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "device_object_list.hpp"
#include "ulmar/device_objects.hpp"
#include "ulmar/fatal.hpp"
#include "vrk_base/parse.hpp"
#include "vrk_base/try.hpp"

namespace ulmar {
namespace {

struct Family {
  std::string_view prefix;  // of the operation's base name
  std::string_view family;
  std::string_view extra_flag;
};

// Tested in this order: "gemm_f16_" also begins "gemm_f16_f8w_".
constexpr std::array<Family, 3> kFamilies{{
    {"gemm_f16_f8w_", "gemm_f16_f8w", "-DGEMM_INTERLEAVED_WEIGHTS=1"},
    {"gemm_f16_", "gemm_f16", ""},
    {"gemm_f8_", "gemm_f8", "-DGEMM_NATIVE_FP8=1"},
}};

const Family* family_of(std::string_view base) {
  for (const Family& family : kFamilies)
    if (base.starts_with(family.prefix)) return &family;
  return nullptr;
}

// The base of a row-role name ("gemm_f16_init_small_rows" -> "gemm_f16_init").
std::optional<std::string_view> row_role_base(std::string_view operation) {
  for (std::string_view ending : {std::string_view("_small_rows"), std::string_view("_large_rows")})
    if (operation.ends_with(ending)) return operation.substr(0, operation.size() - ending.size());
  return std::nullopt;
}

// The shape entry a specialised name needs; a shorter shape fails with
// `missing`.
std::expected<std::size_t, vrk_base::Error> shape_entry(const vrk_compiler::SpecializationKey& key, std::size_t index,
                                                        std::string_view missing) {
  if (index >= key.shape.size()) return vrk_base::failure(std::string(missing));
  return key.shape[index];
}

// The row-role GEMM key `key` renamed after its block shape: unchanged when
// it is no row-role GEMM.
std::expected<vrk_compiler::SpecializationHandle, vrk_base::Error> shape_named(
    vrk_compiler::SpecializationHandle from) {
  const vrk_compiler::SpecializationKey& key = from;
  const auto base = row_role_base(key.operation.view());
  if (!base || !base->starts_with("gemm_")) return from;
  VRK_ASSIGN_OR_RETURN(const std::size_t rows, shape_entry(key, 0, "GEMM row specialization requires its block shape"));
  VRK_ASSIGN_OR_RETURN(const std::size_t inner,
                       shape_entry(key, 1, "GEMM specialization requires its inner block shape"));
  VRK_ASSIGN_OR_RETURN(const std::size_t output,
                       shape_entry(key, 2, "GEMM specialization requires its output block shape"));
  vrk_compiler::SpecializationKey specialized = key;
  specialized.operation =
      vrk_compiler::KeyText::interned(fmt::format("{}_rows_{}_inner_{}_output_{}", *base, rows, inner, output));
  return vrk_compiler::SpecializationHandle(specialized);
}

// Cuts `text` at the last `marker` into (before, after).
std::optional<std::pair<std::string_view, std::string_view>> split_last(std::string_view text,
                                                                        std::string_view marker) {
  const auto at = text.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + marker.size())};
}

}  // namespace

std::expected<void, vrk_base::Error> try_specialize_gemm_row_operations(Schedule& schedule, PhaseRange phases) {
  VRK_TRY(check_or_error(phases.end <= schedule.phases.size(), "phases.end <= schedule.phases.len()"));
  VRK_TRY(check_or_error(phases.start <= phases.end, "phases.start <= phases.end"));
  // A layer has hundreds of thousands of GEMM commands but a handful of
  // distinct GEMM keys: each distinct key is looked at once, a GEMM's
  // renamed, and its commands take the result. Other keys (tens of
  // thousands) stay.
  using vrk_compiler::SpecializationHandle;
  vrk_compiler::KeyChangeCache renamed;
  // A key that cannot be renamed keeps its name; the walk stops at the
  // first command that has one, so the failure is the first in command order.
  std::optional<vrk_base::Error> failure;
  const auto rename = [&failure](SpecializationHandle from) -> SpecializationHandle {
    auto named = shape_named(from);
    if (named) return *named;
    failure = std::move(named).error();
    return from;
  };
  for (std::size_t index = phases.start; index < phases.end; ++index) {
    vrk_compiler::ComputePhase* phase = schedule.phases[index].compute();
    if (phase == nullptr) continue;
    for (vrk_compiler::KernelCommand& command : phase->commands) {
      command.specialization = renamed(command.specialization, rename);
      if (failure) return std::unexpected(std::move(*failure));
    }
  }
  return {};
}

void specialize_gemm_row_operations(Schedule& schedule, PhaseRange phases) {
  value_or_exit(try_specialize_gemm_row_operations(schedule, phases));
}

std::expected<std::vector<GemmVariantKey>, vrk_base::Error> gemm_variant_keys(const Schedule& schedule) {
  return detail::gemm_variant_keys_of(detail::distinct_operations(schedule));
}

std::expected<std::vector<GemmVariantKey>, vrk_base::Error> detail::gemm_variant_keys_of(
    std::span<const std::string_view> operations) {
  // In first-call order, so that the first bad name of the schedule is the
  // one reported.
  std::set<GemmVariantKey> keys;
  for (const std::string_view operation : operations) {
    const auto output = split_last(operation, "_output_");
    if (!output) continue;
    const auto inner = split_last(output->first, "_inner_");
    if (!inner) continue;
    const auto rows = split_last(inner->first, "_rows_");
    if (!rows) continue;
    const Family* family = family_of(rows->first);
    if (family == nullptr) continue;

    auto number = [&](std::string_view text, std::string_view what) -> std::expected<std::uint16_t, vrk_base::Error> {
      auto parsed = vrk_base::parse_integer<std::uint16_t>(text);
      if (!parsed)
        return std::unexpected(vrk_base::Error(fmt::format("invalid GEMM {} operation {}", what, operation)));
      return *parsed;
    };
    GemmVariantKey key{std::string(family->family), 0, 0, 0};
    VRK_ASSIGN_OR_RETURN(key.rows, number(rows->second, "row"));
    VRK_ASSIGN_OR_RETURN(key.inner, number(inner->second, "inner"));
    VRK_ASSIGN_OR_RETURN(key.output, number(output->second, "output"));
    keys.insert(std::move(key));
  }
  return std::vector<GemmVariantKey>(keys.begin(), keys.end());
}

ObjectBuild gemm_variant_build(const GemmVariantKey& key) {
  const std::string shape = fmt::format("rows_{}_inner_{}_output_{}", key.rows, key.inner, key.output);
  ObjectBuild build{"gemm_f16_64_amp.S",
                    fmt::format("{}-rows-{}-inner-{}-output-{}", key.family, key.rows, key.inner, key.output),
                    {
                        fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", key.inner),
                        fmt::format("-DGEMM_OUTPUT_COLUMNS={}", key.output),
                        fmt::format("-DGEMM_SMALL_ROWS={}", key.rows),
                        "-DGEMM_SINGLE_ROWS=1",
                        fmt::format("-DGEMM_INIT_SMALL_SYMBOL=vrk_stack_{}_init_{}", key.family, shape),
                        fmt::format("-DGEMM_ACCUMULATE_SMALL_SYMBOL=vrk_stack_{}_accumulate_{}", key.family, shape),
                    }};
  for (const Family& family : kFamilies)
    if (family.family == key.family && !family.extra_flag.empty()) build.flags.emplace_back(family.extra_flag);
  return build;
}

}  // namespace ulmar
