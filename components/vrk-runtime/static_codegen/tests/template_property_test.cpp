// Random templates: stored patches turn each record into the next, and the
// generated program's length depends on no address.

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <random>
#include <thread>

#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/patch_storage.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime::static_codegen {
namespace {

using namespace codegen_testing;
using vrk_compiler::LoweredTileProgram;

// Packs `field` three bits up over a fixed high pattern with the low bit set; for example, field
// 0x1000 gives 0x78008001.
constexpr std::uint32_t send_word(std::uint32_t field) { return 0x78000000u | (field << 3) | 1u; }

// One layer shape: per phase, exchange epochs (> 0) or compute commands with
// their input and argument counts; instances draw their values per layer.
struct LayerShape {
  struct Phase {
    std::size_t epochs = 0;
    std::vector<std::pair<std::size_t, std::size_t>> commands;  // (inputs, arguments)
  };
  std::vector<Phase> phases;
};

// Draws 2 to 7 phases. Each phase is either an exchange phase of 1 to 3 epochs, or a compute phase
// of 0 to 2 commands. A compute phase with no commands becomes an idle step in every instance.
LayerShape random_shape(std::mt19937& random) {
  LayerShape shape;
  const std::size_t count = 2 + random() % 6;
  for (std::size_t k = 0; k < count; ++k) {
    LayerShape::Phase phase;
    if (random() % 2 == 0) {
      phase.epochs = 1 + random() % 3;
    } else {
      for (std::size_t c = random() % 3; c > 0; --c) {
        const std::size_t inputs = 1 + random() % 4;
        // Arguments are drawn below 8 - inputs, so inputs plus arguments never exceeds 7.
        phase.commands.emplace_back(inputs, random() % (8 - inputs));
      }
    }
    shape.phases.push_back(std::move(phase));
  }
  return shape;
}

// A value of instance `layer`: fixed, moving by a step per layer, or random;
// large or small.
std::uint32_t value(std::mt19937& random, std::uint32_t kind, std::uint32_t layer) {
  // The `kind` passed in is a fresh random draw per word, so the same command slot can take a
  // different case in each instance.
  switch (kind % 4) {
    case 0:
      return 0x60000 + 0x100 * (kind % 7);
    case 1:
      return 0x60000 + 0x1000 * layer + kind % 64;
    case 2:
      // A random multiple of 4 from 0x60000 up to 0x7FFFC.
      return 0x60000 + 4 * static_cast<std::uint32_t>(random() % 0x8000);
    default:
      return 0x12345678u + 0x10000u * layer;  // beyond setzi: a record or shared word
  }
}

LoweredTileProgram random_template_program(std::mt19937& random, const LayerShape& shape, std::size_t layers) {
  LoweredTileProgram program;
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    for (std::size_t k = 0; k < shape.phases.size(); ++k) {
      // Phases are numbered across the whole program; for example, with 3 phases per layer, layer
      // 2's phase 1 is phase 7.
      const std::size_t phase = layer * shape.phases.size() + k;
      const LayerShape::Phase& form = shape.phases[k];
      for (std::size_t e = 0; e < form.epochs; ++e) {
        // About one epoch in four is idle, so instances of one shape still differ in their
        // exchange rows.
        if (random() % 4 == 0) {
          append(program, exchange(phase, kIdleRow, e));
          continue;
        }
        // A row is kSync, then up to two 0x40A0000x words, then a send in two thirds of the rows,
        // then kReturn.
        Words row{kSync};
        for (std::size_t w = random() % 3; w > 0; --w) row.push_back(0x40A00000u + static_cast<std::uint32_t>(random() % 3));
        if (random() % 3 != 0) row.push_back(send_word(0x1000 + static_cast<std::uint32_t>(random() % 0x100)));
        row.push_back(kReturn);
        append(program, exchange(phase, row, e));
      }
      // Exchange phases carry no compute commands.
      if (form.epochs > 0) continue;
      // Some instances lack the phase's last commands.
      const std::size_t present =
          random() % 5 == 0 ? random() % (form.commands.size() + 1) : form.commands.size();
      bool any = false;
      for (std::size_t c = 0; c < present; ++c) {
        const auto [inputs, arguments] = form.commands[c];
        Words in(inputs), args(arguments);
        // The mask keeps bits 2 to 19, so inputs are word-aligned and small; for example,
        // 0x12345678 becomes 0x45678.
        for (auto& w : in) w = value(random, static_cast<std::uint32_t>(random()), layer) & 0xFFFFC;
        for (auto& w : args) w = value(random, static_cast<std::uint32_t>(random()), layer);
        const char* kernel = random() % 4 == 0 ? "relu_f16" : "gelu_f16";
        append(program, compute(phase, kernel, 0x90000 + 0x1000 * layer, in, args));
        any = true;
      }
      // An instance with no commands still gets an idle step, so every phase index between
      // instances is present.
      if (!any) append(program, idle(phase));
    }
  }
  return program;
}

