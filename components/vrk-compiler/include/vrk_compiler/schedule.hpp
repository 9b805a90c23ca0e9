#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_compiler/command_metadata.hpp"
#include "vrk_compiler/error.hpp"
#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/inline_vector.hpp"

namespace vrk_exchange {
class Topology;
}

namespace vrk_compiler {

class AllocationIndex;
struct LoweredExchangePhase;  // exchange_lowering.hpp
struct LoweredTileProgram;    // tile_program.hpp

// Text of a specialization key: a reference to a constant name (a string
// literal, never copied) or owned text composed while planning. Copying keeps
// references as references and copies owned text. Commands hold keys through
// a `SpecializationHandle`, whose kept keys refer to process-wide texts.
class KeyText {
 public:
  constexpr KeyText() = default;
  // A string literal is a constant name and is referenced, not copied.
  template <std::size_t N>
  constexpr KeyText(const char (&literal)[N]) : data_(literal), size_(static_cast<std::uint32_t>(N - 1)) {
    static_assert(N - 1 <= UINT32_MAX);
  }
  KeyText(std::string owned) { own(owned); }
  KeyText(const KeyText& other) {
    if (other.is_owned_) {
      own(other.view());
    } else {
      data_ = other.data_;
      size_ = other.size_;
    }
  }
  constexpr KeyText(KeyText&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        is_owned_(std::exchange(other.is_owned_, false)) {}
  KeyText& operator=(const KeyText& other) {
    if (this != &other) *this = KeyText(other);
    return *this;
  }
  KeyText& operator=(KeyText&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      is_owned_ = std::exchange(other.is_owned_, false);
    }
    return *this;
  }
  constexpr ~KeyText() { release(); }

  // A reference to text that outlives every key (a constant name).
  static constexpr KeyText constant(std::string_view text) {
    KeyText key;
    key.data_ = text.data();
    key.size_ = checked_size(text.size());
    return key;
  }
  // A reference to a process-wide copy of `text`, made once per distinct
  // text: for names composed while planning that many commands share, which
  // then cost no allocation per command. Safe from any thread.
  static KeyText interned(std::string_view text);
  static KeyText owned(std::string_view text) {
    KeyText key;
    key.own(text);
    return key;
  }

  constexpr std::string_view view() const noexcept { return std::string_view(data_, size_); }
  constexpr operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  bool is_owned() const noexcept { return is_owned_; }
  bool empty() const noexcept { return size_ == 0; }

  // The same constant or interned text is equal without reading it.
  friend bool operator==(const KeyText& a, const KeyText& b) noexcept {
    return a.size_ == b.size_ && (a.data_ == b.data_ || a.view() == b.view());
  }
  friend bool operator==(const KeyText& a, std::string_view b) noexcept { return a.view() == b; }
  template <std::size_t N>
  friend bool operator==(const KeyText& a, const char (&b)[N]) noexcept {
    return a.view() == std::string_view(b, N - 1);
  }
  friend auto operator<=>(const KeyText& a, const KeyText& b) noexcept { return a.view() <=> b.view(); }

 private:
  static constexpr std::uint32_t checked_size(std::size_t size) {
    if (size > UINT32_MAX) vrk_base::assertion_failed("size <= UINT32_MAX", __FILE__, __LINE__, "key text over 4 GiB");
    return static_cast<std::uint32_t>(size);
  }
  void own(std::string_view text) {
    const std::uint32_t size = checked_size(text.size());
    char* copy = size == 0 ? nullptr : new char[size];
    if (size != 0) std::memcpy(copy, text.data(), size);
    release();
    data_ = copy;
    size_ = size;
    is_owned_ = true;
  }
  constexpr void release() noexcept {
    if (is_owned_) delete[] data_;
    is_owned_ = false;
  }

