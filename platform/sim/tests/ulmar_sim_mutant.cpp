// ulmar-sim with one word of the package it built changed before the card
// runs it: a measuring tool for the full-size check (how far the outputs of
// a miscompiled package move), not part of the product.
//
//   VRK_MUTANT=CLASS [VRK_MUTANT_INSTANCE=N] ulmar-sim-mutant
//
// with the environment of an ulmar-sim run. CLASS names a kind of word the
// compiler emits (see kClasses): an operand a kernel call sets directly, or,
// prefixed with "record_", the word of a template record it is loaded from in
// a templated layer. The N-th instance (from 0, in physical tile
// order, then address order) is changed. The changed site goes to standard
// error as "mutant CLASS: tile T word 0xA 0xOLD := 0xNEW". The executable's
// call into the device run is wrapped at link time (--wrap), so the road is
// the product's own.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulmar/main.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/planning_heap.hpp"
#include "vrk_base/settings.hpp"
#include "vrk_package/application.hpp"
#include "vrk_runtime/run/device_run.hpp"
#include "vrk_sim/device_words.hpp"
#include "vrk_sim/simulator.hpp"
#include "vrk_sim/testing/package_words.hpp"

namespace {

using vrk_package::Application;

using vrk_sim_test::Mutation;
using vrk_sim_test::TileWords;

bool calls_kernel(std::string_view name, const char* kernel) {
  return name.starts_with("vrk_stack_") && name.find(kernel) != std::string_view::npos;
}

// The `setzi reg` that sets an operand register in the few words before a
// kernel call (`call $m10`) whose native name contains `kernel`, changed.
struct OperandClass {
  const char* name;
  const char* kernel;
  std::uint8_t reg;  // $m2 the output, $m3.. the inputs, then the arguments
  std::int32_t delta;
  // Only where the set value's low byte is not 0: a block scale of 0 is an
  // all-zero (padding) block, which no scale changes.
  bool nonzero_low_byte = false;
};

constexpr OperandClass kClasses[] = {
    {"qk_init_output", "attention_qk_init", 2, 32},
    {"unpack_head_output", "attention_unpack_head_f16", 2, 32},
    {"softmax_input", "attention_softmax", 3, 32},
    {"bias_add_input", "add_bias", 3, 32},
    {"bias_add_bias", "add_bias", 4, 32},
    // expand_f8_f143_to_f16: inputs $m3 and $m4, elements $m5, block scale $m6.
    {"expand_block_scale", "expand_f8_f143_to_f16", 6, 1, true},
};

void sites_in(const TileWords& w, const OperandClass& c, std::vector<Mutation>& out) {
  for (const std::uint32_t call : w.calls(10, [&](std::string_view name) { return calls_kernel(name, c.kernel); })) {
    const std::optional<std::uint32_t> setzi = w.setzi_before(call, c.reg);
    if (!setzi || (c.nonzero_low_byte && (w.decoded(*setzi).value & 0xFF) == 0)) continue;
    out.push_back({w.tile(), *setzi, w.word(*setzi) + static_cast<std::uint32_t>(c.delta)});
  }
}

// The same operand of a kernel call in a template body, which loads it from
// the calling layer's record: `ld32 $m1, [$m11 + $m15 + part]`, then
// `ld32 reg, [$m1 + $m15 + slot]` (the parts' addresses:
// TileWords::record_parts). The record word is changed.
void record_sites_in(const TileWords& w, const OperandClass& c, std::vector<Mutation>& out) {
  using vrk_sim::WordKind;
  const std::optional<std::array<std::uint32_t, 2>> parts = w.record_parts();
  if (!parts) return;
  for (const std::uint32_t call : w.calls(10, [&](std::string_view name) { return calls_kernel(name, c.kernel); })) {
    std::optional<std::uint32_t> slot;
    for (std::uint32_t back = 1; back <= 16 && call >= w.begin() + 4 * back; ++back) {
      const vrk_sim::DecodedWord l = w.decoded(call - 4 * back);
      if (l.kind == WordKind::Call) break;  // the loads of another call
      if (!slot && l.kind == WordKind::Ld32 && l.reg == c.reg && l.base == 1) slot = l.value;
      if (slot && l.kind == WordKind::Ld32 && l.reg == 1 && l.base == 11 && l.value <= 1) {
        const std::uint32_t at = (*parts)[l.value] + 4 * *slot;
        if (!w.holds(at) || (c.nonzero_low_byte && (w.word(at) & 0xFF) == 0)) break;
        out.push_back({w.tile(), at, w.word(at) + static_cast<std::uint32_t>(c.delta)});
        break;
      }
    }
  }
}

Application with_mutant(const Application& app) {
  // An unset setting reads as the null data() of an empty view.
  const char* wanted = vrk_base::settings::raw_value("VRK_MUTANT").value_or(std::string_view()).data();
  VRK_ASSERT_MSG(wanted != nullptr, "VRK_MUTANT names no mutant class");
  // "record_" before a class name: the operand as a template record holds it.
  std::string_view name(wanted);
  const bool record = name.starts_with("record_");
  if (record) name.remove_prefix(7);
  const OperandClass* chosen = nullptr;
  for (const OperandClass& c : kClasses)
    if (std::string_view(c.name) == name) chosen = &c;
  VRK_ASSERT_MSG(chosen != nullptr, "VRK_MUTANT names no known mutant class");
  const char* instance_text = vrk_base::settings::raw_value("VRK_MUTANT_INSTANCE").value_or(std::string_view()).data();
  const std::size_t instance = instance_text ? std::strtoul(instance_text, nullptr, 10) : 0;
  std::vector<Mutation> sites;
  for (const auto& tile : app.tiles) {
    const TileWords words(app, static_cast<std::uint16_t>(tile.physical_tile));
    if (record)
      record_sites_in(words, *chosen, sites);
    else
      sites_in(words, *chosen, sites);
    if (sites.size() > instance) break;
  }
  if (sites.size() <= instance) {
    std::fprintf(stderr, "mutant %s: no instance %zu (%zu found)\n", wanted, instance, sites.size());
    std::exit(3);
  }
  const Mutation& site = sites[instance];
  std::fprintf(stderr, "mutant %s: tile %u word 0x%x 0x%08x := 0x%08x\n", wanted, site.tile, site.address,
               TileWords(app, site.tile).word(site.address), site.word);
  return vrk_sim_test::mutated(app, site);
}

}  // namespace

