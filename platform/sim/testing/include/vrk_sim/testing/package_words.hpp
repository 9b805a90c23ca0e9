#pragma once

// A packaged application's tile images read word by word, for tests and
// measuring tools that change one word the compiler emitted and watch what
// the card does with it: the words as the loader writes them, searches for
// the kinds of word code generation and packaging emit, and the package with
// words of one tile changed. Which words to change is left to the caller.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk_base/fatal.hpp"
#include "vrk_package/application.hpp"
#include "vrk_sim/device_words.hpp"

namespace vrk_sim_test {

// One word of a packaged tile image changed: the site and the new word
// (and further words of the same tile changed with it).
struct Mutation {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t word = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> also{};  // address, word
};

// A tile's image as the loader writes it, read word by word and searched for
// the words code generation and packaging emit.
class TileWords {
 public:
  TileWords(const vrk_package::Application& app, std::uint16_t physical) : physical_(physical) {
    const auto tile = std::ranges::find(app.tiles, physical, &vrk_package::TileImage::physical_tile);
    VRK_ASSERT(tile != app.tiles.end());
    std::uint32_t lowest = UINT32_MAX;
    for (const vrk_package::Segment& segment : tile->segments) lowest = std::min(lowest, segment.address);
    base_ = lowest;
    auto image = app.tile_image(physical);
    VRK_ASSERT(image.has_value());
    bytes_ = std::move(*image);
  }

  std::uint16_t tile() const { return physical_; }
  std::uint32_t begin() const { return base_; }
  std::uint32_t end() const { return base_ + static_cast<std::uint32_t>(bytes_.size() / 4 * 4); }
  bool holds(std::uint32_t address) const { return address >= begin() && address + 4 <= end(); }
  std::uint32_t word(std::uint32_t address) const {
    VRK_ASSERT(holds(address));
    std::uint32_t value = 0;
    std::memcpy(&value, bytes_.data() + (address - base_), 4);
    return value;
  }
  vrk_sim::DecodedWord decoded(std::uint32_t address) const { return vrk_sim::decode_word(word(address)); }

  // The name behind a native word at `address`, if there is one.
  std::optional<std::string> native_name(std::uint32_t address) const {
    if (!holds(address)) return std::nullopt;
    const vrk_sim::DecodedWord d = decoded(address);
    if (d.kind != vrk_sim::WordKind::Native || address + 4 + d.value > end()) return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(bytes_.data() + (address + 4 - base_));
    return std::string(name, d.value);
  }
  // The addresses of the calls through `link` to a native whose name
  // `accepts` takes.
  std::vector<std::uint32_t> calls(std::uint8_t link, const std::function<bool(std::string_view)>& accepts) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t a = begin(); a < end(); a += 4) {
      const vrk_sim::DecodedWord d = decoded(a);
      if (d.kind != vrk_sim::WordKind::Call || d.reg != link) continue;
      const auto name = native_name(d.value);
      if (name && accepts(*name)) out.push_back(a);
    }
    return out;
  }
  // The last setzi of `reg` in the few words before `address`.
  std::optional<std::uint32_t> setzi_before(std::uint32_t address, std::uint8_t reg) const {
    for (std::uint32_t back = 1; back <= 10 && address >= begin() + 4 * back; ++back) {
      const vrk_sim::DecodedWord d = decoded(address - 4 * back);
      if (d.kind == vrk_sim::WordKind::Setzi && d.reg == reg) return address - 4 * back;
    }
    return std::nullopt;
  }
  // Exchange plans: the exchange sync word, only timed words, the return.
  // Each as the addresses of its timed words.
  std::vector<std::vector<std::uint32_t>> plans() const {
    using vrk_sim::WordKind;
    std::vector<std::vector<std::uint32_t>> out;
    for (std::uint32_t a = begin(); a < end(); a += 4) {
      if (word(a) != 0x41800003u) continue;
      std::vector<std::uint32_t> timed;
      std::uint32_t b = a + 4;
      for (; holds(b); b += 4) {
        const WordKind kind = decoded(b).kind;
        if (kind != WordKind::Delay && kind != WordKind::DelayPic && kind != WordKind::DelayXpic &&
            kind != WordKind::Send && kind != WordKind::SendOff)
          break;
        timed.push_back(b);
      }
      if (!timed.empty() && holds(b) && word(b) == 0x43A00000u) out.push_back(std::move(timed));
    }
    return out;
  }
  // The addresses of the two parts of the calling layer's template record,
  // which a template body reads through `ld32 $m1, [$m11 + $m15 + part]`:
  // the frame's first two values at the first call site (`add $m11, $m11,
  // -16`, `setzi $m4, primary`, `setzi $m5, secondary`). Nothing in a tile
  // that calls no template.
  std::optional<std::array<std::uint32_t, 2>> record_parts() const {
    using vrk_sim::WordKind;
    for (std::uint32_t a = begin(); a + 8 < end(); a += 4) {
      const vrk_sim::DecodedWord frame = decoded(a);
      const vrk_sim::DecodedWord primary = decoded(a + 4);
      const vrk_sim::DecodedWord secondary = decoded(a + 8);
      if (frame.kind == WordKind::Add && frame.base == 11 && frame.reg == 11 && frame.immediate == -16 &&
          primary.kind == WordKind::Setzi && primary.reg == 4 && secondary.kind == WordKind::Setzi &&
          secondary.reg == 5)
        return std::array<std::uint32_t, 2>{primary.value, secondary.value};
    }
    return std::nullopt;
  }

 private:
  std::uint16_t physical_;
  std::uint32_t base_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// The package with words of one tile's image changed: each segment that
// holds one gets a blob of its own.
inline vrk_package::Application mutated(const vrk_package::Application& app, const Mutation& m) {
  vrk_package::Application out = app;
  auto tile = std::ranges::find(out.tiles, std::uint32_t{m.tile}, &vrk_package::TileImage::physical_tile);
  VRK_ASSERT(tile != out.tiles.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changes{{m.address, m.word}};
  changes.insert(changes.end(), m.also.begin(), m.also.end());
  for (const auto& [address, word] : changes) {
    auto segment = std::ranges::find_if(tile->segments, [&](const vrk_package::Segment& each) {
      return address >= each.address && address + 4 <= each.address + each.file_size;
    });
    VRK_ASSERT_MSG(segment != tile->segments.end(), "a mutation outside the tile's loaded bytes");
    const auto& blob = out.blobs[segment->blob].bytes;
    const auto first = blob.begin() + static_cast<std::ptrdiff_t>(segment->blob_offset);
    std::vector<std::uint8_t> bytes(first, first + segment->file_size);
    std::memcpy(bytes.data() + (address - segment->address), &word, 4);
    segment->blob = out.add_blob(std::move(bytes));
    segment->blob_offset = 0;
  }
  return out;
}

}  // namespace vrk_sim_test
