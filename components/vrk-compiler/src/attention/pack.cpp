// One packing step of an appended attention: each head's columns of the
// row-sharded Q, K or V are copied into the plan's query buffers or key or
// value blocks, one command per (destination range, overlapping shard), with
// remote slices staged in the destination's exchange window.
#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "command_names.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"

namespace vrk_compiler::attention {

namespace {

using rowwise::kPanelColumns;
using rowwise::kPanelRowBytes;

// Both row offsets of a copy travel in one argument word as 10-bit fields.
constexpr std::uint32_t kRowOffsetLimit = 1024;
// Each staged slice on a destination tile starts on a 32-byte boundary: the cursor moves to the
// slice end rounded up, so a 100-byte slice staged at an aligned cursor C moves it to C + 128.
constexpr std::uint32_t kStagingAlignment = 32;

// One destination buffer and what fills it.
struct PackTarget {
  std::uint16_t row_start = 0;  // first source row (sequences one after another)
  // Count of destination rows, filled from source rows row_start up to row_start + rows.
  std::uint16_t rows = 0;
  // Selects the source columns head × head_dimension onward.
  std::uint16_t head = 0;
  // Tile that runs the copy command, and where slices from shards on other tiles are staged.
  std::uint16_t destination_tile = 0;
  TensorId output{};
  // Kernel name; the copy key compares and hashes it by pointer, not by text.
  const char* operation = "";
};

// What a copy's key and metadata are made of. Every encoder layer packs its
// attention from shards of the same rows, so the same copies recur in each
// layer but for their tensors and addresses.
struct PackCopy {
  // Compared by address through the defaulted equality, so the same name at two addresses gives
  // two cache entries.
  const char* operation = "";
  std::uint32_t shard_rows = 0;
  std::uint32_t source_row_start = 0;
  std::uint32_t copy_rows = 0;
  std::uint32_t target_rows = 0;
  std::uint32_t head_dimension = 0;
  std::uint32_t head = 0;
  // Absolute source row where the copy starts, shard.row_start + source_row_start; it appears in
  // the role text and the metadata.
  std::uint32_t shard_row = 0;
  std::uint32_t destination_row_start = 0;
  friend bool operator==(const PackCopy&, const PackCopy&) = default;
};

struct PackCopyHash {
  std::size_t operator()(const PackCopy& copy) const noexcept {
    // Mixes all nine fields, the operation by its pointer value, matching the defaulted equality.
    return detail::hash_numbers({reinterpret_cast<std::uintptr_t>(copy.operation), copy.shard_rows,
                                 copy.source_row_start, copy.copy_rows, copy.target_rows, copy.head_dimension,
                                 copy.head, copy.shard_row, copy.destination_row_start});
  }
};

using PackNames = detail::CommandNameCache<PackCopy, PackCopyHash>;

// Builds a copy's specialization key and metadata once per distinct PackCopy; for head 2,
// shard_row 64 and 32 rows the role reads "head-2-rows-64..96".
detail::CommandNames pack_names(const PackCopy& copy) {
  return detail::CommandNames{
      .specialization =
          SpecializationKey{
              .operation = KeyText::constant(copy.operation),
              .shape = {copy.shard_rows, copy.source_row_start, copy.copy_rows, copy.target_rows, copy.head_dimension},
              .worker_count = kAttentionWorkerCount,
              .role = KeyText(
                  fmt::format("head-{}-rows-{}..{}", copy.head, copy.shard_row, copy.shard_row + copy.copy_rows)),
              .alignment = 8},
      .metadata = {{"row_start", fmt::format("{}", copy.shard_row)},
                   {"rows", fmt::format("{}", copy.copy_rows)},
                   {"destination_row_start", fmt::format("{}", copy.destination_row_start)},
                   {"head", fmt::format("{}", copy.head)}},
  };
}

// Gathers one exchange phase and one compute phase for a single pack call. Their indices are fixed
// at construction from the current phase count, and finish appends them in that order, so nothing
// else may add phases to the schedule in between.
class PackStep {
 public:
  PackStep(Schedule& schedule, std::size_t& next_tensor, std::span<const RowShardPlacement> source,
           std::uint16_t head_dimension)
      : schedule_(schedule),
        next_tensor_(next_tensor),
        source_(source),
        head_dimension_(head_dimension),
        exchange_phase_(schedule.phases.size()),
        compute_phase_(exchange_phase_ + 1),
        compute_{.op = OpId(compute_phase_)} {}