// A random tile program of `layers` instances of one shape, with the
// template region over them and its exchange count.
struct RandomTemplateTile {
  LoweredTileProgram program;
  std::vector<StaticTemplateRegion> regions{{"layers", {}}};
  std::size_t exchanges = 0;
};

RandomTemplateTile random_template_tile(std::mt19937& random, const LayerShape& shape, std::size_t layers) {
  RandomTemplateTile tile{.program = random_template_program(random, shape, layers)};
  for (std::size_t layer = 0; layer < layers; ++layer)
    tile.regions[0].phase_instances.push_back({layer * shape.phases.size(), (layer + 1) * shape.phases.size()});
  for (const auto& step : tile.program.steps) tile.exchanges += step.exchange() ? 1 : 0;
  return tile;
}

// Applies one stored patch part to the record part it covers.
void apply_storage(std::span<const std::uint32_t> storage, std::vector<std::uint32_t>& record,
                   std::size_t part_base) {
  // The header holds the first slot in its low 16 bits and the group count in its high 16. Then
  // come one 32-slot mask per group, one flag bit per change (set means a 16-bit delta), the
  // deltas packed two per word (low half first), and finally the whole words.
  const std::uint32_t first_slot = storage[0] & 0xFFFF;
  const std::uint32_t groups = storage[0] >> 16;
  std::size_t changes = 0;
  for (std::uint32_t g = 0; g < groups; ++g) changes += std::popcount(storage[1 + g]);
  const std::size_t flags_at = 1 + groups;
  std::size_t narrow = 0;
  for (std::size_t k = 0; k < changes; ++k) narrow += (storage[flags_at + k / 32] >> (k % 32)) & 1;
  const std::size_t deltas_at = flags_at + (changes + 31) / 32;
  const std::size_t words_at = deltas_at + (narrow + 1) / 2;
  // The storage must be exactly as long as its header and masks imply, with nothing missing or
  // left over.
  ASSERT_EQ(storage.size(), words_at + (changes - narrow));
  std::size_t k = 0, delta = 0, word = 0;
  for (std::uint32_t g = 0; g < groups; ++g) {
    for (std::uint32_t b = 0; b < 32; ++b) {
      if (((storage[1 + g] >> b) & 1) == 0) continue;
      // Group g, bit b addresses slot first_slot + 32g + b of the part; .at throws if that falls
      // outside the record.
      std::uint32_t& slot = record.at(part_base + first_slot + 32 * g + b);
      if ((storage[flags_at + k / 32] >> (k % 32)) & 1) {
        // The half is sign-extended before the add, which wraps mod 2^32; for example, 0xFFFF
        // subtracts 1.
        const auto half = static_cast<std::int16_t>(storage[deltas_at + delta / 2] >> (16 * (delta % 2)));
        slot += static_cast<std::uint32_t>(static_cast<std::int32_t>(half));
        ++delta;
      } else {
        slot = storage[words_at + word++];
      }
      ++k;
    }
  }
}

std::vector<std::uint32_t> resolved(const std::vector<StaticTemplateRecordWord>& record, const SymbolMap& symbols) {
  std::vector<std::uint32_t> out;
  // .value() throws if a symbol is absent from `symbols`.
  for (const auto& word : record) out.push_back(resolve_template_word(word, symbols).value());
  return out;
}

