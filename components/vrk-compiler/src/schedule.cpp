#include "vrk_compiler/schedule.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <sys/mman.h>

#include "cache_state.hpp"
#include "child_splice.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_compiler {

KeyText KeyText::interned(std::string_view text) {
  // Never destroyed: a key may be read while other static objects are torn
  // down. The set's nodes do not move, so the views stay valid.
  static std::mutex* const lock = new std::mutex;
  static std::set<std::string, std::less<>>* const texts = new std::set<std::string, std::less<>>;
  const std::scoped_lock guard(*lock);
  auto found = texts->find(text);
  if (found == texts->end()) found = texts->emplace(text).first;
  return constant(*found);
}

const SpecializationKey SpecializationHandle::empty_key_{};

namespace {

// A key with its hash, computed once per interning.
struct HashedSpecializationKey {
  const SpecializationKey& key;
  std::size_t hash;
};

struct SpecializationKeyHash {
  using is_transparent = void;
  std::size_t operator()(const SpecializationKey& key) const noexcept {
    std::size_t hash = std::hash<std::string_view>()(key.operation.view());
    const auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    for (const std::size_t entry : key.shape) mix(entry);
    mix(key.worker_count);
    mix(std::hash<std::string_view>()(key.role.view()));
    mix(key.alignment);
    return hash;
  }
  std::size_t operator()(const HashedSpecializationKey& probe) const noexcept { return probe.hash; }
};

struct SpecializationKeyEqual {
  using is_transparent = void;
  bool operator()(const SpecializationKey& a, const SpecializationKey& b) const noexcept { return a == b; }
  bool operator()(const HashedSpecializationKey& a, const SpecializationKey& b) const noexcept { return a.key == b; }
  bool operator()(const SpecializationKey& a, const HashedSpecializationKey& b) const noexcept { return a == b.key; }
};

}  // namespace

const SpecializationKey* SpecializationHandle::intern(const SpecializationKey& key) {
  if (key == empty_key_) return &empty_key_;
  // The keys a thread used last, tried before the shared table: the commands
  // of a phase cycle through a few keys. The fields that differ most often
  // are compared first.
  constexpr std::size_t kRecent = 8;
  thread_local std::array<const SpecializationKey*, kRecent> recent{};
  thread_local std::size_t next_recent = 0;
  for (const SpecializationKey* known : recent) {
    if (known != nullptr && known->alignment == key.alignment && known->worker_count == key.worker_count &&
        known->shape == key.shape && known->role == key.role && known->operation == key.operation)
      return known;
  }
  const HashedSpecializationKey probe{key, SpecializationKeyHash()(key)};
  // Never destroyed: a command may be read while other static objects are
  // torn down. The sets' nodes do not move, so the references stay valid.
  // Threads renaming a layer's commands look up keys at once: the table is
  // split into shards with a lock each.
  struct alignas(64) Shard {
    std::mutex lock;
    std::unordered_set<SpecializationKey, SpecializationKeyHash, SpecializationKeyEqual> keys;
  };
  constexpr std::size_t kShards = 32;
  static auto* const shards = new std::array<Shard, kShards>;
  Shard& shard = (*shards)[probe.hash % kShards];
  const SpecializationKey* interned = nullptr;
  {
    const std::scoped_lock guard(shard.lock);
    auto found = shard.keys.find(probe);
    if (found == shard.keys.end()) {
      // The kept copy refers to process-wide texts, so that a key copied out
      // of it (to be changed and interned anew) allocates nothing.
      SpecializationKey kept = key;
      if (kept.operation.is_owned()) kept.operation = KeyText::interned(kept.operation.view());
      if (kept.role.is_owned()) kept.role = KeyText::interned(kept.role.view());
      found = shard.keys.insert(std::move(kept)).first;
    }
    interned = &*found;
  }
  recent[next_recent] = interned;
  next_recent = (next_recent + 1) % kRecent;
  return interned;
}

std::string TensorId::debug() const { return fmt::format("TensorId({})", value); }
std::string OpId::debug() const { return fmt::format("OpId({})", value); }

TensorId AllocationKind::source() const {
  VRK_ASSERT_MSG(tag_ == Tag::HomeAlias, "allocation kind is not HomeAlias");
  return TensorId(value_);
}

std::size_t AllocationKind::phase() const {
  VRK_ASSERT_MSG(tag_ == Tag::ExchangeStaging, "allocation kind is not ExchangeStaging");
  return value_;
}

std::string AllocationKind::debug() const {
  switch (tag_) {
    case Tag::Home:
      return "Home";
    case Tag::HomeAlias:
      return vrk_base::DebugStruct("HomeAlias").field("source", TensorId(value_).debug()).finish();
    case Tag::ExchangeStaging:
      return vrk_base::DebugStruct("ExchangeStaging").field("phase", fmt::format("{}", value_)).finish();
  }
  return "Home";
}