// The road's call into the device run, with the package mutated first.
using RunResult = vrk_runtime::Result<std::vector<std::uint8_t>>;
extern "C" RunResult
_ZN11vrk_runtime21run_host_with_optionsERKN11vrk_package11ApplicationESt4spanIKhLm18446744073709551615EES6_St17basic_string_viewIcSt11char_traitsIcEES6_NS_14HostRunOptionsE(  // NOLINT
    const Application&, std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::string_view,
    std::span<const std::uint8_t>, vrk_runtime::HostRunOptions);
extern "C" RunResult
__real__ZN11vrk_runtime21run_host_with_optionsERKN11vrk_package11ApplicationESt4spanIKhLm18446744073709551615EES6_St17basic_string_viewIcSt11char_traitsIcEES6_NS_14HostRunOptionsE(  // NOLINT
    const Application& app, std::span<const std::uint8_t> bootloader, std::span<const std::uint8_t> configuration,
    std::string_view device, std::span<const std::uint8_t> input, vrk_runtime::HostRunOptions options);
extern "C" RunResult
__wrap__ZN11vrk_runtime21run_host_with_optionsERKN11vrk_package11ApplicationESt4spanIKhLm18446744073709551615EES6_St17basic_string_viewIcSt11char_traitsIcEES6_NS_14HostRunOptionsE(  // NOLINT
    const Application& app, std::span<const std::uint8_t> bootloader, std::span<const std::uint8_t> configuration,
    std::string_view device, std::span<const std::uint8_t> input, vrk_runtime::HostRunOptions options) {
  const Application changed = with_mutant(app);
  return __real__ZN11vrk_runtime21run_host_with_optionsERKN11vrk_package11ApplicationESt4spanIKhLm18446744073709551615EES6_St17basic_string_viewIcSt11char_traitsIcEES6_NS_14HostRunOptionsE(
      changed, bootloader, configuration, device, input, options);
}

namespace {

void put_u32(std::FILE* file, std::uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  std::fwrite(bytes, 1, sizeof bytes, file);
}

}  // namespace

int main(int argc, char** argv) {
  ulmar::refuse_arguments(argc);
  vrk_base::run_with_planning_heap(argv);
  vrk_sim::SimConfig config{.execute_tiles = true};
  if (const char* path = vrk_base::settings::raw_value("VRK_SIM_HOST_WRITES").value_or(std::string_view()).data();
      path != nullptr && *path != '\0') {
    std::FILE* file = std::fopen(path, "wb");
    VRK_ASSERT_MSG(file != nullptr, "VRK_SIM_HOST_WRITES names a file that cannot be written");
    config.machine.host_writes = [file](std::uint16_t tile, std::uint32_t host_offset,
                                        std::span<const std::uint8_t> bytes) {
      put_u32(file, tile);
      put_u32(file, host_offset);
      put_u32(file, static_cast<std::uint32_t>(bytes.size()));
      std::fwrite(bytes.data(), 1, bytes.size(), file);
    };
  }
  vrk_sim::Simulator simulator(std::move(config));
  simulator.set_trace_registers(false);
  const auto installed = simulator.install();
  ulmar::main();
  return 0;
}