  // Covers one destination range from the source shards, in list order.
  CompileResult<void> append_range(const PackTarget& target) {
    // The end is computed in 32 bits, so a range ending past 65535 cannot wrap before it is
    // compared with the shard ends.
    const std::uint32_t row_end = std::uint32_t{target.row_start} + target.rows;
    std::uint16_t covered = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    // Every shard overlapping the range yields one copy; for range 100..164 and shard 128..256 the
    // overlap is 128..164, so 36 rows go from shard row 0 to destination row 28.
    for (const RowShardPlacement& shard : source_) {
      const std::uint32_t shard_end = std::uint32_t{shard.row_start} + shard.rows;
      const std::uint32_t overlap_start = std::max<std::uint32_t>(target.row_start, shard.row_start);
      const std::uint32_t overlap_end = std::min(row_end, shard_end);
      // Shards that miss the range, including empty ones, add nothing.
      if (overlap_start >= overlap_end) continue;
      const std::uint32_t copy_rows = overlap_end - overlap_start;
      // On failure the caller returns without calling finish, so this step's phases are never
      // added; allocations already pushed to the schedule remain.
      VRK_TRY(append(shard, target, overlap_start - shard.row_start, overlap_start - target.row_start, copy_rows));
      // The running total is summed in 32 bits and must still fit 16 bits, the width of
      // target.rows.
      auto sum = vrk_base::checked_add<std::uint32_t>(covered, copy_rows);
      auto narrowed = sum ? vrk_base::narrow<std::uint16_t>(*sum) : std::nullopt;
      if (!narrowed) return graph_error("attention packed row coverage overflow");
      covered = *narrowed;
      spans.emplace_back(overlap_start, overlap_end);
    }
    // A total that differs from target.rows already fails below, so the costlier union count runs
    // only when the totals match.
    if (covered == target.rows) {
      // Shards that cover some rows twice and others not at all can add up
      // to the right count; only the distinct rows fill the buffer.
      covered = distinct_rows(spans);
    }
    if (covered != target.rows) {
      return graph_error(
          fmt::format("attention rows {}..{} have only {} source rows", target.row_start, row_end, covered));
    }
    return {};
  }

  // Call once, after all ranges; it moves out both phases.
  void finish() {
    // The lists stay until lowering: no room left from their growth.
    exchange_.transfers.shrink_to_fit();
    compute_.commands.shrink_to_fit();
    schedule_.phases.emplace_back(std::move(exchange_));
    schedule_.phases.emplace_back(std::move(compute_));
  }

 private:
  // Sorts spans by start and adds only the part of each span past the furthest end seen; spans
  // (0,48) and (16,32) give 48, not 64.
  static std::uint16_t distinct_rows(std::vector<std::pair<std::uint32_t, std::uint32_t>>& spans) {
    std::stable_sort(spans.begin(), spans.end());
    std::uint32_t distinct = 0, reached = 0;
    for (const auto& [start, end] : spans) {
      const std::uint32_t from = std::max(start, reached);
      if (end > from) distinct += end - from;
      reached = std::max(reached, end);
    }
    // At most the destination's rows: every span lies inside its range.
    return static_cast<std::uint16_t>(distinct);
  }