TEST(TemplatePropertyTest, StoredPatchesTurnEachRecordIntoTheNext) {
  std::mt19937 random(3);
  const SymbolMap kernels{{"vrk_stack_gelu_f16", 0x64000}, {"vrk_stack_relu_f16", 0x64800}};
  std::size_t patched_parts = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const LayerShape shape = random_shape(random);
    const std::size_t layers = 2 + random() % 5;
    const auto [program, regions, exchanges] = random_template_tile(random, shape, layers);
    const auto plans = build_tile_exchange_plans(program, regions, exchanges, {}, 2);
    ASSERT_TRUE(plans.has_value()) << error_text(plans);
    const StaticTemplatePlan& plan = plans->templates.at(0);
    // One patch per instance: patches 1 to layers-1 step forward, and the last one resets to
    // instance 0.
    ASSERT_EQ(plan.patches.size(), layers + 1);

    const std::size_t length = plan.records[0].size();
    const auto parts = template_patch_ranges(length, plan.record_split);
    for (std::size_t i = 1; i < plan.patches.size(); ++i) {
      std::vector<std::uint32_t> record = resolved(plan.records[i - 1], kernels);
      // For example, with 3 layers, patches 1 and 2 produce records 1 and 2, and patch 3 turns
      // record 2 back into record 0.
      const std::size_t target = i < layers ? i : 0;
      // Parts 0 and 1 index the primary record from 0; parts 2 and 3 index it from record_split.
      for (std::size_t q = 0; q < 4; ++q) {
        const std::size_t words = template_patch_storage_words_range(parts[q], plan.patches[i]);
        // A part is applied only when it has stored words, as the patch application on the tile
        // does.
        if (words == 0) continue;
        const auto storage = template_patch_storage(parts[q], plan.record_split, plan.patches[i], kernels);
        ASSERT_TRUE(storage.has_value()) << error_text(storage);
        ASSERT_EQ(storage->size(), words);
        apply_storage(*storage, record, q < 2 ? 0 : plan.record_split);
        ++patched_parts;
      }
      EXPECT_EQ(record, resolved(plan.records[target], kernels)) << "patch " << i;
    }

    // The program's length is the same with provisional and placed data.
    const SymbolMap first = first_generation_symbols(program);
    // The first emit sizes the program with first-generation symbols and unplaced template data.
    const auto sized = emit(program, first, plans->addresses, {}, plans->templates, {}, nullptr, 0, 2);
    ASSERT_TRUE(sized.has_value()) << error_text(sized);
    std::vector<StaticTemplatePlan> placed = plans->templates;
    // All placed addresses are word-aligned but random, so any address-dependent encoding choice
    // would change the length.
    placed[0].record_addresses.assign(layers, 0x9A000 + 4 * static_cast<std::uint32_t>(random() % 0x100));
    placed[0].record_secondary_addresses.assign(layers, 0x9B000 + 4 * static_cast<std::uint32_t>(random() % 0x100));
    placed[0].shared_address = 0x9C000 + 4 * static_cast<std::uint32_t>(random() % 0x100);
    for (auto& addresses : placed[0].patch_addresses)
      for (auto& address : addresses) address = 0xA0000 + 4 * static_cast<std::uint32_t>(random() % 0x4000);
    SymbolMap linked = first;
    for (auto& [name, address] : linked) address = 0x64000 + 4 * static_cast<std::uint32_t>(random() % 0x1000);
    const auto final_code = emit(program, linked, plans->addresses, {}, placed, {}, nullptr,
                                 0x6C000 + 4 * static_cast<std::uint32_t>(random() % 0x1000), 2);
    ASSERT_TRUE(final_code.has_value()) << error_text(final_code);
    EXPECT_EQ(sized->size(), final_code->size());
  }
  // This guards against rounds that rarely produce a nonempty part, which would leave the check
  // above vacuous.
  EXPECT_GT(patched_parts, 200u);
}

// Planning keeps work lists per thread from one tile to the next: a tile
// planned after others of more or fewer instances and other kernels gets
// the plans a thread that planned nothing before makes.
TEST(TemplatePropertyTest, PlansDoNotDependOnTheTilesPlannedBefore) {
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const LayerShape shape = random_shape(random);
    const std::size_t layers = 2 + random() % 5;
    const auto [program, regions, exchanges] = random_template_tile(random, shape, layers);

    // This runs on the test thread, after earlier rounds and earlier tests have already planned
    // other tiles.
    const auto after_others = build_tile_exchange_plans(program, regions, exchanges, {}, 2);
    ASSERT_TRUE(after_others.has_value()) << error_text(after_others);
    std::optional<Result<TileExchangePlans>> fresh;
    // A new thread starts with empty per-thread work lists; joining before use makes `fresh` safe
    // to read.
    std::thread([&] { fresh.emplace(build_tile_exchange_plans(program, regions, exchanges, {}, 2)); }).join();
    ASSERT_TRUE(fresh->has_value()) << error_text(*fresh);
    EXPECT_EQ(**fresh, *after_others);
  }
}

}  // namespace
}  // namespace vrk_runtime::static_codegen
