#include "vrk_base/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
      "Every environment variable `ulmar`, `ulmar-sim`, `ulmar-sim-mutant`, the runtime and the benchmarks\n"
      "read, written from the settings table (`components/vrk-base/src/settings.cpp`); a test fails when\n"
      "the two differ.\n"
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

// ---- the names the code spells and forms ----

bool name_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool all_name_characters(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), name_character);
}

bool system_name_start(std::string_view text) { return text.starts_with("VRK_") || text.starts_with("BRISEL_"); }

// "_ACTIVATION_SCALE": what a name continues with after a prefix.
bool name_suffix(std::string_view text) {
  return text.size() > 1 && text[0] == '_' && text[1] >= 'A' && text[1] <= 'Z';
}

bool identifier_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// What the check needs of one source file: its string literals outside
// comments, and for each call of a getenv the literal it is called with, or
// nothing when its argument is not a literal.
struct SourceScan {
  std::vector<std::string> literals;
  std::vector<std::optional<std::string>> getenv_arguments;
};

SourceScan scan_source(std::string_view s) {
  SourceScan scan;
  // How far a getenv call has been read: its name, then its parenthesis.
  enum class Call { None, Name, Open } call = Call::None;
  const auto argument = [&](std::optional<std::string> literal) {
    if (call == Call::Open) scan.getenv_arguments.push_back(std::move(literal));
    call = Call::None;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (s.substr(i, 2) == "//") {
      i = std::min(s.find('\n', i), s.size());
    } else if (s.substr(i, 2) == "/*") {
      i = std::min(s.find("*/", i + 2), s.size() - 2) + 2;
    } else if (c == '"' && i > 0 && s[i - 1] == 'R') {
      const std::size_t open = std::min(s.find('(', i), s.size());
      const std::string close = ")" + std::string(s.substr(i + 1, open - i - 1)) + "\"";
      const std::size_t end = std::min(s.find(close, open), s.size());
      scan.literals.emplace_back(s.substr(std::min(open + 1, end), end - std::min(open + 1, end)));
      argument(scan.literals.back());
      i = end + close.size();
    } else if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      if (c == '"') scan.literals.emplace_back(s.substr(i + 1, j - i - 1));
      argument(c == '"' ? std::optional(scan.literals.back()) : std::nullopt);
      i = j + 1;
    } else if (identifier_character(c)) {
      // A number keeps its digit separators (1'000).
      const bool number = std::isdigit(static_cast<unsigned char>(c)) != 0;
      std::size_t j = i;
      while (j < s.size() && (identifier_character(s[j]) || (number && s[j] == '\''))) ++j;
      const std::string_view word = s.substr(i, j - i);
      argument(std::nullopt);
      call = word.ends_with("getenv") ? Call::Name : Call::None;
      i = j;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else {
      if (c == '(' && call == Call::Name)
        call = Call::Open;
      else
        argument(std::nullopt);
      ++i;
    }
  }
  return scan;
}

// A literal that builds names with fmt: name characters around placeholders,
// either after one of the system's prefixes ("VRK_SIGLIP_{}_PRECISION") or
// appended to a leading placeholder ("{}_ACTIVATION_SCALE"). Its fixed
// texts, one more than its placeholders.
std::optional<std::vector<std::string>> name_template(std::string_view text) {
  if (text.find('{') == std::string_view::npos) return std::nullopt;
  std::vector<std::string> fixed(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      i = text.find('}', i);
      if (i == std::string_view::npos) return std::nullopt;
      fixed.emplace_back();
    } else if (name_character(text[i])) {
      fixed.back() += text[i];
    } else {
      return std::nullopt;
    }
  }
  const bool appended = fixed[0].empty() && name_suffix(fixed[1]);
  if (!system_name_start(fixed[0]) && !appended) return std::nullopt;
  return fixed;
}

// The pieces of names in one file's literals.
struct NamePieces {
  std::set<std::string> names;     // "VRK_..." or "BRISEL_..." in full, or a prefix
  std::set<std::string> suffixes;  // "_ACTIVATION_SCALE": joined to a prefix
  std::set<std::string> parts;     // "QKV": what fills a placeholder after a prefix
  std::vector<std::vector<std::string>> templates;
};

