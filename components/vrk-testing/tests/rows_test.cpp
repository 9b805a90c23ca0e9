/*
 * Checks that for_each_row visits rows in order, and that a fatal failure in one row carries that
 * row's name while later rows still run.
 */
#include "vrk_testing/rows.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Row {
  std::string name;
  int value;
};

TEST(ForEachRow, VisitsEveryRowInOrder) {
  const std::vector<Row> rows{{"one", 1}, {"two", 2}, {"three", 3}};
  std::vector<int> seen;
  vrk_testing::for_each_row(rows, [&](const Row& row) { seen.push_back(row.value); });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

// Rows whose checks ran to their end; a failing ASSERT stops its own row.
int finished_rows = 0;

void check_rows() {
  // The count is global because EXPECT_FATAL_FAILURE cannot use the test's local variables, so it
  // is reset on each call.
  finished_rows = 0;
  const Row rows[] = {{"first", 1}, {"the failing row", 2}, {"last", 3}};
  vrk_testing::for_each_row(rows, [](const Row& row) {
    // ASSERT_NE returns from the lambda only, so the row holding 2 stops while the rows holding 1
    // and 3 both finish, giving two.
    ASSERT_NE(row.value, 2);
    ++finished_rows;
  });
}

TEST(ForEachRow, AFailureNamesItsRowAndTheNextRowsStillRun) {
  EXPECT_FATAL_FAILURE(check_rows(), "row \"the failing row\"");
  EXPECT_EQ(finished_rows, 2);
}

}  // namespace
