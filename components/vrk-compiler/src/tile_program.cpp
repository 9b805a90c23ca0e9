// Lowered programs as flat arrays: adding steps, copying a program, and
// moving the views into an array along when the array grows.

#include "vrk_compiler/tile_program.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "vrk_base/fatal.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_compiler {

namespace {

// Where an array's elements were: views into it are moved to the same
// positions of another array.
template <class T>
struct Moved {
  const T* from = nullptr;
  std::size_t size = 0;
  const T* to = nullptr;

  // Uses std::less for a total order, because comparing pointers into unrelated arrays with < is
  // unspecified. The range is half-open [from, from + size), and null is never inside, so null
  // views pass through unchanged.
  bool inside(const T* p) const noexcept {
    return p != nullptr && !std::less<const T*>{}(p, from) && std::less<const T*>{}(p, from + size);
  }
  // A pointer keeps its offset: from + 3 maps to to + 3, and any pointer outside the old array is
  // returned as given.
  const T* operator()(const T* p) const noexcept { return inside(p) ? to + (p - from) : p; }
  // Only the start of the view is tested, and the view keeps its size. A view into a shared store
  // therefore stays where it is.
  std::span<const T> operator()(std::span<const T> view) const noexcept {
    return inside(view.data()) ? std::span<const T>(to + (view.data() - from), view.size()) : view;
  }
};

// Must be taken while `from` still names the old storage, before a swap or before the old vector
// is destroyed.
template <class T, class A>
Moved<T> moved(const std::vector<T, A>& from, const std::vector<T, A>& to) {
  return {from.data(), from.size(), to.data()};
}

// Whether `view` is a nonempty part of `array`.
template <class T>
bool lies_in(std::span<const T> view, std::span<const T> array) {
  // True when the view starts at or after the array's start and ends at or before its end. For
  // example, a view of elements 2 to 4 of a 5-element array lies in it, while a view of elements 3
  // to 5 does not.
  const std::less<const T*> less;
  return !view.empty() && !less(view.data(), array.data()) &&
         !less(array.data() + array.size(), view.data() + view.size());
}

template <class T, class A>
bool lies_in(std::span<const T> view, const std::vector<T, A>& array) {
  return lies_in(view, std::span<const T>(array));
}

// Copies `values` to the end of `pool`, whose capacity must hold them, and
// views the copy; an empty list views nothing.
template <class T, class A>
std::span<const T> append_within_capacity(std::vector<T, A>& pool, std::span<const T> values) {
  // Returning a null view here means the result is never remapped by Moved, and no element is
  // added.
  if (values.empty()) return {};
  // Because the capacity already holds the values, the resize below cannot reallocate, so earlier
  // views into `pool` stay valid.
  VRK_ASSERT(pool.size() + values.size() <= pool.capacity());
  const std::size_t start = pool.size();
  pool.resize(start + values.size());
  std::copy(values.begin(), values.end(), pool.begin() + static_cast<std::ptrdiff_t>(start));
  return std::span<const T>(pool).subspan(start, values.size());
}

// The capacity `pool` grows to for `extra` more elements, or 0 when it has
// room: at least double, so that adding one at a time stays linear.
template <class T, class A>
std::size_t grown_capacity(const std::vector<T, A>& pool, std::size_t extra) {
  // For example, with size 5, capacity 8 and extra 4, the need of 9 exceeds 8, so the result is
  // max(9, 16) = 16. With capacity 0 it is just size + extra.
  if (pool.size() + extra <= pool.capacity()) return 0;
  return std::max(pool.size() + extra, 2 * pool.capacity());
}

}  // namespace

// Lists are compared by their contents, not by where they lie, so a copy compares equal to its
// source.
bool operator==(const LoweredComputeCommand& a, const LoweredComputeCommand& b) {
  return a.op == b.op && a.phase == b.phase && a.output == b.output && std::ranges::equal(a.inputs, b.inputs) &&
         a.output_address == b.output_address && std::ranges::equal(a.input_addresses, b.input_addresses) &&
         std::ranges::equal(a.arguments, b.arguments) && a.specialization == b.specialization &&
         a.metadata == b.metadata;
}