NamePieces name_pieces(std::span<const std::string> literals) {
  NamePieces pieces;
  for (const std::string& text : literals) {
    if (auto fixed = name_template(text))
      pieces.templates.push_back(std::move(*fixed));
    else if (!all_name_characters(text))
      continue;
    else if (system_name_start(text))
      pieces.names.insert(text);
    else if (name_suffix(text))
      pieces.suffixes.insert(text);
    else if (text[0] >= 'A' && text[0] <= 'Z')
      pieces.parts.insert(text);
  }
  return pieces;
}

std::set<std::string> prefixes_of(const std::set<std::string>& names) {
  std::set<std::string> prefixes;
  for (const std::string& name : names)
    if (settings::find(name) == nullptr) prefixes.insert(name);
  return prefixes;
}

// The names a file spells or forms. `named` holds its literal names and the
// names its templates form after a prefix of the system's ("VRK_{}"): each
// in full or a prefix. `joined` holds each prefix joined to each suffix and
// each template that appends to a leading placeholder filled with each
// prefix: those are read as they are. A leading placeholder takes a prefix,
// any other a part. A file that joins but spells no prefix joins the
// prefixes of every file (`all_prefixes`): a prefix may be spelled where the
// name is not formed. A template left with nothing to fill a placeholder
// goes to `unlisted`.
struct FormedNames {
  std::set<std::string> named;
  std::set<std::string> joined;
  std::vector<std::string> unlisted;
};

// The names `fixed` forms with each placeholder filled: a leading one by a
// prefix, any other by a part.
std::vector<std::string> filled_template(const std::vector<std::string>& fixed, const std::set<std::string>& prefixes,
                                         const std::set<std::string>& parts) {
  std::vector<std::string> names = {fixed[0]};
  for (std::size_t slot = 1; slot < fixed.size(); ++slot) {
    std::vector<std::string> longer;
    for (const std::string& head : names)
      for (const std::string& filler : slot == 1 && fixed[0].empty() ? prefixes : parts)
        longer.push_back(head + filler + fixed[slot]);
    names = std::move(longer);
  }
  return names;
}

FormedNames formed_names(const NamePieces& file, const std::set<std::string>& all_prefixes) {
  FormedNames formed;
  formed.named = file.names;
  // Names after a prefix of the system's first: they may be prefixes in turn.
  for (const std::vector<std::string>& fixed : file.templates) {
    if (fixed[0].empty()) continue;
    if (file.parts.empty()) formed.unlisted.push_back(fmt::format("{}", fmt::join(fixed, "{}")));
    for (std::string& name : filled_template(fixed, {}, file.parts)) formed.named.insert(std::move(name));
  }
  std::set<std::string> prefixes = prefixes_of(formed.named);
  if (prefixes.empty()) prefixes = all_prefixes;
  for (const std::vector<std::string>& fixed : file.templates) {
    if (!fixed[0].empty()) continue;
    if (fixed.size() > 2 && file.parts.empty()) formed.unlisted.push_back(fmt::format("{}", fmt::join(fixed, "{}")));
    for (std::string& name : filled_template(fixed, prefixes, file.parts)) formed.joined.insert(std::move(name));
  }
  for (const std::string& prefix : prefixes)
    for (const std::string& suffix : file.suffixes) formed.joined.insert(prefix + suffix);
  return formed;
}

// The sources of the executables that CMake builds from tests/ directories
// (measuring tools and probes): what they read is the system's too.
std::vector<std::filesystem::path> test_executable_sources(const std::filesystem::path& area) {
  std::vector<std::filesystem::path> sources;
  for (const auto& file : std::filesystem::recursive_directory_iterator(area)) {
    if (file.path().filename() != "CMakeLists.txt") continue;
    const std::string text = read_text(file.path());
    for (std::size_t at = text.find("add_executable("); at != std::string::npos;
         at = text.find("add_executable(", at + 1)) {
      std::istringstream arguments(text.substr(at, text.find(')', at) - at));
      for (std::string word; arguments >> word;)
        if (word.starts_with("tests/") && word.ends_with(".cpp")) sources.push_back(file.path().parent_path() / word);
    }
  }
  return sources;
}