  // One copy of `copy_rows` rows of the head's columns from one shard.
  CompileResult<void> append(const RowShardPlacement& shard, const PackTarget& target, std::uint32_t source_row_start,
                             std::uint32_t destination_row_start, std::uint32_t copy_rows) {
    // Both offsets share one argument word, the destination shifted left by 10, so an offset of
    // 1024 or more would spill into the neighboring field.
    if (source_row_start >= kRowOffsetLimit || destination_row_start >= kRowOffsetLimit) {
      return graph_error("attention pack block-local row offset exceeds 10-bit ABI");
    }
    const std::uint32_t h = head_dimension_;
    const std::uint32_t s = shard.rows;
    // The whole panels that hold the head's columns, over all rows of the shard.
    const std::uint32_t column = std::uint32_t{target.head} * h;
    // Source shards are stored as panels of kPanelColumns columns; the head's first column falls
    // in this panel at this offset.
    const std::uint32_t source_panel = column / kPanelColumns;
    const std::uint32_t source_offset = column % kPanelColumns;
    // The head's width plus its offset is rounded up to whole panels, so a head that straddles a
    // panel boundary moves two or more panels.
    const std::uint32_t source_columns = vrk_base::align_up<std::uint32_t>(source_offset + h, kPanelColumns);
    // Two bytes per element, over every row of the shard, not just the copied rows; the limit is
    // checked even for copies that stay on the same tile.
    const std::uint64_t bytes = std::uint64_t{source_columns} * s * 2;
    if (bytes > kAttentionTransferLimit) {
      return graph_error(fmt::format("attention source shard is {} bytes, larger than one exchange transfer", bytes));
    }
    const auto size = static_cast<std::uint32_t>(bytes);

    // The id is taken before the address checks, so a failing copy still uses one up.
    const TensorId alias(next_tensor_++);
    // Each panel of the shard takes s × kPanelRowBytes bytes, so panel p begins p of those strides
    // after the shard's address.
    const std::uint64_t source_address = std::uint64_t{shard.address} + std::uint64_t{source_panel} * s * kPanelRowBytes;
    if (source_address > std::numeric_limits<std::uint32_t>::max()) {
      return memory_error("attention source address overflow");
    }
    schedule_.allocations.push_back(Allocation{alias, shard.tile, static_cast<std::uint32_t>(source_address), size,
                                               exchange_phase_, compute_phase_ + 1,
                                               AllocationKind::home_alias(shard.tensor)});

    // A shard on the destination tile is read in place; only remote shards get a transfer and a
    // staging slot.
    if (shard.tile != target.destination_tile) {
      // A tile's cursor starts at the exchange window base the first time a copy targets it and
      // persists across all ranges of this step, so slices for different buffers on one tile never
      // overlap.
      std::uint32_t& cursor = staging_cursors_.try_emplace(target.destination_tile, kExchangeWindowBase).first->second;
      const std::uint32_t staged = cursor;
      const std::uint64_t end = std::uint64_t{staged} + size;
      const std::uint64_t next = vrk_base::align_up<std::uint64_t>(end, kStagingAlignment);
      if (next > std::numeric_limits<std::uint32_t>::max()) return memory_error("attention staging address overflow");
      // The aligned end is checked, so a slice that would fit only without its padding still
      // fails.
      if (next > kExchangeWindowLimit) {
        return memory_error(
            fmt::format("attention packing exhausts tile {} exchange window", target.destination_tile));
      }
      cursor = static_cast<std::uint32_t>(next);
      // The staged copy keeps the alias id, now allocated on the destination tile, so the command
      // names the same tensor whether the source is local or remote.
      exchange_.transfers.push_back(Transfer{shard.tile, target.destination_tile, alias, size});
      schedule_.allocations.push_back(Allocation{alias, target.destination_tile, staged, size, exchange_phase_,
                                                 compute_phase_, AllocationKind::exchange_staging(exchange_phase_)});
    }

    // Copies repeat across encoder layers with equal keys, so their names are built once and
    // looked up afterwards.
    const detail::CommandNames& names =
        PackNames::instance().names(PackCopy{.operation = target.operation,
                                             .shard_rows = s,
                                             .source_row_start = source_row_start,
                                             .copy_rows = copy_rows,
                                             .target_rows = target.rows,
                                             .head_dimension = h,
                                             .head = target.head,
                                             .shard_row = shard.row_start + source_row_start,
                                             .destination_row_start = destination_row_start},
                                    pack_names);
    // Arguments: shard rows, column offset within the first panel, packed offsets (source 5 with
    // destination 28 gives 5 | 28 << 10 = 28677), copied rows and destination rows.
    compute_.commands.push_back(KernelCommand{
        .tile = target.destination_tile,
        .output = target.output,
        .inputs = {alias, alias},
        .arguments = {s, source_offset, source_row_start | destination_row_start << 10, copy_rows, target.rows},
        .specialization = names.specialization,
        .metadata = CommandMetadata::borrowed(names.metadata),
    });
    return {};
  }

