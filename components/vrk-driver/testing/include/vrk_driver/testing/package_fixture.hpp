#pragma once

// Packages and bootloader files for the loader and host session tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vrk_kit/elf32_writer.hpp"
#include "vrk_package/application.hpp"

namespace vrk_driver_test {

using Bytes = std::vector<std::uint8_t>;

// `size` bytes that differ from their neighbours and from other seeds.
inline Bytes pattern(std::size_t size, std::uint32_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed * 13 + 1);
  return bytes;
}

// A bootloader file whose one loadable segment at 0x4C000 holds `size` file bytes.
inline Bytes bootloader_file(std::size_t size) {
  return vrk_kit::executable(0x4C000, {{.name = ".text.bootloader", .address = 0x4C000, .data = pattern(size, 99)}});
}

// The smallest loadable tile: one 8-byte segment at the secondary-loader
// address holding the tile number and its complement, so that every tile's
// image differs.
inline vrk_package::TileImage minimal_tile(vrk_package::Application& app, std::uint32_t physical_tile) {
  Bytes bytes(8);
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(physical_tile >> (8 * i));
    bytes[4 + i] = static_cast<std::uint8_t>(~physical_tile >> (8 * i));
  }
  const std::uint64_t blob = app.add_blob(std::move(bytes));
  return vrk_package::TileImage{.physical_tile = physical_tile,
                                .entry_point = 0x4C010,
                                .command_address = 0,
                                .diagnostic_address = 0x4C100,
                                .segments = {{.address = 0x4C010, .memory_size = 8, .blob = blob, .file_size = 8}}};
}

// Physical tiles 0 to `tiles` - 1, each with a minimal image.
inline vrk_package::Application minimal_package(std::size_t tiles) {
  vrk_package::Application app;
  app.tiles.reserve(tiles);
  for (std::size_t t = 0; t < tiles; ++t) app.tiles.push_back(minimal_tile(app, static_cast<std::uint32_t>(t)));
  return app;
}

// A host slice of `size` bytes at the start of the data page 1, taking bytes
// `file_offset` on of the call's input or output.
inline vrk_package::HostSlice data_slice(std::uint64_t file_offset, std::uint64_t size) {
  return vrk_package::HostSlice{.page = 1, .page_offset = 0, .file_offset = file_offset, .size = size};
}

// A call whose `inputs` and `outputs` slices of `slice_bytes` each follow one
// another in the input and the output, all through the start of page 1.
inline vrk_package::HostCall streamed_call(std::string name, std::uint32_t command, std::size_t inputs,
                                           std::size_t outputs, std::uint32_t phases, std::uint32_t invocations,
                                           std::uint64_t slice_bytes) {
  vrk_package::HostCall call{.name = std::move(name), .command = command, .phases = phases, .inputs = {},
                             .outputs = {}, .invocations = invocations};
  for (std::size_t i = 0; i < inputs; ++i) call.inputs.push_back(data_slice(i * slice_bytes, slice_bytes));
  for (std::size_t j = 0; j < outputs; ++j) call.outputs.push_back(data_slice(j * slice_bytes, slice_bytes));
  return call;
}

// The layout packaging writes: command page 0 and data page 1 of 4096 bytes,
// attached in that order, the command word at the start of page 0.
inline vrk_package::HostExchange two_page_exchange(std::vector<vrk_package::HostCall> calls,
                                                   std::uint32_t startup_mark = 23) {
  return vrk_package::HostExchange{.startup_mark = startup_mark,
                                   .command_page = 0,
                                   .command_offset = 0,
                                   .pages = {{.index = 0, .size = 4096}, {.index = 1, .size = 4096}},
                                   .attach_order = {0, 1},
                                   .calls = std::move(calls)};
}

// The tile whose supervisor stores the completion word, and where.
inline constexpr std::uint32_t kCompletionTile = 5;
inline constexpr std::uint32_t kCompletionAddress = 0x4C100;

// A 64-tile package running `exchange`, with the completion binding the
// device run looks for.
inline vrk_package::Application session_package(vrk_package::HostExchange exchange) {
  auto app = minimal_package(64);
  app.host_exchange = std::move(exchange);
  app.outputs.push_back(vrk_package::Binding{
      .name = "runtime-completion",
      .dtype = "u32",
      .shape = {1},
      .slices = {{.tile = kCompletionTile, .tile_address = kCompletionAddress, .file_offset = 0, .size = 4}}});
  return app;
}

}  // namespace vrk_driver_test