bool test_source(const std::filesystem::path& path) {
  const std::string text = path.string();
  return text.find("/tests/") != std::string::npos || text.find("/testing/") != std::string::npos ||
         text.find("/vrk-testing/") != std::string::npos;
}

// Every source of the system's own programs: product code, benchmarks and
// the executables built from tests/. Unit tests and their support set
// variables of their own and spell the system's in fixtures.
std::vector<std::filesystem::path> scanned_sources() {
  std::vector<std::filesystem::path> sources;
  for (const char* area : {"components", "platform"}) {
    for (const auto& file : std::filesystem::recursive_directory_iterator(kRoot / area)) {
      const std::filesystem::path& path = file.path();
      if (file.is_regular_file() && (path.extension() == ".cpp" || path.extension() == ".hpp") && !test_source(path))
        sources.push_back(path);
    }
    for (const std::filesystem::path& path : test_executable_sources(kRoot / area)) sources.push_back(path);
  }
  return sources;
}

// Every name the code spells in a string literal or forms from literals is
// in the table, or is a prefix of names the table holds in full; and nothing
// but the table's reader reads one of the system's variables.
TEST(Settings, EveryNameTheCodeReadsIsInTheTable) {
  std::map<std::filesystem::path, NamePieces> files;
  std::set<std::string> all_prefixes;
  std::size_t test_executables = 0;
  for (const std::filesystem::path& path : scanned_sources()) {
    const std::filesystem::path relative = path.lexically_relative(kRoot);
    test_executables += test_source(path) ? 1 : 0;
    const SourceScan scan = scan_source(read_text(path));
    if (relative != "components/vrk-base/src/settings.cpp") {
      for (const std::optional<std::string>& argument : scan.getenv_arguments) {
        if (!argument)
          ADD_FAILURE() << relative << " calls getenv with a name it does not spell; read through the settings table";
        else if (system_name_start(*argument))
          ADD_FAILURE() << relative << " reads " << *argument << " around the settings table";
      }
    }
    NamePieces& pieces = files[relative] = name_pieces(scan.literals);
    all_prefixes.merge(prefixes_of(pieces.names));
  }
  EXPECT_GT(files.size(), 100u);
  EXPECT_GT(test_executables, 0u) << "no executable built from a tests/ directory was found";
  std::set<std::string> missing;
  for (const auto& [relative, pieces] : files) {
    const FormedNames formed = formed_names(pieces, all_prefixes);
    for (const std::string& name : formed.named) {
      if (settings::find(name) != nullptr) continue;
      bool prefix = false;
      for (const settings::Setting& s : settings::table())
        prefix = prefix || (s.name.starts_with(name) && s.name.size() > name.size() && s.name[name.size()] == '_');
      if (!prefix) missing.insert(name + " (" + relative.string() + ")");
    }
    for (const std::string& name : formed.joined)
      if (settings::find(name) == nullptr) missing.insert(name + " (" + relative.string() + ", formed)");
    for (const std::string& text : formed.unlisted)
      ADD_FAILURE() << relative << " builds names from \"" << text << "\" with no spelled part to fill it";
  }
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

// The table documents the system's names; a reader may be handed any name
// and reads it by its own rules.
TEST(Settings, ReadsANameOutsideTheTable) {
  ASSERT_EQ(settings::find("VRK_NOT_A_SETTING"), nullptr);
  ::setenv("VRK_NOT_A_SETTING", "value", 1);
  EXPECT_EQ(settings::raw_value("VRK_NOT_A_SETTING"), std::optional<std::string_view>("value"));
  ::unsetenv("VRK_NOT_A_SETTING");
  EXPECT_EQ(settings::raw_value("VRK_NOT_A_SETTING"), std::nullopt);
}

TEST(SettingsDeathTest, AnEntryOutsideTheTableIsABrokenInvariant) {
  EXPECT_EXIT((void)settings::entry("VRK_NOT_A_SETTING"), ::testing::ExitedWithCode(101),
              "VRK_NOT_A_SETTING is not in the settings table");
}

}  // namespace
