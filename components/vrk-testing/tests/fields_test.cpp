/*
 * Checks field counting on an empty record, plain scalars and a mix of class-typed fields, then
 * visits and edits fields through the references handed out.
 */
#include "vrk_testing/fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Empty {};
struct Scalars {
  std::uint32_t a = 0;
  std::uint64_t b = 7;
};
struct Mixed {
  std::string name;
  std::array<std::uint8_t, 32> digest{};  // an array must count as one field
  std::vector<Scalars> items;
  Scalars nested;
  bool flag = false;

  // Neither the defaulted comparison nor the member function adds to the count of five.
  bool operator==(const Mixed&) const = default;
  int method() const { return 1; }
};

static_assert(vrk_testing::field_count<Empty>() == 0);
static_assert(vrk_testing::field_count<Scalars>() == 2);
static_assert(vrk_testing::field_count<Mixed>() == 5);

TEST(Fields, VisitsEveryFieldInOrder) {
  Mixed m{"n", {}, {Scalars{1, 2}}, Scalars{3, 4}, true};
  std::vector<std::size_t> indices;
  vrk_testing::for_each_field(m, [&](std::size_t i, auto& field) {
    indices.push_back(i);
    // Each field arrives as a reference, so these edits land in m itself, as the checks below
    // confirm.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) field += "!";
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, bool>) field = false;
  });
  EXPECT_EQ(indices, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(m.name, "n!");
  EXPECT_FALSE(m.flag);
  // field_refs also works on its own: Scalars{3, 4} gives a tuple of two references to 3 and 4.
  const auto& [a, b] = vrk_testing::field_refs(m.nested);
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(b, 4u);
}

}  // namespace
