#pragma once

// Opening the files the model readers read.

#include <expected>
#include <filesystem>
#include <string>

#include "vrk_models/error.hpp"

namespace vrk_models::detail {

// The context of an I/O error on the input `path`: `read "{path}"`.
std::string read_context(const std::filesystem::path& path);

// What an input may be: a file that is mapped must be a regular file; one
// read whole with a bound may also be a pipe.
enum class InputKind { Regular, RegularOrPipe };

// A read-only descriptor of `path`, which must be a regular file after
// following links, or a pipe when `kind` allows it. Opened without blocking:
// a FIFO that is refused is not waited on, and one that is accepted and has
// no writer reads as empty. The caller owns the descriptor. Failures are
// `Io` errors with the read context.
std::expected<int, ModelError> open_input_file(const std::filesystem::path& path, InputKind kind = InputKind::Regular);

}  // namespace vrk_models::detail
