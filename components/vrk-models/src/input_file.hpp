#pragma once

// Opening the files the model readers read.

#include <expected>
#include <filesystem>
#include <string>

#include "vrk_models/error.hpp"

namespace vrk_models::detail {

// The context of an I/O error on the input `path`: `read "{path}"`.
std::string read_context(const std::filesystem::path& path);

// A read-only descriptor of `path`, which must be a regular file after
// following links. Opened without blocking: a FIFO is refused rather than
// waited on. The caller owns the descriptor. Failures are `Io` errors with
// the read context.
std::expected<int, ModelError> open_input_file(const std::filesystem::path& path);

}  // namespace vrk_models::detail
