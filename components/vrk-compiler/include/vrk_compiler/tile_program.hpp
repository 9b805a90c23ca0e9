#pragma once

// The lowered form of a schedule: one program per tile, each a list of
// exchange, compute and idle steps. A full-size lowering has tens of
// thousands of steps per tile, so a program keeps its steps in one array and
// everything they refer to in a few arrays of its own (the commands, their
// input tensors, and their addresses and arguments); a lowering places its
// programs' commands beside them instead, in pieces of a block the programs
// share, and keeps its exchange rows once, in word stores they share. Steps
// and commands are views into those arrays: reading a program walks a few
// flat blocks, and freeing it frees a handful.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <span>
#include <variant>
#include <vector>

#include "vrk_base/fatal.hpp"
#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_compiler {

// An exchange row: one tile's complete exchange program for one epoch, as a
// view of words that its program (or a store its program shares) holds.
// Rows never change after lowering; every idle tile of a lowering views the
// one inactive row.
using ExchangeRow = std::span<const std::uint32_t>;

// An op in 32 bits, as lowered records keep it: made from an `OpId` that
// fits (a larger one ends the process) and read as one.
struct LoweredOpId {
  std::uint32_t value = 0;

  LoweredOpId() = default;
  LoweredOpId(OpId op)  // NOLINT(google-explicit-constructor): records are filled from ops
      : value(static_cast<std::uint32_t>(op.value)) {
    VRK_ASSERT_MSG(op.value <= UINT32_MAX, "a lowered op fits in 32 bits");
  }
  operator OpId() const noexcept { return OpId(value); }  // NOLINT(google-explicit-constructor)

  friend bool operator==(LoweredOpId, LoweredOpId) = default;
};

// A kernel command with every SRAM address resolved for its tile. The lists
// are views into the arrays of the program that holds the command (or the
// piece of its block where a lowering placed it). A full-size lowering holds
// millions: the 32-bit fields lie side by side.
struct LoweredComputeCommand {
  LoweredOpId op{};
  std::uint32_t phase = 0;
  std::uint32_t output_address = 0;
  TensorId output{};
  std::span<const TensorId> inputs{};
  std::span<const std::uint32_t> input_addresses{};
  std::span<const std::uint32_t> arguments{};
  SpecializationHandle specialization{};
  CommandMetadata metadata{};

  // Commands compare by the values of their lists.
  friend bool operator==(const LoweredComputeCommand& a, const LoweredComputeCommand& b);
};
// A full-size lowering holds millions: no padding.
static_assert(sizeof(LoweredComputeCommand) == 4 * sizeof(std::uint32_t) + 3 * sizeof(std::span<const std::uint32_t>) +
                                                   sizeof(LoweredComputeCommand::specialization) +
                                                   sizeof(LoweredComputeCommand::metadata));

// An exchange step's phase, epoch and row. The step views it where it lies:
// a lowering keeps one for each row it stores and one for each epoch's idle
// tiles, beside its shared rows, so that the millions of steps stay small.
struct LoweredExchangeStep {
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  ExchangeRow row{};

  // Rows compare by their words.
  friend bool operator==(const LoweredExchangeStep& a, const LoweredExchangeStep& b);
};

// Views the exchange of its step and carries a copy of its phase. A tile's
// consecutive exchanges lie apart, each beside its epoch's others: passes
// that want only the phases of the steps read them here and leave the
// exchanges in memory. Packed to 4 bytes with the other steps, so that the
// phase fits in the step beside the alternative's index.
struct [[gnu::packed, gnu::aligned(4)]] LoweredExchangeView {
  const LoweredExchangeStep* exchange = nullptr;
  std::uint32_t phase = 0;  // `exchange->phase`; exchanges never change once viewed

  LoweredExchangeView() = default;
  explicit LoweredExchangeView(const LoweredExchangeStep* viewed) noexcept
      : exchange(viewed), phase(viewed ? viewed->phase : 0) {}

  friend bool operator==(const LoweredExchangeView& a, const LoweredExchangeView& b) {
    return a.exchange == b.exchange || (a.exchange && b.exchange && *a.exchange == *b.exchange);
  }
};

// The command lives in its program's command array.
struct [[gnu::packed, gnu::aligned(4)]] LoweredComputeStep {
  const LoweredComputeCommand* command = nullptr;

