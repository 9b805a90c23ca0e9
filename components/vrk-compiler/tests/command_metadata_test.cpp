/*
 * Tests CommandMetadata, a name-to-text container: every way of building it must match a std::map
 * built from the same list in order and contents, then lookup, a fatal at for a missing name,
 * assignment and insertion, equality, copy, move and clear are exercised. The last test covers
 * borrowed views, which share an owner's entries until written, cleared or reassigned, after which
 * they hold their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vrk_compiler/command_metadata.hpp"

namespace vrk_compiler {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies the entries in iteration order, so comparisons check order and not only contents.
Entries entries_of(const CommandMetadata& metadata) { return Entries(metadata.begin(), metadata.end()); }

// Every way of building metadata must give what a std::map built from the
// same list gives: name order, the first of two equal names kept.
TEST(CommandMetadata, BuildsAsAMapFromTheSameList) {
  struct Row {
    const char* name;
    CommandMetadata built;
    std::map<std::string, std::string> expected;
  };
  const std::string long_label(300, 'x');
  // std::map keeps the first of two equal keys in an initializer list, so the expected maps hold
  // label first and a 17; built metadata must match them.
  const Row rows[] = {
      {"empty", {}, {}},
      {"in name order", {{"batch", "0"}, {"head", "12"}, {"label", "softmax"}},
       {{"batch", "0"}, {"head", "12"}, {"label", "softmax"}}},
      {"out of order", {{"row_start", "16"}, {"label", "add"}, {"column_start", "64"}},
       {{"row_start", "16"}, {"label", "add"}, {"column_start", "64"}}},
      {"name given twice keeps the first", {{"label", "first"}, {"b", "1"}, {"label", "second"}},
       {{"label", "first"}, {"b", "1"}, {"label", "second"}}},
      {"prefix names and empty texts", {{"ab", ""}, {"a", "x"}, {"", "empty name"}},
       {{"ab", ""}, {"a", "x"}, {"", "empty name"}}},
      {"long value", {{"label", long_label}, {"a", "1"}}, {{"label", long_label}, {"a", "1"}}},
      {"more entries than fit on the stack",
       {{"q", "1"}, {"p", "2"}, {"o", "3"}, {"n", "4"}, {"m", "5"}, {"l", "6"}, {"k", "7"}, {"j", "8"}, {"i", "9"},
        {"h", "10"}, {"g", "11"}, {"f", "12"}, {"e", "13"}, {"d", "14"}, {"c", "15"}, {"b", "16"}, {"a", "17"},
        {"a", "18"}},
       {{"q", "1"}, {"p", "2"}, {"o", "3"}, {"n", "4"}, {"m", "5"}, {"l", "6"}, {"k", "7"}, {"j", "8"}, {"i", "9"},
        {"h", "10"}, {"g", "11"}, {"f", "12"}, {"e", "13"}, {"d", "14"}, {"c", "15"}, {"b", "16"}, {"a", "17"},
        {"a", "18"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(entries_of(row.built), Entries(row.expected.begin(), row.expected.end()));
    EXPECT_EQ(row.built.size(), row.expected.size());
    EXPECT_EQ(row.built.empty(), row.expected.empty());
    EXPECT_EQ(row.built, row.expected);
    // Building from the map itself must give the same metadata.
    EXPECT_EQ(row.built, CommandMetadata(row.expected));
  }
}

TEST(CommandMetadata, FindsAtAndCountsByName) {
  const CommandMetadata m{{"label", "GEMM"}, {"row_start", "0"}, {"column_start", "64"}};
  EXPECT_EQ(m.at("label"), "GEMM");
  EXPECT_EQ(m.at("column_start"), "64");
  ASSERT_NE(m.find("row_start"), m.end());
  EXPECT_EQ(m.find("row_start")->first, "row_start");
  EXPECT_EQ(m.find("row_start")->second, "0");
  // Prefixes and extensions of present names, and the empty name, must all be missing.
  for (const char* absent : {"", "lab", "labels", "a", "z"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(m.find(absent), m.end());
    EXPECT_EQ(m.count(absent), 0u);
    EXPECT_FALSE(m.contains(absent));
  }
  EXPECT_EQ(m.count("label"), 1u);
}

TEST(CommandMetadataDeathTest, AtOfAnAbsentNameEndsTheProcess) {
  const CommandMetadata m{{"label", "GEMM"}};
  // at on a missing name ends the process with exit code 101 and a message containing "no metadata
  // entry"; EXPECT_EXIT runs it in a child process.
  EXPECT_EXIT(static_cast<void>(m.at("wave")), testing::ExitedWithCode(101), "no metadata entry");
}

TEST(CommandMetadata, AssignsAndInsertsInNameOrder) {
  CommandMetadata m{{"label", "blocked GeLU"}, {"row_start", "12"}};
  m["label"] = "fused residual add and LayerNorm";  // longer value in the middle
  m["row_start"] = "4";                             // shorter value at the end
  m["f143_scale"] = "-3";                           // new, in front
  m["zz"] = "last";                                 // new, at the end
  m["m"] = "";                                      // new, in between
  const std::map<std::string, std::string> expected{{"f143_scale", "-3"},
                                                    {"label", "fused residual add and LayerNorm"},
                                                    {"m", ""},
                                                    {"row_start", "4"},
                                                    {"zz", "last"}};
  // Whatever the order of writes, iteration follows name order, as in the expected std::map.
  EXPECT_EQ(m, expected);
  EXPECT_EQ(m.size(), 5u);

  // A value that views the metadata's own text.
  m.insert_or_assign("copy", m.at("label"));
  EXPECT_EQ(m.at("copy"), "fused residual add and LayerNorm");
  m.insert_or_assign("label", m.at("zz"));
  EXPECT_EQ(m.at("label"), "last");
}

TEST(CommandMetadata, EqualityComparesEntriesNotHistory) {
  CommandMetadata built_up;
  built_up["b"] = "2";
  built_up["a"] = "1";
  const CommandMetadata listed{{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(built_up, listed);
  // A different value, a missing entry and a different name all compare unequal, also against
  // std::map.
  EXPECT_NE(built_up, (CommandMetadata{{"a", "1"}, {"b", "3"}}));
  EXPECT_NE(built_up, (CommandMetadata{{"a", "1"}}));
  EXPECT_NE(listed, (std::map<std::string, std::string>{{"a", "1"}, {"c", "2"}}));
  EXPECT_NE(listed, (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(CommandMetadata, CopyMoveAndClear) {
  CommandMetadata original{{"label", "reblock GEMM output rows"}, {"row_start", "0"}};
  const CommandMetadata copy = original;
  EXPECT_EQ(copy, original);

  // Moving leaves the source empty with begin equal to end, and move assignment does the same.
  CommandMetadata moved = std::move(original);
  EXPECT_EQ(moved, copy);
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): a moved-from metadata is empty
  EXPECT_EQ(original.begin(), original.end());

  CommandMetadata assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned, copy);
  EXPECT_EQ(moved.size(), 0u);  // NOLINT(bugprone-use-after-move)

  // A cleared metadata still takes new entries.
  assigned.clear();
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(assigned, CommandMetadata{});
  assigned["label"] = "again";
  EXPECT_EQ(assigned.at("label"), "again");
}

// A view shares its owner's block: copies of it share it too, and neither
// they nor a change to one of them may free or alter the owner's entries (the
// sanitizer build sees a second free or a read of a freed block).
TEST(CommandMetadata, BorrowedViewsTheOwnersEntries) {
  auto owner = std::make_unique<CommandMetadata>(
      CommandMetadata{{"head", "3"}, {"label", "FlashAttention PV AMP"}, {"query_rows", "9"}});
  const Entries entries = entries_of(*owner);
  std::vector<CommandMetadata> views;
  // A view, a copy of a view and a view of a view are all borrowed and read the owner's entries;
  // the owner itself is not borrowed.
  views.push_back(CommandMetadata::borrowed(*owner));
  EXPECT_TRUE(views[0].is_borrowed());
  EXPECT_FALSE(owner->is_borrowed());
  views.push_back(views[0]);
  views.push_back(CommandMetadata::borrowed(views[1]));
  for (const CommandMetadata& view : views) {
    EXPECT_TRUE(view.is_borrowed());
    EXPECT_EQ(view, *owner);
    EXPECT_EQ(view.at("label"), "FlashAttention PV AMP");
  }

  // Moving the owner hands the same block on.
  const CommandMetadata moved_owner = std::move(*owner);
  // Destroys the moved-from owner; the views still read the block now held by moved_owner.
  owner.reset();
  CommandMetadata changed = views[1];
  // Writing through a copy of a view makes it own its entries, so the owner's label stays
  // unchanged.
  changed["label"] = "changed";
  EXPECT_FALSE(changed.is_borrowed());
  EXPECT_EQ(changed.at("label"), "changed");
  CommandMetadata cleared = views[2];
  // Clearing and reassigning a view also detach it.
  cleared.clear();
  EXPECT_TRUE(cleared.empty());
  EXPECT_FALSE(cleared.is_borrowed());
  CommandMetadata reassigned = views[0];
  reassigned = CommandMetadata{{"label", "own"}};
  EXPECT_FALSE(reassigned.is_borrowed());
  // Destroying the views must leave moved_owner's entries intact, checked against the copy taken
  // at the start.
  views.clear();
  EXPECT_EQ(entries_of(moved_owner), entries);

  // Nothing to share in an empty metadata.
  const CommandMetadata empty;
  EXPECT_FALSE(CommandMetadata::borrowed(empty).is_borrowed());
  EXPECT_TRUE(CommandMetadata::borrowed(empty).empty());
}

}  // namespace
}  // namespace vrk_compiler
