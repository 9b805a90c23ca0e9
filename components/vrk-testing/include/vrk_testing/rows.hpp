#pragma once

// Table tests: every failure inside a row's checks names the row.
//
//   const Row rows[] = {{"empty list", ...}, {"one past the end", ...}};
//   for_each_row(rows, [](const Row& row) {
//     EXPECT_THAT(parse(row.text), ErrorIs(row.message));
//   });
//
// A row is any value with a `name` that streams (a C string, a std::string).
// An ASSERT_* inside the check ends that row only; the next row still runs.

#include <gtest/gtest.h>

#include <utility>

namespace vrk_testing {

template <class Rows, class Check>
void for_each_row(const Rows& rows, Check&& check) {
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "row \"" << row.name << "\"");
    std::forward<Check>(check)(row);
  }
}

}  // namespace vrk_testing