  friend bool operator==(const LoweredComputeStep& a, const LoweredComputeStep& b) {
    return a.command == b.command || (a.command && b.command && *a.command == *b.command);
  }
};

// The op in 32 bits, so that a step takes 16 bytes.
struct LoweredIdleComputeStep {
  LoweredOpId op{};
  std::uint32_t phase = 0;

  friend bool operator==(const LoweredIdleComputeStep&, const LoweredIdleComputeStep&) = default;
};

// One step of a tile's program: `Exchange`, `Compute` or `IdleCompute`; 16
// bytes, with no allocation of its own.
struct LoweredTileStep : std::variant<LoweredExchangeView, LoweredComputeStep, LoweredIdleComputeStep> {
  using Exchange = LoweredExchangeStep;
  using Compute = LoweredComputeStep;
  using IdleCompute = LoweredIdleComputeStep;
  using std::variant<LoweredExchangeView, LoweredComputeStep, LoweredIdleComputeStep>::variant;

  const Exchange* exchange() const noexcept {
    const auto* view = std::get_if<LoweredExchangeView>(this);
    return view ? view->exchange : nullptr;
  }
  // The phase of a step whose `exchange()` is set, read from the step.
  std::uint32_t exchange_phase() const noexcept {
    const auto* view = std::get_if<LoweredExchangeView>(this);
    VRK_ASSERT_MSG(view && view->exchange, "an exchange step's phase is read from an exchange step");
    return view->phase;
  }
  const Compute* compute() const noexcept { return std::get_if<Compute>(this); }
  const IdleCompute* idle_compute() const noexcept { return std::get_if<IdleCompute>(this); }
};
// A full-size lowering has millions of steps.
static_assert(sizeof(LoweredExchangeView) == 12 && sizeof(LoweredComputeStep) == 8);
static_assert(sizeof(LoweredTileStep) == 16);

// Where the arrays of the programs of one lowering lie: one block, sized
// before any is filled, in which each program's arrays get their place. Fewer
// and larger allocations than an array each: the block gets huge pages, and
// freeing it is one call.
class LoweredBlock;

namespace detail {

// Gives out one place in a lowering's block (once, for the array's reserved
// size) and the heap otherwise; frees nothing inside the block. Copies of an
// array go to the heap; moves and swaps take the allocator along.
template <class T>
struct BlockAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  T* place = nullptr;  // given out by the next allocation of at most `place_size` elements
  std::size_t place_size = 0;
  const std::byte* block_begin = nullptr;
  const std::byte* block_end = nullptr;

  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>& other) noexcept
      : block_begin(other.block_begin), block_end(other.block_end) {}

  T* allocate(std::size_t n) {
    if (place != nullptr && n <= place_size) return std::exchange(place, nullptr);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const auto* at = reinterpret_cast<const std::byte*>(p);
    if (block_begin != nullptr && !std::less<const std::byte*>{}(at, block_begin) &&
        std::less<const std::byte*>{}(at, block_end))
      return;
    std::allocator<T>().deallocate(p, n);
  }
  BlockAllocator select_on_container_copy_construction() const noexcept { return {}; }

  friend bool operator==(const BlockAllocator& a, const BlockAllocator& b) noexcept {
    return a.block_begin == b.block_begin;
  }
};

template <class T>
using BlockVector = std::vector<T, BlockAllocator<T>>;

}  // namespace detail

// A program's steps in phase order, read-only: steps are added through their
// program, which owns what they refer to.
class LoweredSteps {
 public:
  using value_type = LoweredTileStep;
  using const_iterator = detail::BlockVector<LoweredTileStep>::const_iterator;
  using iterator = const_iterator;

  std::size_t size() const noexcept { return steps_.size(); }
  bool empty() const noexcept { return steps_.empty(); }
  const LoweredTileStep& operator[](std::size_t s) const noexcept { return steps_[s]; }
  const LoweredTileStep& at(std::size_t s) const { return steps_.at(s); }
  const LoweredTileStep& front() const noexcept { return steps_.front(); }
  const LoweredTileStep& back() const noexcept { return steps_.back(); }
  const LoweredTileStep* data() const noexcept { return steps_.data(); }
  const_iterator begin() const noexcept { return steps_.begin(); }
  const_iterator end() const noexcept { return steps_.end(); }
  operator std::span<const LoweredTileStep>() const noexcept { return steps_; }