  const char* data_ = nullptr;
  std::uint32_t size_ = 0;
  bool is_owned_ = false;
};

// The small lists of a command, kept inside it: every command has at most
// three inputs and nearly every one at most four arguments and three sizes.
using CommandInputs = InlineVector<TensorId, 3>;
using CommandArguments = InlineVector<std::uint32_t, 4>;
using CommandShape = InlineVector<std::size_t, 3>;
static_assert(sizeof(CommandInputs) == 16);

// Selects and specialises the device kernel of a command.

struct SpecializationKey {
  KeyText operation{};  // device symbol: "vrk_stack_" + operation
  CommandShape shape{};
  std::uint8_t worker_count = 0;
  KeyText role{};
  std::uint32_t alignment = 0;

  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

// A command's specialization key, held as a reference to the one process-wide
// copy of its value. Millions of commands share some tens of thousands of
// keys, so a command holds eight bytes instead of its own key. The copies are immutable
// and live as long as the process, and two handles are equal exactly when
// their keys are: equality and hashing look at the reference alone. Handles
// have no order; whatever orders commands orders them by the key's value.
class SpecializationHandle {
 public:
  // The empty key.
  constexpr SpecializationHandle() noexcept : key_(&empty_key_) {}
  // Interns `key`: safe from any thread, and cheap when the thread asked for
  // the same key lately (most commands of a phase share one).
  SpecializationHandle(const SpecializationKey& key) : key_(intern(key)) {}

  const SpecializationKey& operator*() const noexcept { return *key_; }
  const SpecializationKey* operator->() const noexcept { return key_; }
  operator const SpecializationKey&() const noexcept { return *key_; }
  const SpecializationKey* get() const noexcept { return key_; }

  friend bool operator==(SpecializationHandle a, SpecializationHandle b) noexcept { return a.key_ == b.key_; }

 private:
  static const SpecializationKey* intern(const SpecializationKey& key);

  // Zero-initialised before any constructor runs, which is its value too.
  static const SpecializationKey empty_key_;
  const SpecializationKey* key_;
};

// One tile's call of a device kernel in a compute phase.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output{};
  CommandInputs inputs{};
  CommandArguments arguments{};
  SpecializationHandle specialization{};
  CommandMetadata metadata{};

  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};
static_assert(sizeof(SpecializationHandle) == sizeof(void*), "a command holds a reference to its key, not the key");

// One send of an exchange phase.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor{};
  std::uint32_t bytes = 0;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};
static_assert(sizeof(Transfer) == 12);

struct ComputePhase {
  OpId op{};
  std::vector<KernelCommand> commands{};

  friend bool operator==(const ComputePhase&, const ComputePhase&) = default;
};

struct ExchangePhase {
  std::vector<Transfer> transfers{};

  friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};

// One step of a schedule: `Compute` or `Exchange`.
struct Phase : std::variant<ComputePhase, ExchangePhase> {
  using Compute = ComputePhase;
  using Exchange = ExchangePhase;
  using std::variant<ComputePhase, ExchangePhase>::variant;

  bool is_compute() const noexcept { return std::holds_alternative<ComputePhase>(*this); }
  bool is_exchange() const noexcept { return std::holds_alternative<ExchangePhase>(*this); }
  ComputePhase* compute() noexcept { return std::get_if<ComputePhase>(this); }
  const ComputePhase* compute() const noexcept { return std::get_if<ComputePhase>(this); }
  ExchangePhase* exchange() noexcept { return std::get_if<ExchangePhase>(this); }
  const ExchangePhase* exchange() const noexcept { return std::get_if<ExchangePhase>(this); }
};

// What the bytes of an allocation are to its tensor.
class AllocationKind {
 public:
  enum class Tag : std::uint8_t { Home, HomeAlias, ExchangeStaging };
  // The largest phase a staging kind holds.
  static constexpr std::size_t kLargestPhase = std::numeric_limits<std::uint32_t>::max();

