#pragma once

// The executable's settings readers. Every setting is an environment
// variable read at the moment the run needs it, in one of four kinds:
//   switch: on when the variable exists, whatever its value (empty or not
//           UTF-8 included);
//   path:   the raw bytes of the value;
//   text:   the value when it is valid UTF-8; a value that is not counts as
//           unset;
//   number: a text parsed strictly (vrk_base/parse.hpp); unset or not UTF-8
//           takes the default, a set value that does not parse fails with
//           "invalid {name} value {value:?}: {reason}".
// The readers by their plain names end the run on a failure
// (ulmar/fatal.hpp); the `try_` forms return the same error instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vrk_base/error.hpp"

namespace ulmar {

bool env_switch(std::string_view name);

std::optional<std::filesystem::path> env_path(std::string_view name);

std::optional<std::string> env_text(std::string_view name);

// The text of `name`; unset or not UTF-8 fails with "{name} must be set".
[[nodiscard]] std::expected<std::string, vrk_base::Error> try_required_env(std::string_view name);
std::string required_env(std::string_view name);

// The parsed number, or nullopt when the variable is unset or not UTF-8.
// Instantiated for u16, u32, u64 (the machine word) and f32.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, vrk_base::Error> try_env_number(std::string_view name);
template <class T>
std::optional<T> env_number(std::string_view name);

[[nodiscard]] std::expected<std::uint32_t, vrk_base::Error> try_env_u32(std::string_view name,
                                                                        std::uint32_t default_value);
[[nodiscard]] std::expected<std::uint64_t, vrk_base::Error> try_env_u64(std::string_view name,
                                                                        std::uint64_t default_value);
[[nodiscard]] std::expected<std::size_t, vrk_base::Error> try_env_usize(std::string_view name,
                                                                        std::size_t default_value);
[[nodiscard]] std::expected<float, vrk_base::Error> try_env_f32(std::string_view name, float default_value);

std::uint32_t env_u32(std::string_view name, std::uint32_t default_value);
std::uint64_t env_u64(std::string_view name, std::uint64_t default_value);
std::size_t env_usize(std::string_view name, std::size_t default_value);
float env_f32(std::string_view name, float default_value);

}  // namespace ulmar