  friend bool operator==(const LoweredSteps&, const LoweredSteps&) = default;

 private:
  friend class LoweredTileProgram;
  detail::BlockVector<LoweredTileStep> steps_;
};

// Element counts of a program's arrays, for `LoweredTileProgram::reserve`.
struct LoweredProgramSizes {
  std::size_t steps = 0;
  std::size_t commands = 0;
  std::size_t inputs = 0;  // input tensors of all commands
  std::size_t words = 0;   // input addresses and arguments of all commands, and words of rows added by value
};

// One tile's steps in phase order; a program's position in the lowered list is
// its tile. Programs compare by tile and step values. Adding steps within the
// reserved sizes moves nothing; beyond them, the views into the arrays that
// grew are moved along. A copy has arrays of its own on the heap and keeps
// the block alive, for the commands placed there.
class LoweredTileProgram {
 public:
  std::uint16_t tile = 0;
  LoweredSteps steps{};

  LoweredTileProgram() = default;
  explicit LoweredTileProgram(std::uint16_t tile_id) : tile(tile_id) {}
  LoweredTileProgram(const LoweredTileProgram& other);
  LoweredTileProgram& operator=(const LoweredTileProgram& other);
  LoweredTileProgram(LoweredTileProgram&&) noexcept = default;
  // The arrays go before the block they may lie in.
  LoweredTileProgram& operator=(LoweredTileProgram&& other) noexcept;
  ~LoweredTileProgram() = default;

  void reserve(const LoweredProgramSizes& sizes);
  // Reserves `sizes` at this program's place in `block`, which has room for
  // them there, and keeps the block alive; the program must have no steps.
  void reserve_in(const std::shared_ptr<const LoweredBlock>& block, std::size_t place,
                  const LoweredProgramSizes& sizes);

  // Shares `rows`, the word store of a lowering: rows added by
  // `add_shared_exchange` are views into it.
  void share_rows(std::shared_ptr<const std::vector<std::uint32_t>> rows) {
    const std::span<const std::uint32_t> words = *rows;
    share_rows(std::move(rows), words);
  }
  // The same, for `words` that `owner` keeps alive.
  void share_rows(std::shared_ptr<const void> owner, std::span<const std::uint32_t> words) {
    shared_owner_ = std::move(owner);
    shared_rows_ = words;
    shared_stores_ = {};
  }
  // The same, for rows in several `stores`, listed ascending by address, that
  // `owner` keeps alive, the list included.
  void share_row_stores(std::shared_ptr<const void> owner, std::span<const std::span<const std::uint32_t>> stores) {
    shared_owner_ = std::move(owner);
    shared_rows_ = {};
    shared_stores_ = stores;
  }
  // An exchange step viewing `row`, which lies in a shared store.
  void add_shared_exchange(std::uint32_t phase, std::uint32_t epoch, ExchangeRow row);
  // An exchange step viewing `exchange`, which the owner of the shared
  // stores keeps alive and whose row lies in one of them.
  void add_shared_exchange(const LoweredExchangeStep& exchange);
  // An exchange step with a copy of `row`'s words.
  void add_exchange(std::uint32_t phase, std::uint32_t epoch, std::span<const std::uint32_t> row);
  // A compute step with a copy of `command` and of its lists; returns the copy.
  const LoweredComputeCommand& add_compute(const LoweredComputeCommand& command);
  // A compute step with the fields of `command` moved in and copies of the
  // given lists.
  const LoweredComputeCommand& add_compute(LoweredComputeCommand&& command, std::span<const TensorId> inputs,
                                           std::span<const std::uint32_t> input_addresses,
                                           std::span<const std::uint32_t> arguments);
  // A compute step viewing `command`, which lies with its lists in the
  // block this program keeps alive (a lowering places its commands there).
  void add_placed_compute(const LoweredComputeCommand& command) {
    steps.steps_.emplace_back(LoweredComputeStep{&command});
  }
  // A compute step that carries no command.
  void add_compute_without_command() { steps.steps_.emplace_back(LoweredComputeStep{}); }
  void add_idle_compute(OpId op, std::uint32_t phase) { steps.steps_.emplace_back(LoweredIdleComputeStep{op, phase}); }
  // A step with copies of what it refers to.
  void push_back(const LoweredTileStep& step);