bool operator==(const LoweredExchangeStep& a, const LoweredExchangeStep& b) {
  return a.phase == b.phase && a.epoch == b.epoch && std::ranges::equal(a.row, b.row);
}

// The members are copied first, which leaves every view still pointing into `other`'s arrays. The
// body then moves the views into this program's own copies.
LoweredTileProgram::LoweredTileProgram(const LoweredTileProgram& other)
    : tile(other.tile),
      steps(other.steps),
      block_(other.block_),
      commands_(other.commands_),
      inputs_(other.inputs_),
      words_(other.words_),
      exchanges_(other.exchanges_),
      shared_owner_(other.shared_owner_),
      shared_rows_(other.shared_rows_),
      shared_stores_(other.shared_stores_) {
  // Views that lie outside `other`'s arrays, such as rows in the shared stores, a piece's commands
  // or null pointers, are left unchanged by these maps.
  const Moved<LoweredComputeCommand> commands = moved(other.commands_, commands_);
  const Moved<TensorId> inputs = moved(other.inputs_, inputs_);
  const Moved<std::uint32_t> words = moved(other.words_, words_);
  for (LoweredExchangeStep& exchange : exchanges_) exchange.row = words(exchange.row);
  // The other program's own exchanges were added with their steps, in step
  // order: the next one a step views is the next to view here.
  std::size_t own = 0;
  // A step that views a shared exchange points outside `other.exchanges_`, fails the comparison
  // and keeps its pointer. For example, steps viewing own 0, a shared exchange and own 1 remap the
  // first and third only.
  for (LoweredTileStep& step : steps.steps_) {
    if (auto* view = std::get_if<LoweredExchangeView>(&step)) {
      if (own < exchanges_.size() && view->exchange == &other.exchanges_[own]) view->exchange = &exchanges_[own++];
    } else if (auto* compute = std::get_if<LoweredComputeStep>(&step)) {
      // A compute step without a command holds null, which Moved leaves null.
      compute->command = commands(compute->command);
    }
  }
  for (LoweredComputeCommand& command : commands_) {
    command.inputs = inputs(command.inputs);
    command.input_addresses = words(command.input_addresses);
    command.arguments = words(command.arguments);
  }
}

// Building a full copy first runs the copy constructor's remapping. The move below then takes over
// the views, which already point at the copy's arrays.
LoweredTileProgram& LoweredTileProgram::operator=(const LoweredTileProgram& other) {
  if (this != &other) *this = LoweredTileProgram(other);
  return *this;
}

// The self check matters because destroying `*this` and then moving from it would read a destroyed
// object.
LoweredTileProgram& LoweredTileProgram::operator=(LoweredTileProgram&& other) noexcept {
  if (this != &other) {
    this->~LoweredTileProgram();
    new (this) LoweredTileProgram(std::move(other));
  }
  return *this;
}

namespace {

// Each list in a block starts on this boundary, and the block itself is allocated with this
// alignment.
constexpr std::size_t kPlaceAlignment = 64;

std::size_t aligned_bytes(std::size_t count, std::size_t size) {
  // Rounds up to a multiple of 64. For example, 3 elements of 24 bytes take 72 bytes, which rounds
  // to 128.
  return (count * size + kPlaceAlignment - 1) / kPlaceAlignment * kPlaceAlignment;
}

// Gives `vector`, still empty, an allocator that places `count` elements at
// `at` in `block`, and reserves them; returns the place after them.
template <class T>
std::byte* reserve_at(detail::BlockVector<T>& vector, const LoweredBlock& block, std::byte* at, std::size_t count) {
  // Each vector is given its place once, before it holds any storage.
  VRK_ASSERT(vector.capacity() == 0);
  detail::BlockAllocator<T> allocator;
  allocator.block_begin = block.data();
  allocator.block_end = block.data() + block.size();
  allocator.place = reinterpret_cast<T*>(at);
  allocator.place_size = count;
  vector = detail::BlockVector<T>(allocator);
  // A count of zero reserves nothing, and since aligned_bytes(0, size) is 0, the next list starts
  // at the same place.
  if (count > 0) vector.reserve(count);
  // Places are sums of place_bytes, which are multiples of 64, so every list start stays
  // 64-aligned.
  return at + aligned_bytes(count, sizeof(T));
}

}  // namespace

