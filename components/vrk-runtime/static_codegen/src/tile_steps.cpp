// One walk over a lowered tile program that copies what code generation
// reads of each step into flat lists. A program's steps, commands and
// operand lists lie in arrays of its own, read in order; its exchange rows
// lie in the lowering's store, epoch by epoch, so consecutive rows of a tile
// are far apart, each on a page of its own, and so are the exchange records
// that view them. The walk over the steps takes an exchange's phase from its
// step and asks for the commands well ahead of the step it reads, so that
// many fetches are in flight at once; a second walk, over the exchanges
// alone, reads their records the same way and copies their rows side by
// side.

#include "vrk_runtime/static_codegen/tile_steps.hpp"

#include <algorithm>

#include "vrk_base/fatal.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/support.hpp"

namespace vrk_runtime::static_codegen {

namespace {

using vrk_compiler::LoweredComputeCommand;
using vrk_compiler::LoweredTileStep;

// How far ahead of the step being read its command, or of the exchange being
// read its record, is asked for: enough fetches in flight to cover the time
// one takes from memory.
constexpr std::size_t kAhead = 48;

// The lines of a command up to the end of its specialization key's handle
// (the few interned keys stay in cache).
void prefetch_command_object(const LoweredComputeCommand* command) noexcept {
  detail::prefetch_bytes(command, &command->specialization + 1);
}

}  // namespace

std::uint16_t TileSteps::kernel_of(std::string_view operation) {
  // A tile calls few distinct kernels, and neighbouring commands often the
  // same one; constant names are one text, so comparing places settles most.
  const auto same = [operation](std::string_view known) {
    return (known.data() == operation.data() && known.size() == operation.size()) || known == operation;
  };
  if (last_kernel_ < kernels_.size() && same(kernels_[last_kernel_]))
    return static_cast<std::uint16_t>(last_kernel_);
  const auto found = std::ranges::find_if(kernels_, same);
  last_kernel_ = static_cast<std::size_t>(found - kernels_.begin());
  if (found == kernels_.end()) {
    VRK_ASSERT_MSG(kernels_.size() < 0xFFFF, "a tile calls fewer than 65535 distinct kernels");
    kernels_.push_back(operation);
  }
  return static_cast<std::uint16_t>(last_kernel_);
}

void TileSteps::assign(const vrk_compiler::LoweredTileProgram& program, std::span<const IndexRange> skipped) {
  const std::span<const LoweredTileStep> steps = program.steps;
  const std::size_t n = steps.size();
  tile_ = program.tile;
  kinds_.resize(n);
  phases_.resize(n);
  refs_.resize(n);
  rows_.clear();
  exchanges_.clear();
  commands_.clear();
  operands_.clear();
  kernels_.clear();
  last_kernel_ = 0;
  known_keys_.fill({});

  // Whether each step is read in full.
  read_.assign(n, 1);
  for (const IndexRange& range : skipped)
    std::fill(read_.begin() + static_cast<std::ptrdiff_t>(std::min(range.start, n)),
              read_.begin() + static_cast<std::ptrdiff_t>(std::min(range.end, n)), 0);
  const auto prefetch = [&](std::size_t s) {
    if (s >= n || !read_[s]) return;
    if (const auto* compute = steps[s].compute(); compute && compute->command) prefetch_command_object(compute->command);
  };
  for (std::size_t s = 0; s < std::min(n, kAhead); ++s) prefetch(s);

  for (std::size_t s = 0; s < n; ++s) {
    prefetch(s + kAhead);
    const LoweredTileStep& step = steps[s];
    refs_[s] = kNone;
    if (!read_[s]) {
      kinds_[s] = Kind::IdleCompute;
      phases_[s] = 0;
      continue;
    }
    if (const auto* exchange = step.exchange()) {
      kinds_[s] = Kind::Exchange;
      phases_[s] = step.exchange_phase();
      VRK_ASSERT_MSG(rows_.size() < kNone, "a tile has fewer than 2^32 - 1 exchange steps");
      refs_[s] = static_cast<std::uint32_t>(rows_.size());
      rows_.emplace_back().phase = phases_[s];
      exchanges_.push_back(exchange);
    } else if (const auto* idle = step.idle_compute()) {
      kinds_[s] = Kind::IdleCompute;
      phases_[s] = idle->phase;
    } else {
      const LoweredComputeCommand* command = step.compute()->command;
      kinds_[s] = Kind::Compute;
      phases_[s] = command ? command->phase : 0;
      if (!command) continue;
      const std::span<const std::uint32_t> inputs = command->input_addresses;
      const std::span<const std::uint32_t> arguments = command->arguments;
      VRK_ASSERT_MSG(commands_.size() < kNone && operands_.size() < kNone,
                     "a tile has fewer than 2^32 - 1 commands and operands");
      VRK_ASSERT_MSG(inputs.size() < kNone && arguments.size() < kNone,
                     "a command has fewer than 2^32 - 1 inputs and arguments");
      refs_[s] = static_cast<std::uint32_t>(commands_.size());
      Command& entry = commands_.emplace_back();
      entry.command = command;
      entry.operands = static_cast<std::uint32_t>(operands_.size());
      entry.inputs = static_cast<std::uint32_t>(inputs.size());
      entry.arguments = static_cast<std::uint32_t>(arguments.size());
      // Keys are interned: commands with one key call one kernel. A key met
      // lately spares comparing its operation's name with the kernels'.
      const vrk_compiler::SpecializationKey* key = command->specialization.get();
      KnownKey& known = known_keys_[(reinterpret_cast<std::uintptr_t>(key) >> 4) % known_keys_.size()];
      if (known.key != key) known = {key, kernel_of(key->operation.view())};
      entry.kernel = known.kernel;
      // Word by word: a command has a few, and a range append of so few
      // takes longer than the words.
      operands_.push_back(command->output_address);
      for (const std::uint32_t input : inputs) operands_.push_back(input);
      for (const std::uint32_t argument : arguments) operands_.push_back(argument);
    }
  }

  // The rows are copied: the passes after this one read every row, some
  // several times, and a tile's rows lie on more pages than the core keeps
  // the places of, so that each of those reads would wait for its page to be
  // found again. Side by side they take a few pages. Whether each is active
  // is kept as well: generation reads nothing else of them.
  row_words_.clear();
  for (std::size_t j = 0; j < std::min(exchanges_.size(), kAhead); ++j) __builtin_prefetch(exchanges_[j]);
  for (std::size_t j = 0; j < exchanges_.size(); ++j) {
    if (j + kAhead < exchanges_.size()) __builtin_prefetch(exchanges_[j + kAhead]);
    const std::span<const std::uint32_t> words = exchanges_[j]->row;
    Row& row = rows_[j];
    row.size = words.size();
    row.active = words.empty() || words.front() != kIdlePlanWord;
    row_words_.insert(row_words_.end(), words.begin(), words.end());
  }
  const std::uint32_t* at = row_words_.data();
  for (Row& row : rows_) {
    row.words = at;
    at += row.size;
  }
}

}  // namespace vrk_runtime::static_codegen
