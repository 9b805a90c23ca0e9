#include "ulmar/env.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "ulmar/fatal.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/parse.hpp"
#include "vrk_base/settings.hpp"
#include "vrk_base/utf8.hpp"

namespace ulmar {
namespace {

// Through the settings table: a name it does not hold is never read.
const char* raw_value(std::string_view name) {
  const auto value = vrk_base::settings::raw_value(name);
  return value ? value->data() : nullptr;
}

template <class T>
std::expected<T, std::string_view> parse(std::string_view text) {
  if constexpr (std::is_same_v<T, float>)
    return vrk_base::parse_f32(text);
  else
    return vrk_base::parse_integer<T>(text);
}

}  // namespace

bool env_switch(std::string_view name) { return raw_value(name) != nullptr; }

std::optional<std::filesystem::path> env_path(std::string_view name) {
  const char* value = raw_value(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::string> env_text(std::string_view name) {
  const char* value = raw_value(name);
  if (value == nullptr || !vrk_base::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string required_env(std::string_view name) {
  auto value = env_text(name);
  if (!value) fail(vrk_base::Error(fmt::format("{} must be set", name)));
  return std::move(*value);
}

template <class T>
std::optional<T> env_number(std::string_view name) {
  const auto text = env_text(name);
  if (!text) return std::nullopt;
  auto value = parse<T>(*text);
  if (!value)
    fail(vrk_base::Error(fmt::format("invalid {} value {}: {}", name, vrk_base::debug_str(*text), value.error())));
  return *value;
}

template std::optional<std::uint16_t> env_number<std::uint16_t>(std::string_view);
template std::optional<std::uint32_t> env_number<std::uint32_t>(std::string_view);
template std::optional<std::uint64_t> env_number<std::uint64_t>(std::string_view);
template std::optional<float> env_number<float>(std::string_view);

std::uint32_t env_u32(std::string_view name, std::uint32_t default_value) {
  return env_number<std::uint32_t>(name).value_or(default_value);
}

std::uint64_t env_u64(std::string_view name, std::uint64_t default_value) {
  return env_number<std::uint64_t>(name).value_or(default_value);
}

std::size_t env_usize(std::string_view name, std::size_t default_value) {
  static_assert(std::is_same_v<std::size_t, std::uint64_t>, "the machine word is 64 bits wide");
  return env_number<std::uint64_t>(name).value_or(default_value);
}

float env_f32(std::string_view name, float default_value) { return env_number<float>(name).value_or(default_value); }

}  // namespace ulmar
