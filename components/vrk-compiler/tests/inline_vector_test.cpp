/*
 * Tests InlineVector<uint32_t, 3>, which keeps up to three values inline, by applying the same
 * edits to a std::vector and comparing the results. The checks cover copies, moves, assignments
 * and self-assignment on both sides of the inline capacity. They also cover clear returning to the
 * inline capacity, ordering and equality against both vector kinds, and at() ending the process on
 * a bad index.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/inline_vector.hpp"

namespace vrk_compiler {
namespace {

using testing::ElementsAre;
using Small = InlineVector<std::uint32_t, 3>;

// Copying into a std::vector makes the comparison go through iterators, not InlineVector's own
// operator==, and makes a mismatch print readably.
std::vector<std::uint32_t> values_of(const Small& v) { return std::vector<std::uint32_t>(v.begin(), v.end()); }

// The same edits on an inline vector and on std::vector, across the point
// where the values leave the vector for the heap.
TEST(InlineVector, EditsAsStdVectorDoesOnBothSidesOfTheInlineCapacity) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> start;
  };
  // The starts cover empty, partly filled, exactly at the inline capacity of 3, and already on the
  // heap. The inserts below then carry the first three past the capacity.
  const Row rows[] = {{"empty", {}}, {"one", {7}}, {"full inline", {1, 2, 3}}, {"on the heap", {1, 2, 3, 4, 5}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Small v = row.start;
    std::vector<std::uint32_t> expected = row.start;
    EXPECT_EQ(v, expected);
    EXPECT_EQ(v.size(), expected.size());
    EXPECT_EQ(v.empty(), expected.empty());

    v.push_back(10);
    expected.push_back(10);
    v.insert(v.begin(), 11);
    expected.insert(expected.begin(), 11);
    // The argument is a reference into v itself, so insert must take the value before shifting or
    // regrowing the storage moves it.
    v.insert(v.begin() + 1, v.back());  // an element of the vector itself
    expected.insert(expected.begin() + 1, expected.back());
    EXPECT_EQ(values_of(v), expected);
    EXPECT_GE(v.capacity(), v.size());

    v.erase(v.begin() + 1);
    expected.erase(expected.begin() + 1);
    v.resize(v.size() + 2, 9);
    expected.resize(expected.size() + 2, 9);
    EXPECT_EQ(values_of(v), expected);
    // Every row ends with only the 11 that was inserted at the front.
    v.resize(1);
    expected.resize(1);
    EXPECT_EQ(values_of(v), expected);
    EXPECT_EQ(v.front(), 11u);
    EXPECT_EQ(v.back(), 11u);
    EXPECT_EQ(v.at(0), 11u);
  }
}

TEST(InlineVector, CopiesMovesAndClears) {
  for (const std::vector<std::uint32_t>& values :
       {std::vector<std::uint32_t>{1, 2}, std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}}) {
    SCOPED_TRACE(values.size());
    Small original = values;
    const Small copy = original;
    EXPECT_EQ(copy, values);

    Small moved = std::move(original);
    EXPECT_EQ(moved, values);
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): a moved-from vector is empty

    // Seven values put the target on the heap before copy and move assignment overwrite it.
    Small assigned{9, 9, 9, 9, 9, 9, 9};
    assigned = moved;
    EXPECT_EQ(assigned, values);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, values);
    const Small& alias = assigned;
    assigned = alias;  // self-assignment keeps the values
    EXPECT_EQ(assigned, values);

    assigned.clear();
    EXPECT_TRUE(assigned.empty());
    EXPECT_EQ(assigned.capacity(), 3u);  // a heap buffer is given back
    assigned = {4, 5};
    EXPECT_THAT(assigned, ElementsAre(4u, 5u));
  }
}

TEST(InlineVector, ComparesWithItselfAndStdVector) {
  const Small a{1, 2, 3, 4};
  EXPECT_EQ(a, (Small{1, 2, 3, 4}));
  EXPECT_NE(a, (Small{1, 2, 3}));
  EXPECT_NE(a, (Small{1, 2, 3, 5}));
  EXPECT_EQ(a, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_NE(a, (std::vector<std::uint32_t>{1, 2}));
  // Ordering is lexicographic. {1,2} < {1,3} by the second element, and {1,2} < {1,2,0} because it
  // is a proper prefix.
  EXPECT_LT((Small{1, 2}), (Small{1, 3}));
  EXPECT_LT((Small{1, 2}), (Small{1, 2, 0}));
}

// Two ids start inline, and the second emplace_back builds a TensorId from an integer past the
// capacity of 3. The loop then edits every element in place through non-const references.
TEST(InlineVector, HoldsValuesWithDefaultMemberInitialisers) {
  InlineVector<TensorId, 3> ids{TensorId(4), TensorId(5)};
  ids.emplace_back(6);
  ids.emplace_back(7);
  EXPECT_THAT(ids, ElementsAre(TensorId(4), TensorId(5), TensorId(6), TensorId(7)));
  for (TensorId& id : ids) id = TensorId(id.value + 1);
  EXPECT_EQ(ids, (std::vector<TensorId>{TensorId(5), TensorId(6), TensorId(7), TensorId(8)}));
}

TEST(InlineVectorDeathTest, AtOutOfRangeEndsTheProcess) {
  const Small v{1};
  // at() fails by exiting with code 101 and this message, so only a death test can observe it.
  EXPECT_EXIT(static_cast<void>(v.at(1)), testing::ExitedWithCode(101), "InlineVector index out of range");
}

}  // namespace
}  // namespace vrk_compiler