  constexpr AllocationKind() = default;
  static constexpr AllocationKind home() { return AllocationKind(Tag::Home, 0); }
  // A view inside a home of tensor `source` on the same tile.
  static constexpr AllocationKind home_alias(TensorId source) {
    return AllocationKind(Tag::HomeAlias, source.value);
  }
  // A receive buffer that exchange phase `phase` fills; a phase past
  // kLargestPhase ends the process.
  static constexpr AllocationKind exchange_staging(std::size_t phase) {
    const std::optional<std::uint32_t> number = vrk_base::narrow<std::uint32_t>(phase);
    if (!number)
      vrk_base::assertion_failed("phase <= kLargestPhase", __FILE__, __LINE__, "exchange phase over 32 bits");
    return AllocationKind(Tag::ExchangeStaging, *number);
  }

  constexpr Tag tag() const noexcept { return tag_; }
  constexpr bool is_home() const noexcept { return tag_ == Tag::Home; }
  constexpr bool is_home_alias() const noexcept { return tag_ == Tag::HomeAlias; }
  constexpr bool is_exchange_staging() const noexcept { return tag_ == Tag::ExchangeStaging; }
  constexpr bool has_home_address() const noexcept { return tag_ != Tag::ExchangeStaging; }

  // The field of `HomeAlias` / `ExchangeStaging`; asserted to be that case.
  TensorId source() const;
  std::size_t phase() const;

  friend constexpr bool operator==(AllocationKind, AllocationKind) = default;

  // "Home", "HomeAlias { source: TensorId(5) }", "ExchangeStaging { phase: 3 }"
  std::string debug() const;

 private:
  constexpr AllocationKind(Tag tag, std::uint32_t value) : tag_(tag), value_(value) {}

  Tag tag_ = Tag::Home;
  std::uint32_t value_ = 0;  // the source tensor's number or the phase
};
static_assert(sizeof(AllocationKind) == 8);

// The placement of one tensor in one tile's SRAM for phases [live_from, live_until).
struct Allocation {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;  // exclusive; kOpenLifetime is open
  AllocationKind kind{};

  // Live during some phase of [from, until): the one liveness test of all allocators.
  constexpr bool live_during(std::size_t from, std::size_t until) const noexcept {
    return live_from < until && from < live_until;
  }

  friend bool operator==(const Allocation&, const Allocation&) = default;
};
// A full-size schedule holds over ten million allocations.
static_assert(sizeof(Allocation) == 40);

// The allocation list of a schedule. Reading is free (indexing, iteration,
// a span or a const vector view); appending goes through push_back and its
// like; an allocation already in the list changes only through set_tile,
// set_address, set_lifetime and update, and leaves only through pop_back and
// clear. That is what keeps the caches built over the list right: the
// per-tile index behind find_free_region's schedule forms, MemoryPolicy's
// occupancy cache and the schedule's tensor and lifetime indexes take in
// appended allocations incrementally and rebuild when a revision below tells
// them that a counted allocation changed.
class AllocationList {
 public:
  using value_type = Allocation;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using const_reference = const Allocation&;
  using reference = const Allocation&;
  using const_iterator = std::vector<Allocation>::const_iterator;
  using iterator = const_iterator;