std::size_t LoweredBlock::place_bytes(const LoweredProgramSizes& sizes) {
  // Adds up the same four lists, in the same order, that reserve_in lays out. Exchanges are not
  // placed in the block.
  return aligned_bytes(sizes.steps, sizeof(LoweredTileStep)) +
         aligned_bytes(sizes.commands, sizeof(LoweredComputeCommand)) + aligned_bytes(sizes.inputs, sizeof(TensorId)) +
         aligned_bytes(sizes.words, sizeof(std::uint32_t));
}

LoweredBlock::LoweredBlock(std::size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  // Must be released with the matching aligned delete, as the destructor does.
  data_ = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kPlaceAlignment}));
  vrk_base::advise_huge_pages(data_, bytes);
}

LoweredBlock::~LoweredBlock() {
  // A full-size lowering places millions of commands; one thread would take
  // long to destroy them.
  vrk_parallel::for_each_range(0, pieces_.size(), {.grain = 1}, [&](vrk_parallel::Range range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      // Moving the piece into a local runs its destructor at the end of the iteration, which
      // destroys the piece's commands on this worker.
      const LoweredCommandPiece released = std::move(pieces_[i]);
    }
  });
  if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kPlaceAlignment});
}

namespace {

// Where each list of a piece starts, in bytes, and the piece's size.
struct PieceLayout {
  std::size_t inputs = 0;
  std::size_t words = 0;
  std::size_t end = 0;
};

PieceLayout piece_layout(const LoweredProgramSizes& sizes) {
  // The lists are laid out as commands, then inputs, then words. Each offset is a multiple of the
  // previous list's element size, so these divisibility checks make each list start suitably
  // aligned. The second check ensures the default alignment of new[] is enough for the commands.
  static_assert(alignof(LoweredComputeCommand) % alignof(TensorId) == 0 &&
                alignof(TensorId) % alignof(std::uint32_t) == 0);
  static_assert(alignof(LoweredComputeCommand) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  PieceLayout layout;
  // For example, with 2 commands of 96 bytes, 3 ids of 4 bytes and 5 words, inputs start at 192,
  // words at 204, and the piece ends at 224.
  layout.inputs = sizes.commands * sizeof(LoweredComputeCommand);
  layout.words = layout.inputs + sizes.inputs * sizeof(TensorId);
  layout.end = layout.words + sizes.words * sizeof(std::uint32_t);
  return layout;
}

}  // namespace

void LoweredCommandPiece::allocate(const LoweredProgramSizes& sizes) {
  VRK_ASSERT_MSG(bytes_ == nullptr && commands_ == 0, "a piece is allocated once");
  // The command count is recorded even when nothing is allocated, and the destructor destroys
  // exactly that many.
  commands_ = sizes.commands;
  const PieceLayout layout = piece_layout(sizes);
  if (layout.end == 0) return;
  // The bytes are left uninitialized, so every one of the `commands_` places must be constructed
  // before the piece is destroyed. Otherwise destroy_n would run on raw memory.
  bytes_ = std::make_unique_for_overwrite<std::byte[]>(layout.end);
  inputs_ = reinterpret_cast<TensorId*>(bytes_.get() + layout.inputs);
  words_ = reinterpret_cast<std::uint32_t*>(bytes_.get() + layout.words);
}

LoweredCommandPiece::~LoweredCommandPiece() { std::destroy_n(commands(), commands_); }

void LoweredTileProgram::reserve_in(const std::shared_ptr<const LoweredBlock>& block, std::size_t place,
                                    const LoweredProgramSizes& sizes) {
  VRK_ASSERT_MSG(steps.empty() && commands_.empty() && inputs_.empty() && words_.empty(),
                 "a program is placed in a block before it has steps");
  VRK_ASSERT_MSG(place + LoweredBlock::place_bytes(sizes) <= block->size(), "a program's place lies in its block");
  std::byte* at = block->data() + place;
  // Lays the lists out in the order place_bytes counts them: steps, commands, inputs, words.
  at = reserve_at(steps.steps_, *block, at, sizes.steps);
  at = reserve_at(commands_, *block, at, sizes.commands);
  at = reserve_at(inputs_, *block, at, sizes.inputs);
  reserve_at(words_, *block, at, sizes.words);
  // Holding the block keeps alive the memory that this program's lists live in.
  block_ = block;
}

void LoweredTileProgram::reserve(const LoweredProgramSizes& sizes) {
  if (sizes.steps > steps.steps_.capacity()) steps.steps_.reserve(sizes.steps);
  // The sizes are totals, and make_room takes counts of extra elements. For example, 10 commands
  // wanted with 4 present gives 6; with 12 present it gives 0.
  make_room(sizes.commands > commands_.size() ? sizes.commands - commands_.size() : 0,
            sizes.inputs > inputs_.size() ? sizes.inputs - inputs_.size() : 0,
            sizes.words > words_.size() ? sizes.words - words_.size() : 0);
}

// Commands grow first. The input and word loops below then walk `commands_` after its swap, so
// they remap the commands in their new array.
void LoweredTileProgram::make_room(std::size_t commands, std::size_t inputs, std::size_t words) {
  if (const std::size_t capacity = grown_capacity(commands_, commands)) {
    detail::BlockVector<LoweredComputeCommand> grown(commands_.get_allocator());
    grown.reserve(capacity);
    // Commands are moved rather than copied. The old array is freed only when `grown`, which holds
    // the old storage after the swap, goes out of scope.
    std::move(commands_.begin(), commands_.end(), std::back_inserter(grown));
    const Moved<LoweredComputeCommand> move = moved(commands_, grown);
    for (LoweredTileStep& step : steps.steps_) {
      if (auto* compute = std::get_if<LoweredComputeStep>(&step)) compute->command = move(compute->command);
    }
    commands_.swap(grown);
  }
  if (const std::size_t capacity = grown_capacity(inputs_, inputs)) {
    detail::BlockVector<TensorId> grown(inputs_.get_allocator());
    grown.reserve(capacity);
    grown.assign(inputs_.begin(), inputs_.end());
    const Moved<TensorId> move = moved(inputs_, grown);
    // Remaps the input views held by `commands_`.
    for (LoweredComputeCommand& command : commands_) command.inputs = move(command.inputs);
    inputs_.swap(grown);
  }
  if (const std::size_t capacity = grown_capacity(words_, words)) {
    detail::BlockVector<std::uint32_t> grown(words_.get_allocator());
    grown.reserve(capacity);
    grown.assign(words_.begin(), words_.end());
    const Moved<std::uint32_t> move = moved(words_, grown);
    for (LoweredComputeCommand& command : commands_) {
      command.input_addresses = move(command.input_addresses);
      command.arguments = move(command.arguments);
    }
    // Rows in the shared stores lie outside `words_` and pass through unchanged.
    for (LoweredExchangeStep& exchange : exchanges_) exchange.row = move(exchange.row);
    words_.swap(grown);
  }
}

bool LoweredTileProgram::in_shared_stores(ExchangeRow row) const {
  // An empty row counts as shared. The lookup below requires `shared_stores_` to be sorted by
  // start address.
  if (row.empty() || lies_in(row, shared_rows_)) return true;
  // The last store that starts at or before the row.
  const auto after = std::ranges::upper_bound(shared_stores_, row.data(), std::less<const std::uint32_t*>{},
                                              [](std::span<const std::uint32_t> words) { return words.data(); });
  // For example, with stores starting at A < B < C and a row starting between B and C, upper_bound
  // finds C, so the row is checked against B.
  return after != shared_stores_.begin() && lies_in(row, *std::prev(after));
}

void LoweredTileProgram::add_own_exchange(const LoweredExchangeStep& exchange) {
  // The step keeps the address of the element in `exchanges_`, so that element's address must stay
  // stable as more exchanges are added.
  steps.steps_.emplace_back(LoweredExchangeView(&exchanges_.emplace_back(exchange)));
}

void LoweredTileProgram::add_shared_exchange(std::uint32_t phase, std::uint32_t epoch, ExchangeRow row) {
  VRK_ASSERT_MSG(in_shared_stores(row), "a shared exchange row lies in the program's row store");
  add_own_exchange(LoweredExchangeStep{phase, epoch, row});
}

void LoweredTileProgram::add_shared_exchange(const LoweredExchangeStep& exchange) {
  VRK_ASSERT_MSG(in_shared_stores(exchange.row), "a shared exchange row lies in the program's row store");
  // The caller's exchange is viewed, not copied, so it must outlive this program. Copies of the
  // program keep this pointer too.
  steps.steps_.emplace_back(LoweredExchangeView(&exchange));
}

void LoweredTileProgram::add_exchange(std::uint32_t phase, std::uint32_t epoch, std::span<const std::uint32_t> row) {
  // A row of this program's own is copied first: growing would move it.
  std::vector<std::uint32_t> copy;
  // Without the copy, make_room could reallocate `words_` and leave `row` dangling.
  if (lies_in(row, words_)) {
    copy.assign(row.begin(), row.end());
    row = copy;
  }
  // Making room first guarantees the capacity that append_within_capacity asserts.
  make_room(0, 0, row.size());
  add_own_exchange(LoweredExchangeStep{phase, epoch, append_within_capacity(words_, row)});
}

const LoweredComputeCommand& LoweredTileProgram::add_compute(const LoweredComputeCommand& command) {
  // Copies first: the lists may lie in this program's arrays, which growing
  // would move.
  const std::vector<TensorId> inputs(command.inputs.begin(), command.inputs.end());
  const std::vector<std::uint32_t> addresses(command.input_addresses.begin(), command.input_addresses.end());
  const std::vector<std::uint32_t> arguments(command.arguments.begin(), command.arguments.end());
  // The copied command's own views are replaced by the appends in the overload below.
  return add_compute(LoweredComputeCommand(command), inputs, addresses, arguments);
}

const LoweredComputeCommand& LoweredTileProgram::add_compute(LoweredComputeCommand&& command,
                                                             std::span<const TensorId> inputs,
                                                             std::span<const std::uint32_t> input_addresses,
                                                             std::span<const std::uint32_t> arguments) {
  // Input addresses and arguments both go to `words_`, so they are counted together.
  make_room(1, inputs.size(), input_addresses.size() + arguments.size());
  // After make_room, nothing here reallocates `commands_`, so `added` stays valid through the
  // appends. Any later growth remaps the step pointer, but not the reference returned to the
  // caller.
  LoweredComputeCommand& added = commands_.emplace_back(std::move(command));
  added.inputs = append_within_capacity(inputs_, inputs);
  added.input_addresses = append_within_capacity(words_, input_addresses);
  added.arguments = append_within_capacity(words_, arguments);
  steps.steps_.emplace_back(LoweredComputeStep{&added});
  return added;
}

void LoweredTileProgram::push_back(const LoweredTileStep& step) {
  // Rebuilds the step through the add functions, so its lists land in this program's own arrays. A
  // shared exchange's row is copied into `words_` as well.
  if (const auto* exchange = step.exchange()) {
    add_exchange(exchange->phase, exchange->epoch, exchange->row);
  } else if (const auto* compute = step.compute()) {
    if (compute->command) {
      add_compute(*compute->command);
    } else {
      add_compute_without_command();
    }
  } else {
    // A step that is neither an exchange nor a compute step is taken to be idle, and the pointer
    // is used without a check.
    const auto* idle = step.idle_compute();
    add_idle_compute(idle->op, idle->phase);
  }
}

void release_tile_programs(std::vector<LoweredTileProgram>& programs) { vrk_parallel::release_each(programs); }

}  // namespace vrk_compiler
