// Shared template words take their slots in order of first use, whatever
// the layout of the map that finds them again.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vrk_runtime/static_codegen/templates.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime::static_codegen {
namespace {

using SharedOrderWord = StaticTemplateRecordWord;

TEST(TemplateSharedOrderTest, SlotsFollowFirstUseAcrossShuffledInsertions) {
  // Values above setzi's reach and symbols, equal in every instance.
  std::vector<SharedOrderWord> words;
  for (std::uint32_t i = 0; i < 1500; ++i) words.push_back(SharedOrderWord::value(0x100000u + 7919u * i));
  for (std::uint32_t i = 0; i < 500; ++i) words.push_back(SharedOrderWord::symbol("vrk_stack_k" + std::to_string(i)));
  std::mt19937 random(13);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::ranges::shuffle(words, random);
    TemplateRecords records(3);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::uint32_t* number = words[i].as_value();
      const auto value = number ? records.values(std::vector<std::uint32_t>(3, *number))
                                : records.words(std::vector<SharedOrderWord>(3, words[i]));
      ASSERT_TRUE(value.has_value()) << codegen_testing::error_text(value);
      EXPECT_EQ(*value, (TemplateValue{TemplateValue::Shared{static_cast<std::uint16_t>(i)}}));
    }
    // Found again, in another order, at the same slots.
    std::vector<std::size_t> order(words.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::shuffle(order, random);
    for (const std::size_t i : order)
      ASSERT_EQ(records.shared(words[i]).value(), (TemplateValue{TemplateValue::Shared{static_cast<std::uint16_t>(i)}}));
    EXPECT_EQ(records.shared_words(), words);
    EXPECT_TRUE(records.rows()[0].empty());
  }
}

}  // namespace
}  // namespace vrk_runtime::static_codegen