  AllocationList();
  AllocationList(std::initializer_list<Allocation> items);
  AllocationList(std::vector<Allocation> items);
  // A copy, and the target of an assignment, start new revisions; a move
  // carries the revisions along and leaves the source empty with new ones.
  AllocationList(const AllocationList& other);
  AllocationList(AllocationList&& other) noexcept;
  AllocationList& operator=(const AllocationList& other);
  AllocationList& operator=(AllocationList&& other) noexcept;
  ~AllocationList() = default;

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const Allocation& operator[](std::size_t index) const noexcept { return items_[index]; }
  const Allocation& front() const noexcept { return items_.front(); }
  const Allocation& back() const noexcept { return items_.back(); }
  const Allocation* data() const noexcept { return items_.data(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const std::vector<Allocation>& items() const noexcept { return items_; }
  operator const std::vector<Allocation>&() const noexcept { return items_; }

  void reserve(std::size_t count) { vrk_base::reserve_with_huge_pages(items_, count); }
  void push_back(const Allocation& allocation) {
    make_room();
    items_.push_back(allocation);
    note_appended(items_.back().tensor);
  }
  void push_back(Allocation&& allocation) {
    make_room();
    items_.push_back(std::move(allocation));
    note_appended(items_.back().tensor);
  }
  template <class... Args>
  const Allocation& emplace_back(Args&&... args) {
    make_room();
    const Allocation& added = items_.emplace_back(std::forward<Args>(args)...);
    note_appended(added.tensor);
    return added;
  }
  // Appends every allocation of `other`, which is left empty.
  void append(AllocationList&& other);
  // Appends every allocation of `other` as `change` (bool(Allocation&))
  // leaves its copy, in one pass, and empties `other`. When `change` returns
  // false, nothing is appended, `other` stays as it was and the result is
  // false.
  template <class F>
  bool append_changed(AllocationList&& other, F&& change) {
    const std::size_t kept = items_.size();
    const TensorId kept_largest = largest_tensor_;
    make_room_for(other.items_.size());
    for (const Allocation& allocation : other.items_) {
      Allocation& added = items_.emplace_back(allocation);
      if (!change(added)) {
        items_.resize(kept);
        largest_tensor_ = kept_largest;
        return false;
      }
      note_appended(added.tensor);
    }
    other.clear();
    return true;
  }

  void set_tile(std::size_t index, std::uint16_t tile);
  void set_address(std::size_t index, std::uint32_t address);
  void set_lifetime(std::size_t index, std::size_t live_from, std::size_t live_until);
  // Any other change of one allocation: `change` receives it by reference.
  template <class F>
  void update(std::size_t index, F&& change) {
    const Allocation before = items_.at(index);
    std::forward<F>(change)(items_[index]);
    note_change(index, before, items_[index]);
  }

  // Applies `change` to every allocation in order, as one change of the list.
  template <class F>
  void update_each(F&& change) {
    bool tiles_changed = false;
    bool placement_changed = false;
    bool tensors_changed = false;
    bool lifetimes_extended = false;
    bool starts_delayed = false;
    bool moved_earlier = false;
    for (Allocation& allocation : items_) {
      const Allocation before = allocation;
      change(allocation);
      tiles_changed = tiles_changed || before.tile != allocation.tile;
      placement_changed = placement_changed || changes_placement(before, allocation);
      tensors_changed = tensors_changed || before.tensor != allocation.tensor;
      lifetimes_extended = lifetimes_extended || before.live_until < allocation.live_until;
      starts_delayed = starts_delayed || before.live_from < allocation.live_from;
      moved_earlier = moved_earlier || moves_earlier(before, allocation);
    }
    if (tiles_changed) tile_revision_ = next_revision();
    if (placement_changed) placement_revision_ = next_revision();
    if (tensors_changed) tensor_revision_ = next_revision();
    if (lifetimes_extended) note_extended(0);
    if (starts_delayed) start_revision_ = next_revision();
    if (moved_earlier) note_moved_earlier(std::nullopt);
    recount_largest_tensor();
  }

  void pop_back();
  void clear();

  // Change counters, each drawn from one process-wide sequence so that no two
  // states of any lists share a value. `tile_revision` moves when an
  // allocation in the list changes tile or leaves; `placement_revision` also
  // when one changes its address or size or starts or stops being live at
  // some phase; `tensor_revision` when one changes tensor or leaves;
  // `lifetime_revision` when one's lifetime comes to end later than before
  // or one leaves; `start_revision` when one's lifetime comes to start later
  // than before or one leaves; `earlier_revision` when one's lifetime comes
  // to end earlier or to start earlier than before, or one leaves. Appending
  // moves none of them.
  std::uint64_t tile_revision() const noexcept { return tile_revision_; }
  std::uint64_t placement_revision() const noexcept { return placement_revision_; }
  std::uint64_t tensor_revision() const noexcept { return tensor_revision_; }
  std::uint64_t lifetime_revision() const noexcept { return lifetime_revision_; }
  std::uint64_t start_revision() const noexcept { return start_revision_; }
  std::uint64_t earlier_revision() const noexcept { return earlier_revision_; }
  // The lowest index whose lifetime has come to end later since the list's
  // lifetime revision was `revision`: SIZE_MAX when none has, 0 when the list
  // cannot tell (a revision older than those it remembers).
  std::size_t lowest_extended_since(std::uint64_t revision) const noexcept;
  // The allocations whose lifetime has come to end or to start earlier since
  // the list's earlier revision was `revision`: the revision each change made
  // and the allocation's index, in the order of the changes; nullopt when the
  // list cannot tell (a revision older than those it remembers).
  using EarlierChange = std::pair<std::uint64_t, std::size_t>;
  std::optional<std::span<const EarlierChange>> moved_earlier_since(std::uint64_t revision) const noexcept;

  // The largest tensor of any allocation in the list (nullopt when it is
  // empty), kept by every change so that numbering new tensors after it
  // costs no pass over the list.
  std::optional<TensorId> largest_tensor() const noexcept {
    if (items_.empty()) return std::nullopt;
    return largest_tensor_;
  }

  friend bool operator==(const AllocationList& a, const AllocationList& b) { return a.items_ == b.items_; }

 private:
  static bool changes_placement(const Allocation& before, const Allocation& after) noexcept;
  static bool moves_earlier(const Allocation& before, const Allocation& after) noexcept {
    return after.live_until < before.live_until || after.live_from < before.live_from;
  }
  static std::uint64_t next_revision() noexcept;
  void note_change(std::size_t index, const Allocation& before, const Allocation& after);
  // A new lifetime revision: the lifetime of allocation `index` (0 for any)
  // came to end later.
  void note_extended(std::size_t index);
  // A new earlier revision: the lifetime of allocation `index` (nullopt for
  // any) came to end or to start earlier.
  void note_moved_earlier(std::optional<std::size_t> index);
  void renew_revisions();
  void note_appended(TensorId tensor) noexcept {
    if (items_.size() == 1 || largest_tensor_ < tensor) largest_tensor_ = tensor;
  }
  void recount_largest_tensor() noexcept;
  // Lists grow to hundreds of megabytes: their buffers take huge pages.
  void make_room() {
    if (items_.size() == items_.capacity()) vrk_base::grow_with_huge_pages(items_, items_.size() + 1);
  }
  // Room for `added` more allocations at once, their pages faulted in ahead.
  void make_room_for(std::size_t added);

  std::vector<Allocation> items_;
  std::uint64_t tile_revision_ = 0;
  std::uint64_t placement_revision_ = 0;
  std::uint64_t tensor_revision_ = 0;
  std::uint64_t lifetime_revision_ = 0;
  std::uint64_t start_revision_ = 0;
  std::uint64_t earlier_revision_ = 0;
  // Changes of one kind since revision `from`: the revision each made and the
  // allocation's index, in the order of the changes. Planning makes thousands
  // per encoder layer; past kRemembered, the older half is forgotten.
  struct ChangeLog {
    static constexpr std::size_t kRemembered = 4096;
    std::vector<std::pair<std::uint64_t, std::size_t>> changes;
    std::uint64_t from = 0;

    void forget_all(std::uint64_t revision) {
      changes.clear();
      from = revision;
    }
    void add(std::uint64_t revision, std::size_t index);
    // The changes after `revision`; nullopt when the log cannot tell.
    std::optional<std::span<const std::pair<std::uint64_t, std::size_t>>> since(std::uint64_t revision) const noexcept;
  };
  // The lifetime extensions, both revisions and indices ascending (an
  // extension at an index no lower than a later one's tells nothing more).
  ChangeLog extensions_;
  // The changes that moved a lifetime earlier.
  ChangeLog earlier_changes_;
  TensorId largest_tensor_{};  // meaningful only while the list is not empty
};

namespace detail {
struct ScheduleCaches;
}

// Identity of a schedule for the caches keyed by it. A schedule keeps its
// identity when it is moved; a copy, an assignment target and a moved-from
// schedule get a fresh one, so no two live schedules ever share an identity.
// It also owns the schedule's indexes over its allocations (per tile, per
// tensor, by lifetime, and the whole-program occupancy), which the schedule
// forms of the allocation queries use and which follow the allocation list's
// revisions.
class ScheduleIdentity {
 public:
  ScheduleIdentity();
  ScheduleIdentity(const ScheduleIdentity&);
  ScheduleIdentity(ScheduleIdentity&& other) noexcept;
  ScheduleIdentity& operator=(const ScheduleIdentity&);
  ScheduleIdentity& operator=(ScheduleIdentity&& other) noexcept;
  ~ScheduleIdentity();

  std::uint64_t id() const noexcept { return id_; }
  detail::ScheduleCaches& caches() const noexcept { return *caches_; }

  // Identities never take part in comparing schedules.
  friend bool operator==(const ScheduleIdentity&, const ScheduleIdentity&) noexcept { return true; }

 private:
  void renew();

  std::uint64_t id_ = 0;
  std::unique_ptr<detail::ScheduleCaches> caches_;
};

// The compiled program of all tiles.
struct Schedule {
  std::vector<Phase> phases{};
  AllocationList allocations{};
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram{};
  // Not part of the program: see ScheduleIdentity.
  ScheduleIdentity identity{};

  // Checks the SRAM allocations before packaging: tile range, 32-bit address
  // overflow, backing of aliases, no overlap of live allocations on a tile.
  CompileResult<void> validate_allocations() const;

  // One program per tile (`tile_count` of them, in tile order): an exchange
  // step per epoch of every exchange phase, with the tile's own timed program
  // or the shared inactive row, and per compute phase the tile's commands with
  // resolved addresses or one idle step. The topology serves the exchanges
  // only. Nothing partial is returned on failure.
  CompileResult<std::vector<LoweredTileProgram>> lower_tile_programs(const vrk_exchange::Topology& topology) const;
  // The same for a schedule whose phases have no reader after it: each
  // exchange phase is left without its transfers and each compute phase
  // without its commands once they are lowered, so that the programs take
  // the heap the lists leave. Everything else stays. On failure the phases
  // lowered before it are left released.
  CompileResult<std::vector<LoweredTileProgram>> lower_tile_programs_releasing_phases(
      const vrk_exchange::Topology& topology);

  // Lowers every exchange phase, in phase order, into statically timed
  // per-tile programs; `allocation_index` must index this schedule's
  // allocations.
  CompileResult<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
      const vrk_exchange::Topology& topology, const AllocationIndex& allocation_index) const;

  // Empties shape, role and metadata of the commands of compute phases in
  // [first, last); everything else stays. The range must lie within `phases`.
  void discard_profile_metadata(std::size_t first, std::size_t last);

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// Splices `child` onto the end of `parent`: the child's phases, lifetimes,
// staging phases and operation ids are shifted by the parent's phase count
// first, so a failure leaves the parent untouched. Afterwards the child has
// no phases and no allocations.
CompileResult<void> append_child_schedule(Schedule& parent, Schedule& child);

}  // namespace vrk_compiler

template <>
struct std::hash<vrk_compiler::SpecializationHandle> {
  std::size_t operator()(vrk_compiler::SpecializationHandle handle) const noexcept {
    return std::hash<const vrk_compiler::SpecializationKey*>()(handle.get());
  }
};

namespace vrk_compiler {

// The keys a change of keys makes, each asked of the change once: millions of
// commands share some tens of thousands of keys, and commands in a row mostly
// share one. The change must give the same key for the same key whenever it
// is asked. One cache per thread.
class KeyChangeCache {
 public:
  // The key `change` (SpecializationHandle of SpecializationHandle) makes of
  // `from`.
  template <class Change>
  SpecializationHandle operator()(SpecializationHandle from, Change&& change) {
    if (!last_ || from != last_->first) {
      auto [found, added] = made_.try_emplace(from, from);
      if (added) found->second = std::forward<Change>(change)(from);
      last_.emplace(from, found->second);
    }
    return last_->second;
  }

 private:
  std::unordered_map<SpecializationHandle, SpecializationHandle> made_;
  std::optional<std::pair<SpecializationHandle, SpecializationHandle>> last_;
};

}  // namespace vrk_compiler