  friend bool operator==(const LoweredTileProgram& a, const LoweredTileProgram& b) {
    return a.tile == b.tile && a.steps == b.steps;
  }

 private:
  void make_room(std::size_t commands, std::size_t inputs, std::size_t words);
  void add_own_exchange(const LoweredExchangeStep& exchange);
  bool in_shared_stores(ExchangeRow row) const;

  // Destroyed after the arrays below, which may lie in it. `steps`, declared
  // before it, is destroyed after it, which is sound: steps have nothing to
  // destroy and a place in the block is never freed.
  static_assert(std::is_trivially_destructible_v<LoweredTileStep>);
  std::shared_ptr<const LoweredBlock> block_;
  detail::BlockVector<LoweredComputeCommand> commands_;
  detail::BlockVector<TensorId> inputs_;
  detail::BlockVector<std::uint32_t> words_;
  // The exchanges of steps added one by one rather than by a lowering, which
  // keeps them beside its rows; where adding moves none.
  std::deque<LoweredExchangeStep> exchanges_;
  std::shared_ptr<const void> shared_owner_;
  std::span<const std::uint32_t> shared_rows_;
  std::span<const std::span<const std::uint32_t>> shared_stores_;
};

// Commands of several programs and their lists, side by side in one heap
// allocation, outside any program's arrays. A lowering fills one piece per
// run of phases and range of tiles, each allocated only once the schedule's
// lists of the runs before were freed, and on the worker that fills it: the
// fresh pages a piece takes are cleared by the thread that fills it, in
// parallel with the others, rather than all by one thread.
class LoweredCommandPiece {
 public:
  LoweredCommandPiece() = default;
  // Room for the counts of `sizes` (its steps are not kept here), untouched.
  explicit LoweredCommandPiece(const LoweredProgramSizes& sizes) { allocate(sizes); }
  // Destroys `commands` many commands, all of which must have been
  // constructed.
  ~LoweredCommandPiece();
  LoweredCommandPiece(LoweredCommandPiece&& other) noexcept
      : bytes_(std::move(other.bytes_)), commands_(std::exchange(other.commands_, 0)), inputs_(other.inputs_),
        words_(other.words_) {}
  LoweredCommandPiece& operator=(LoweredCommandPiece&&) = delete;

  // Gives a piece made empty the room of `sizes`, allocated on the calling
  // thread.
  void allocate(const LoweredProgramSizes& sizes);

  // Uninitialized room for the commands, to construct in place.
  LoweredComputeCommand* commands() const noexcept { return reinterpret_cast<LoweredComputeCommand*>(bytes_.get()); }
  TensorId* inputs() const noexcept { return inputs_; }
  std::uint32_t* words() const noexcept { return words_; }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t commands_ = 0;
  TensorId* inputs_ = nullptr;
  std::uint32_t* words_ = nullptr;
};

class LoweredBlock {
 public:
  // The bytes that arrays of `sizes` take at one place, each array aligned to
  // a cache line.
  static std::size_t place_bytes(const LoweredProgramSizes& sizes);
  // A block of `bytes`, advised to use huge pages, untouched.
  explicit LoweredBlock(std::size_t bytes);
  // The pieces are destroyed on oneTBB's workers.
  ~LoweredBlock();
  LoweredBlock(const LoweredBlock&) = delete;
  LoweredBlock& operator=(const LoweredBlock&) = delete;

  std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  // A piece that this block keeps until its end, for the commands of a
  // lowering that shares it.
  LoweredCommandPiece& add_piece(const LoweredProgramSizes& sizes) { return pieces_.emplace_back(sizes); }
  // An empty piece, to allocate on the thread that fills it.
  LoweredCommandPiece& add_piece() { return pieces_.emplace_back(); }

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::deque<LoweredCommandPiece> pieces_;  // where adding moves none
};

// Frees lowered programs on the workers (vrk_parallel::release_each) and
// leaves `programs` empty.
void release_tile_programs(std::vector<LoweredTileProgram>& programs);

}  // namespace vrk_compiler
