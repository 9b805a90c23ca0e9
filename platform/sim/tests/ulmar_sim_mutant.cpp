// ulmar-sim with one word of the package it built changed before the card
// runs it: a measuring tool for the full-size check (how far the outputs of
// a miscompiled package move), not part of the product.
//
//   VRK_MUTANT=CLASS [VRK_MUTANT_INSTANCE=N] ulmar-sim-mutant
//
// with the environment of an ulmar-sim run, whose settings it reads too.
// CLASS names a kind of word the compiler emits (see kClasses): an operand a
// kernel call sets directly, or, prefixed with "record_", the word of a
// template record it is loaded from in a templated layer. The N-th instance
// (from 0, in physical tile order, then address order) is changed. The
// changed site goes to standard error as "mutant CLASS: tile T word 0xA
// 0xOLD := 0xNEW"; a class with no N-th instance ends the run with status 3.
// Without VRK_MUTANT (or with it empty) the package runs as built, as on
// ulmar-sim. Everything else is ulmar-sim's own (vrk_sim/ulmar_on_card.hpp):
// a mutant run and a plain run differ only by the changed word.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulmar/env.hpp"
#include "ulmar/main.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/planning_heap.hpp"
#include "vrk_package/application.hpp"
#include "vrk_sim/device_words.hpp"
#include "vrk_sim/testing/package_words.hpp"
#include "vrk_sim/ulmar_on_card.hpp"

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

// The change VRK_MUTANT and VRK_MUTANT_INSTANCE ask for; no class: none.
struct Mutant {
  std::string name;  // as VRK_MUTANT gives it
  const OperandClass* operand = nullptr;
  bool record = false;  // the operand as a template record holds it
  std::size_t instance = 0;
};

// Read before any work, so that a misspelt class never costs a build.
Mutant mutant_from_environment() {
  Mutant mutant;
  const std::optional<std::string> wanted = ulmar::env_text("VRK_MUTANT");
  if (!wanted || wanted->empty()) return mutant;
  mutant.name = *wanted;
  std::string_view name(mutant.name);
  mutant.record = name.starts_with("record_");
  if (mutant.record) name.remove_prefix(7);
  std::string accepted;
  for (const OperandClass& c : kClasses) {
    if (std::string_view(c.name) == name) mutant.operand = &c;
    accepted += (accepted.empty() ? "" : ", ") + std::string(c.name);
  }
  if (mutant.operand == nullptr) {
    vrk_base::fatal(vrk_base::Error("VRK_MUTANT names no mutant class",
                                    {"VRK_MUTANT=" + vrk_base::debug_str(mutant.name) + ": accepts " + accepted +
                                     ", each also after \"record_\""}));
  }
  mutant.instance = ulmar::env_usize("VRK_MUTANT_INSTANCE", 0);
  return mutant;
}

std::optional<Application> with_mutant(const Mutant& mutant, const Application& app) {
  if (mutant.operand == nullptr) return std::nullopt;
  std::vector<Mutation> sites;
  for (const auto& tile : app.tiles) {
    const TileWords words(app, static_cast<std::uint16_t>(tile.physical_tile));
    if (mutant.record)
      record_sites_in(words, *mutant.operand, sites);
    else
      sites_in(words, *mutant.operand, sites);
    if (sites.size() > mutant.instance) break;
  }
  if (sites.size() <= mutant.instance) {
    std::fprintf(stderr, "mutant %s: no instance %zu (%zu found)\n", mutant.name.c_str(), mutant.instance,
                 sites.size());
    // Nothing of the device run has started: no recording is left behind.
    std::fflush(nullptr);
    std::_Exit(3);
  }
  const Mutation& site = sites[mutant.instance];
  std::fprintf(stderr, "mutant %s: tile %u word 0x%x 0x%08x := 0x%08x\n", mutant.name.c_str(), site.tile, site.address,
               TileWords(app, site.tile).word(site.address), site.word);
  return vrk_sim_test::mutated(app, site);
}

}  // namespace

int main(int argc, char** argv) {
  ulmar::refuse_arguments(argc);
  vrk_base::run_with_planning_heap(argv);
  const Mutant mutant = mutant_from_environment();
  vrk_sim::run_ulmar_on_card([&mutant](const Application& app) { return with_mutant(mutant, app); });
  return 0;
}