namespace {
std::uint64_t next_schedule_id() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

std::uint64_t AllocationList::next_revision() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

AllocationList::AllocationList() { renew_revisions(); }

AllocationList::AllocationList(std::initializer_list<Allocation> items) : items_(items) {
  renew_revisions();
  recount_largest_tensor();
}

AllocationList::AllocationList(std::vector<Allocation> items) : items_(std::move(items)) {
  renew_revisions();
  recount_largest_tensor();
}

AllocationList::AllocationList(const AllocationList& other)
    : items_(other.items_), largest_tensor_(other.largest_tensor_) {
  renew_revisions();
}

AllocationList::AllocationList(AllocationList&& other) noexcept
    : items_(std::move(other.items_)),
      tile_revision_(other.tile_revision_),
      placement_revision_(other.placement_revision_),
      tensor_revision_(other.tensor_revision_),
      lifetime_revision_(other.lifetime_revision_),
      start_revision_(other.start_revision_),
      earlier_revision_(other.earlier_revision_),
      extensions_(std::move(other.extensions_)),
      earlier_changes_(std::move(other.earlier_changes_)),
      largest_tensor_(other.largest_tensor_) {
  other.items_.clear();
  other.renew_revisions();
}

AllocationList& AllocationList::operator=(const AllocationList& other) {
  if (this != &other) {
    items_ = other.items_;
    largest_tensor_ = other.largest_tensor_;
    renew_revisions();
  }
  return *this;
}

AllocationList& AllocationList::operator=(AllocationList&& other) noexcept {
  if (this != &other) {
    items_ = std::move(other.items_);
    largest_tensor_ = other.largest_tensor_;
    other.items_.clear();
    renew_revisions();
    other.renew_revisions();
  }
  return *this;
}

void AllocationList::recount_largest_tensor() noexcept {
  largest_tensor_ = TensorId{};
  for (const Allocation& allocation : items_) largest_tensor_ = std::max(largest_tensor_, allocation.tensor);
}

void AllocationList::renew_revisions() {
  tile_revision_ = next_revision();
  placement_revision_ = next_revision();
  tensor_revision_ = next_revision();
  lifetime_revision_ = next_revision();
  start_revision_ = next_revision();
  earlier_revision_ = next_revision();
  extensions_.forget_all(lifetime_revision_);
  earlier_changes_.forget_all(earlier_revision_);
}

void AllocationList::ChangeLog::add(std::uint64_t revision, std::size_t index) {
  if (changes.size() == kRemembered) {
    const auto kept = changes.begin() + kRemembered / 2;
    from = std::prev(kept)->first;
    changes.erase(changes.begin(), kept);
  }
  changes.emplace_back(revision, index);
}

std::optional<std::span<const std::pair<std::uint64_t, std::size_t>>> AllocationList::ChangeLog::since(
    std::uint64_t revision) const noexcept {
  if (revision < from) return std::nullopt;
  const auto later = std::ranges::upper_bound(changes, revision, {}, &std::pair<std::uint64_t, std::size_t>::first);
  return std::span<const std::pair<std::uint64_t, std::size_t>>(later, changes.end());
}

void AllocationList::note_extended(std::size_t index) {
  lifetime_revision_ = next_revision();
  // Mostly at rising indices.
  while (!extensions_.changes.empty() && extensions_.changes.back().second >= index) extensions_.changes.pop_back();
  extensions_.add(lifetime_revision_, index);
}

void AllocationList::note_moved_earlier(std::optional<std::size_t> index) {
  earlier_revision_ = next_revision();
  if (index) {
    earlier_changes_.add(earlier_revision_, *index);
  } else {
    earlier_changes_.forget_all(earlier_revision_);
  }
}

std::optional<std::span<const AllocationList::EarlierChange>> AllocationList::moved_earlier_since(
    std::uint64_t revision) const noexcept {
  return earlier_changes_.since(revision);
}

std::size_t AllocationList::lowest_extended_since(std::uint64_t revision) const noexcept {
  const auto later = extensions_.since(revision);
  if (!later) return 0;
  // The first extension after `revision` has the lowest index of those after it.
  return later->empty() ? SIZE_MAX : later->front().second;
}

bool AllocationList::changes_placement(const Allocation& before, const Allocation& after) noexcept {
  // What the occupancy of the whole program sees of an allocation.
  return before.tile != after.tile || before.address != after.address || before.size != after.size ||
         before.live_during(0, kOpenLifetime) != after.live_during(0, kOpenLifetime);
}

void AllocationList::note_change(std::size_t index, const Allocation& before, const Allocation& after) {
  if (before.tile != after.tile) tile_revision_ = next_revision();
  if (changes_placement(before, after)) placement_revision_ = next_revision();
  if (before.live_from < after.live_from) start_revision_ = next_revision();
  if (before.live_until < after.live_until) note_extended(index);
  if (moves_earlier(before, after)) note_moved_earlier(index);
  if (before.tensor != after.tensor) {
    tensor_revision_ = next_revision();
    // Only a change that lowers the largest tensor needs a new count.
    if (largest_tensor_ < after.tensor) {
      largest_tensor_ = after.tensor;
    } else if (before.tensor == largest_tensor_) {
      recount_largest_tensor();
    }
  }
}

namespace {

// Faults in the pages of the list's buffer on the workers, a huge page at a
// time, by windows of 16 MiB: each window when the list first reaches into
// it, as far as the capacity goes. The kernel zeroes a page on its first
// touch, and splicing the layers' allocations into fresh pages cost the
// planning thread more than the copy. Only advice: where the kernel does not
// populate on request, the copy faults the pages in as before.
void populate_new_windows(const std::vector<Allocation>& list, std::size_t start, std::size_t end) {
  constexpr std::size_t kChunk = vrk_base::kHugePageBytes;
  constexpr std::size_t kWindow = 8 * kChunk;
  const auto base = reinterpret_cast<std::uintptr_t>(list.data());
  const std::size_t capacity = list.capacity() * sizeof(Allocation);
  for (std::size_t window = (start * sizeof(Allocation) + kWindow - 1) / kWindow;
       window * kWindow < end * sizeof(Allocation) && window * kWindow < capacity; ++window) {
    const std::size_t last = std::min(capacity, (window + 1) * kWindow);
    vrk_parallel::for_each_step(window * kWindow, last, kChunk, [&](std::size_t first) {
      ::madvise(reinterpret_cast<void*>((base + first) & ~std::uintptr_t{4095}),
                std::min(last, first + kChunk) - first + ((base + first) & 4095), MADV_POPULATE_WRITE);
    });
  }
}

}  // namespace

void AllocationList::make_room_for(std::size_t added) {
  // The list grows geometrically; an exact reserve here would copy the whole
  // list on every splice.
  vrk_base::grow_with_huge_pages(items_, items_.size() + added);
  populate_new_windows(items_, items_.size(), items_.size() + added);
}

void AllocationList::append(AllocationList&& other) {
  if (other.items_.empty()) return other.clear();
  if (items_.empty() || largest_tensor_ < other.largest_tensor_) largest_tensor_ = other.largest_tensor_;
  make_room_for(other.items_.size());
  items_.insert(items_.end(), std::make_move_iterator(other.items_.begin()),
                std::make_move_iterator(other.items_.end()));
  other.clear();
}

void AllocationList::set_tile(std::size_t index, std::uint16_t tile) {
  update(index, [tile](Allocation& a) { a.tile = tile; });
}

void AllocationList::set_address(std::size_t index, std::uint32_t address) {
  update(index, [address](Allocation& a) { a.address = address; });
}

void AllocationList::set_lifetime(std::size_t index, std::size_t live_from, std::size_t live_until) {
  update(index, [live_from, live_until](Allocation& a) {
    a.live_from = live_from;
    a.live_until = live_until;
  });
}

void AllocationList::pop_back() {
  VRK_ASSERT_MSG(!items_.empty(), "pop_back on an empty allocation list");
  const TensorId removed = items_.back().tensor;
  items_.pop_back();
  renew_revisions();
  if (removed == largest_tensor_) recount_largest_tensor();
}

void AllocationList::clear() {
  items_.clear();
  renew_revisions();
}

ScheduleIdentity::ScheduleIdentity()
    : id_(next_schedule_id()), caches_(std::make_unique<detail::ScheduleCaches>()) {}

ScheduleIdentity::ScheduleIdentity(const ScheduleIdentity&) : ScheduleIdentity() {}

ScheduleIdentity::ScheduleIdentity(ScheduleIdentity&& other) noexcept : id_(other.id_), caches_(std::move(other.caches_)) {
  other.renew();
}

ScheduleIdentity& ScheduleIdentity::operator=(const ScheduleIdentity& other) {
  // The target now holds other content: it must not match its old caches.
  if (this != &other) renew();
  return *this;
}

ScheduleIdentity& ScheduleIdentity::operator=(ScheduleIdentity&& other) noexcept {
  if (this != &other) {
    id_ = other.id_;
    caches_ = std::move(other.caches_);
    other.renew();
  }
  return *this;
}

ScheduleIdentity::~ScheduleIdentity() = default;

void ScheduleIdentity::renew() {
  id_ = next_schedule_id();
  caches_ = std::make_unique<detail::ScheduleCaches>();
}

void Schedule::discard_profile_metadata(std::size_t first, std::size_t last) {
  VRK_ASSERT_MSG(first <= last && last <= phases.size(), "profile metadata range outside the phase list");
  // A range holds a few hundred distinct keys: each is stripped once, and one
  // without shape or role (stripped before, or never given them) stays as it
  // is.
  KeyChangeCache stripped_keys;
  const auto strip = [](SpecializationHandle from) -> SpecializationHandle {
    if (from->shape.empty() && from->role.empty()) return from;
    SpecializationKey key = *from;
    key.shape.clear();
    key.role = KeyText();
    return key;
  };
  for (std::size_t p = first; p < last; ++p) {
    ComputePhase* compute = phases[p].compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      command.specialization = stripped_keys(command.specialization, strip);
      command.metadata.clear();
    }
  }
}

CompileResult<void> append_child_schedule(Schedule& parent, Schedule& child) {
  const auto unchanged = [](Allocation&) {};
  return detail::splice_child_schedule(parent, child, unchanged, unchanged);
}

}  // namespace vrk_compiler
