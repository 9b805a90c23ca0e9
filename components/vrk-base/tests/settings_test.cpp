#include "vrk_base/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace settings = vrk_base::settings;

const std::filesystem::path kRoot = ULMAR_SOURCE_DIR;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The reference page as the table gives it.
std::string reference_page() {
  std::string page =
      "# Settings\n"
      "\n"
      "Every environment variable `ulmar`, `ulmar-sim`, the runtime and the benchmarks read, written from\n"
      "the settings table (`components/vrk-base/src/settings.cpp`); a test fails when the two differ.\n"
      "A switch is on whenever the variable exists, empty or not. A path is taken byte for byte. A text\n"
      "that is not valid UTF-8 counts as unset. A number that does not parse ends the run with\n"
      "\"invalid {name} value {value}: {reason}\". Each variable is read at the step that needs it.\n"
      "\n"
      "| Variable | Type | Default | Accepted | Meaning | Read by |\n"
      "|---|---|---|---|---|---|\n";
  for (const settings::Setting& s : settings::table()) {
    page += "| `" + std::string(s.name) + "` | " + std::string(s.type) + " | " + std::string(s.default_value) + " | " +
            std::string(s.accepted) + " | " + std::string(s.meaning) + " | " + std::string(s.read_by) + " |\n";
  }
  return page;
}

TEST(Settings, ReferencePageIsWrittenFromTheTable) {
  const std::filesystem::path page = kRoot / "docs/settings.md";
  const std::string expected = reference_page();
  if (read_text(page) != expected) {
    const std::filesystem::path fresh = std::filesystem::current_path() / "settings.md";
    std::ofstream(fresh, std::ios::binary) << expected;
    FAIL() << page << " differs from the settings table; the table's page is in " << fresh;
  }
}

// Every name the code spells in a string literal is in the table, or is a
// prefix the code joins into names the table holds in full.
TEST(Settings, EveryNameTheCodeReadsIsInTheTable) {
  std::set<std::string> missing;
  std::size_t files = 0;
  for (const char* area : {"components", "platform"}) {
    for (const auto& file : std::filesystem::recursive_directory_iterator(kRoot / area)) {
      const std::filesystem::path& path = file.path();
      if (!file.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp")) continue;
      // Tests set variables of their own and spell the system's in fixtures.
      const std::string text = path.string();
      if (text.find("/tests/") != std::string::npos || text.find("/testing/") != std::string::npos) continue;
      ++files;
      const std::string source = read_text(path);
      for (const std::string_view family : {"\"VRK_", "\"BRISEL_"}) {
        for (std::size_t at = source.find(family); at != std::string::npos; at = source.find(family, at + 1)) {
          std::size_t end = at + 1;
          while (end < source.size() && (std::isupper(static_cast<unsigned char>(source[end])) ||
                                         std::isdigit(static_cast<unsigned char>(source[end])) || source[end] == '_'))
            ++end;
          if (end == source.size() || source[end] != '"') continue;
          const std::string name = source.substr(at + 1, end - at - 1);
          // Only the table reads the environment for one of the system's names.
          if (path.filename() != "settings.cpp" && source.rfind("getenv(", at) != std::string::npos &&
              source.rfind("getenv(", at) + 7 == at) {
            ADD_FAILURE() << path << " reads " << name << " around the settings table";
          }
          if (settings::find(name) != nullptr) continue;
          bool prefix = false;
          for (const settings::Setting& s : settings::table())
            prefix = prefix || (s.name.starts_with(name) && s.name.size() > name.size() && s.name[name.size()] == '_');
          if (!prefix) missing.insert(name + " (" + path.lexically_relative(kRoot).string() + ")");
        }
      }
    }
  }
  EXPECT_GT(files, 100u);
  for (const std::string& name : missing) ADD_FAILURE() << "not in the settings table: " << name;
}

TEST(Settings, LooksUpEveryEntryAndNothingElse) {
  for (const settings::Setting& s : settings::table()) {
    ASSERT_EQ(settings::find(s.name), &s) << s.name;
    EXPECT_FALSE(s.type.empty() || s.default_value.empty() || s.accepted.empty() || s.meaning.empty() ||
                 s.read_by.empty())
        << s.name;
  }
  for (const char* name : {"", "VRK_", "VRK_SIGLIP_QKV", "VRK_SIGLIP_MODELS", "HOME", "vrk_siglip_model"})
    EXPECT_EQ(settings::find(name), nullptr) << name;
}

TEST(Settings, ReadsTheValueThroughTheEntry) {
  ::setenv("VRK_SIGLIP_MODEL", "", 1);
  EXPECT_EQ(settings::raw_value("VRK_SIGLIP_MODEL"), std::optional<std::string_view>(""));
  ::setenv("VRK_SIGLIP_MODEL", "some/dir", 1);
  EXPECT_EQ(settings::raw_value(settings::entry("VRK_SIGLIP_MODEL")), std::optional<std::string_view>("some/dir"));
  ::unsetenv("VRK_SIGLIP_MODEL");
  EXPECT_EQ(settings::raw_value("VRK_SIGLIP_MODEL"), std::nullopt);
}

TEST(SettingsDeathTest, ReadingANameOutsideTheTableIsABrokenInvariant) {
  EXPECT_EXIT((void)settings::raw_value("VRK_NOT_A_SETTING"), ::testing::ExitedWithCode(101),
              "VRK_NOT_A_SETTING is not in the settings table");
}

}  // namespace