  Schedule& schedule_;
  // The caller's counter, advanced by one for each copy's alias.
  std::size_t& next_tensor_;
  std::span<const RowShardPlacement> source_;
  std::uint16_t head_dimension_;
  std::size_t exchange_phase_;
  std::size_t compute_phase_;
  // Per destination tile, where its next staged slice goes.
  std::map<std::uint16_t, std::uint32_t> staging_cursors_;
  // Filled by append and moved into the schedule by finish, like compute_.
  ExchangePhase exchange_;
  ComputePhase compute_;
};

// Row k of sequence b is row b x length + k of the source.
CompileResult<std::uint16_t> source_row(std::uint16_t batch, std::uint32_t length, std::uint16_t start,
                                        const char* overflow) {
  // Computed in 64 bits before narrowing; batch 2, length 128, start 64 gives row 320.
  const std::uint64_t row = std::uint64_t{batch} * length + start;
  if (row > std::numeric_limits<std::uint16_t>::max()) return graph_error(overflow);
  return static_cast<std::uint16_t>(row);
}

}  // namespace

// Both sequence lengths are taken as the furthest row end among the plan's tasks or key blocks,
// then each destination range is mapped to source rows batch by batch through that length.
CompileResult<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                                std::span<const RowShardPlacement> source,
                                                const FlashAttentionPlan& plan, AttentionPackKind kind) {
  std::uint32_t query_sequence_length = 0, key_sequence_length = 0;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    query_sequence_length = std::max(query_sequence_length, std::uint32_t{t.query_row_start} + t.query_rows);
  }
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    key_sequence_length = std::max(key_sequence_length, std::uint32_t{kv.key_row_start} + kv.key_rows);
  }

  PackStep step(schedule, next_tensor, source, plan.head_dimension);
  if (kind == AttentionPackKind::Query) {
    for (const AttentionTaskPlacement& t : plan.tasks) {
      VRK_ASSIGN_OR_RETURN(auto row, source_row(t.batch, query_sequence_length, t.query_row_start,
                                                "attention query row index overflow"));
      VRK_TRY(step.append_range(PackTarget{row, t.query_rows, t.head, t.tile, t.query, "attention_pack_query_f16"}));
    }
  } else {
    // Every kind other than Query and Key packs the value blocks.
    const bool key = kind == AttentionPackKind::Key;
    for (const AttentionKeyValuePlacement& kv : plan.key_values) {
      VRK_ASSIGN_OR_RETURN(
          auto row, source_row(kv.batch, key_sequence_length, kv.key_row_start, "attention key row index overflow"));
      VRK_TRY(step.append_range(PackTarget{row, kv.key_rows, kv.head, kv.tile, key ? kv.key_tensor : kv.value_tensor,
                                           key ? "attention_pack_key_f16" : "attention_pack_value_f16"}));
    }
  }
  // Reached only when every range succeeded, so the two phases join the schedule only as a
  // complete pair.
  step.finish();
  return {};
}

}  // namespace vrk_compiler::attention
