/*
 * Reads named settings through vrk_base::settings and turns them into switches, paths, UTF-8 text
 * and numbers. Each has a try_ form that returns an error and a plain form that exits through
 * value_or_exit. An unset name reads as null in raw_value. Text that is not valid UTF-8 counts as
 * unset for text and numbers, but not for switches or paths. An unset number yields the caller's
 * default, while unparseable text yields an error quoting the setting's name and value.
 */
#include "ulmar/env.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "ulmar/fatal.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/parse.hpp"
#include "vrk_base/settings.hpp"
#include "vrk_base/try.hpp"
#include "vrk_base/utf8.hpp"

namespace ulmar {
namespace {

// Any name, the system's own or not: the settings table documents the
// system's names and its test checks that every name the code forms is there.
const char* raw_value(std::string_view name) {
  const auto value = vrk_base::settings::raw_value(name);
  return value ? value->data() : nullptr;
}

template <class T>
std::expected<T, std::string_view> parse(std::string_view text) {
  // Chosen at compile time: float goes to parse_f32, every other instantiated type to the integer
  // parser.
  if constexpr (std::is_same_v<T, float>)
    return vrk_base::parse_f32(text);
  else
    return vrk_base::parse_integer<T>(text);
}

}  // namespace

// Any set value turns the switch on, whatever its text.
bool env_switch(std::string_view name) { return raw_value(name) != nullptr; }

std::optional<std::filesystem::path> env_path(std::string_view name) {
  const char* value = raw_value(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::string> env_text(std::string_view name) {
  const char* value = raw_value(name);
  // Invalid UTF-8 reads as unset here, so try_required_env reports it as "must be set".
  if (value == nullptr || !vrk_base::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::expected<std::string, vrk_base::Error> try_required_env(std::string_view name) {
  auto value = env_text(name);
  if (!value) return vrk_base::failure(fmt::format("{} must be set", name));
  return std::move(*value);
}

std::string required_env(std::string_view name) { return value_or_exit(try_required_env(name)); }

template <class T>
std::expected<std::optional<T>, vrk_base::Error> try_env_number(std::string_view name) {
  const auto text = env_text(name);
  // An unset or non-UTF-8 setting is not an error: it gives an empty optional.
  if (!text) return std::nullopt;
  auto value = parse<T>(*text);
  if (!value)
    return vrk_base::failure(fmt::format("invalid {} value {}: {}", name, vrk_base::debug_str(*text), value.error()));
  return *value;
}

template <class T>
std::optional<T> env_number(std::string_view name) {
  return value_or_exit(try_env_number<T>(name));
}

// Both number readers are defined in this file only for the four types instantiated below.
#define ULMAR_ENV_NUMBER(T)                                                                      \
  template std::expected<std::optional<T>, vrk_base::Error> try_env_number<T>(std::string_view); \
  template std::optional<T> env_number<T>(std::string_view);
ULMAR_ENV_NUMBER(std::uint16_t)
ULMAR_ENV_NUMBER(std::uint32_t)
ULMAR_ENV_NUMBER(std::uint64_t)
ULMAR_ENV_NUMBER(float)
#undef ULMAR_ENV_NUMBER

namespace {

template <class T>
std::expected<T, vrk_base::Error> env_number_or(std::string_view name, T default_value) {
  VRK_ASSIGN_OR_RETURN(const std::optional<T> value, try_env_number<T>(name));
  // The default applies only when the setting is unset; set but invalid text still returns the
  // parse error.
  return value.value_or(default_value);
}

}  // namespace

std::expected<std::uint32_t, vrk_base::Error> try_env_u32(std::string_view name, std::uint32_t default_value) {
  return env_number_or(name, default_value);
}

std::expected<std::uint64_t, vrk_base::Error> try_env_u64(std::string_view name, std::uint64_t default_value) {
  return env_number_or(name, default_value);
}

std::expected<std::size_t, vrk_base::Error> try_env_usize(std::string_view name, std::size_t default_value) {
  // Reuses the u64 parser for size_t. The assertion stops the build where the two types differ.
  static_assert(std::is_same_v<std::size_t, std::uint64_t>, "the machine word is 64 bits wide");
  return env_number_or<std::uint64_t>(name, default_value);
}

std::expected<float, vrk_base::Error> try_env_f32(std::string_view name, float default_value) {
  return env_number_or(name, default_value);
}

std::uint32_t env_u32(std::string_view name, std::uint32_t default_value) {
  return value_or_exit(try_env_u32(name, default_value));
}

std::uint64_t env_u64(std::string_view name, std::uint64_t default_value) {
  return value_or_exit(try_env_u64(name, default_value));
}

std::size_t env_usize(std::string_view name, std::size_t default_value) {
  return value_or_exit(try_env_usize(name, default_value));
}

float env_f32(std::string_view name, float default_value) { return value_or_exit(try_env_f32(name, default_value)); }

}  // namespace ulmar
