#pragma once

// Every environment variable of the system's own (`VRK_*`, `BRISEL_*`), each
// named in full, in one table: its type, default, accepted values, meaning
// and who reads it. The reference page (docs/settings.md) is written from the
// table, and a test fails when the code spells or forms one of the system's
// names that the table does not hold, or reads one around `raw_value`.
//
// The table documents; it does not gate: `raw_value` reads whatever name a
// reader is given, so a reader keeps its own rules for names that are not the
// system's. The table holds what a setting is, never its value: each reader
// reads the variable when its step needs it. System variables (TMPDIR, HOME,
// XDG_CACHE_HOME, GLIBC_TUNABLES, NO_COLOR) are not ours and are read where
// they are used.

#include <optional>
#include <span>
#include <string_view>

namespace vrk_base::settings {

struct Setting {
  std::string_view name;
  // "switch" (set whenever present, empty or not), "path" (the raw bytes),
  // "text" (valid UTF-8, else unset), or a number type ("u16", "u32", "u64",
  // "f32", "i8").
  std::string_view type;
  std::string_view default_value;
  std::string_view accepted;
  std::string_view meaning;
  std::string_view read_by;
};

// In the order of the reference page.
std::span<const Setting> table() noexcept;

// The entry of `name`, or null when the table does not hold it.
const Setting* find(std::string_view name) noexcept;

// The entry of `name`; a name missing from the table is a broken invariant.
const Setting& entry(std::string_view name);

// The raw value of the setting in the process environment, or nothing when
// the variable is absent.
std::optional<std::string_view> raw_value(const Setting& setting) noexcept;

// The raw value of the variable `name`, in the table or not, or nothing when
// the variable is absent.
std::optional<std::string_view> raw_value(std::string_view name);

}  // namespace vrk_base::settings
