// The simulated tile's patch-storage decoder undoes what code generation
// stores: for random record pairs, applying every stored part of the patch
// to the first record gives the second.
#include <gtest/gtest.h>

#include <random>

#include "vrk_runtime/static_codegen/patch_storage.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"
#include "vrk_sim/device_words.hpp"

namespace {

namespace cg = vrk_runtime::static_codegen;
using vrk_runtime::StaticTemplateRecordWord;

// Draws a record word: a quarter of the time one of the four symbols a to d, a quarter any 32-bit
// value, and the other half (cases 2 and 3) a 4-byte-aligned value from 0x50000 to 0x50FFC.
StaticTemplateRecordWord random_word(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return StaticTemplateRecordWord::symbol(std::string("vrk_stack_kernel_") + static_cast<char>('a' + rng() % 4));
    case 1:
      return StaticTemplateRecordWord::value(static_cast<std::uint32_t>(rng()));
    default:
      return StaticTemplateRecordWord::value(0x50000u + static_cast<std::uint32_t>(rng() % 0x1000) * 4);
  }
}

// The next instance's word: unchanged, a small step either way (often across
// 0 or 2^32), a large jump, or another symbol.
StaticTemplateRecordWord next_word(const StaticTemplateRecordWord& previous, std::mt19937_64& rng) {
  // Null when the previous word is a symbol, so the small step below only applies to values.
  const std::uint32_t* value = previous.as_value();
  // Cases 0 and 1 keep the word, so two draws in five repeat it and leave stretches the patch need
  // not store.
  switch (rng() % 5) {
    case 0:
    case 1:
      return previous;
    case 2:
      if (value != nullptr) {
        // The step ranges from -32768 to 32767; the unsigned add wraps, so 0x10 minus 0x20 becomes
        // 0xFFFFFFF0.
        const auto step = static_cast<std::int32_t>(rng() % 65536) - 32768;
        return StaticTemplateRecordWord::value(*value + static_cast<std::uint32_t>(step));
      }
      return random_word(rng);
    default:
      return random_word(rng);
  }
}

TEST(SimPatchInversion, DecoderInvertsTheStoredPatchesOfRandomRecordPairs) {
  const cg::SymbolMap symbols{{"vrk_stack_kernel_a", 0x4D000},
                              {"vrk_stack_kernel_b", 0x4D100},
                              {"vrk_stack_kernel_c", 0x4E204},
                              {"vrk_stack_kernel_d", 0xE7FFC}};
  // Dereferencing the resolved word relies on the symbol map holding every name random_word can
  // produce.
  auto resolve = [&](const std::vector<StaticTemplateRecordWord>& record) {
    std::vector<std::uint32_t> words;
    for (const auto& word : record) words.push_back(*cg::resolve_template_word(word, symbols));
    return words;
  };
  std::mt19937_64 rng(20261212);
  for (int pair = 0; pair < 1000; ++pair) {
    SCOPED_TRACE(pair);
    // Every tenth pair draws up to 300 words, the others up to 70.
    const std::size_t length = 1 + rng() % (pair % 10 == 0 ? 300 : 70);
    // The split runs from 0 to length inclusive, so either side of the record may be empty.
    const auto split = static_cast<std::uint16_t>(rng() % (length + 1));
    std::vector<StaticTemplateRecordWord> previous;
    std::vector<StaticTemplateRecordWord> next;
    for (std::size_t i = 0; i < length; ++i) {
      previous.push_back(random_word(rng));
      next.push_back(next_word(previous.back(), rng));
    }
    const auto patch = cg::template_record_patch(previous, next);
    ASSERT_TRUE(patch);
    std::vector<std::uint32_t> record = resolve(previous);
    // Each part of the patch is stored and decoded on its own; a part that needs no storage words
    // is skipped.
    for (const vrk_runtime::IndexRange& part : cg::template_patch_ranges(length, split)) {
      const std::size_t words = cg::template_patch_storage_words_range(part, *patch);
      if (words == 0) continue;
      const auto storage = cg::template_patch_storage(part, split, *patch, symbols);
      ASSERT_TRUE(storage) << storage.error().message();
      ASSERT_EQ(storage->size(), words);
      std::size_t reads = 0;
      // The reader records the highest index read plus one, and reading past the stored words
      // fails instead of returning a word.
      const auto changes = vrk_sim::decode_patch_storage([&](std::size_t index) -> vrk_sim::SimResult<std::uint32_t> {
        reads = std::max(reads, index + 1);
        if (index >= storage->size()) return std::unexpected(vrk_base::Error("read past the storage"));
        return (*storage)[index];
      });
      ASSERT_TRUE(changes) << changes.error().message();
      EXPECT_EQ(reads, words);  // the decoder reads exactly the stored words
      // The runtime picks the record part the slots belong to.
      const bool secondary = part.start >= split;
      std::span<std::uint32_t> target =
          secondary ? std::span(record).subspan(split) : std::span(record).first(split);
      ASSERT_TRUE(vrk_sim::apply_patch_changes(*changes, target));
    }
    // Only after every part is applied must the whole resolved record match the resolved second
    // record.
    ASSERT_EQ(record, resolve(next));
  }
}

}  // namespace
