// Prints a digest of the full-size encoder schedule of the first N layers (and
// of its host tensors), so that a change to the compiler's data structures can
// be shown to leave the built program byte for byte the same.
//
// Usage: VRK_BENCH_SIGLIP_MODEL=DIR vrk_runtime_siglip_schedule_digest [LAYERS]
// (LAYERS 0 or absent: every layer with the heads).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "siglip_full_size.hpp"

namespace {

// FNV-1a over every field, with lengths in front of variable-length parts.
class Digest {
 public:
  // FNV-1a: each byte is XORed into the state, and the state is then multiplied by the 64-bit FNV
  // prime, wrapping modulo 2^64.
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      value_ ^= p[i];
      value_ *= 0x100000001b3ULL;
    }
  }
  // Hashes the eight bytes of v in native byte order, so the digests compare only between machines
  // with the same endianness.
  void u64(std::uint64_t v) { bytes(&v, sizeof v); }
  void text(std::string_view s) {
    // The length goes in first, so "ab" then "c" hashes differently from "a" then "bc".
    u64(s.size());
    bytes(s.data(), s.size());
  }
  std::uint64_t value() const { return value_; }

 private:
  // The 64-bit FNV offset basis.
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

// Hashes the count, then for each binding its name, dtype, shape and slices, each with its own
// count, so a reordered or split binding changes the result.
void add_bindings(Digest& d, const std::vector<vrk_package::Binding>& bindings) {
  d.u64(bindings.size());
  for (const auto& b : bindings) {
    d.text(b.name);
    d.text(b.dtype);
    d.u64(b.shape.size());
    for (auto s : b.shape) d.u64(s);
    d.u64(b.slices.size());
    for (const auto& s : b.slices) {
      d.u64(s.tile);
      d.u64(s.tile_address);
      d.u64(s.file_offset);
      d.u64(s.size);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto directory = vrk_runtime::siglip::bench::full_size_model_directory();
  if (!directory) {
    std::fprintf(stderr, "%s is not set\n", vrk_runtime::siglip::bench::kFullSizeModelVariable);
    return 1;
  }
  auto model = vrk_models::SiglipWeights::open(*directory);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  vrk_runtime::siglip::bench::FullSizeOptions options;
  // strtoull gives 0 for a non-number, which means every layer with the heads.
  if (argc > 1) options.layer_count = std::strtoull(argv[1], nullptr, 10);
  auto built = vrk_runtime::siglip::bench::build_full_size_encoder(*model, options);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  const auto& schedule = built->schedule;
  // There are four separate digests, so a difference shows whether it lies in the phases, the
  // allocations, the host tensors or the remaining fields.
  Digest phases;
  phases.u64(schedule.phases.size());
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      // Tag 0 marks a compute phase and tag 1 below marks an exchange, so the two kinds cannot
      // hash alike.
      phases.u64(0);
      phases.u64(compute->op.value);
      phases.u64(compute->commands.size());
      for (const auto& c : compute->commands) {
        phases.u64(c.tile);
        phases.u64(c.output.value);
        phases.u64(c.inputs.size());
        for (auto t : c.inputs) phases.u64(t.value);
        phases.u64(c.arguments.size());
        for (auto a : c.arguments) phases.u64(a);
        phases.text(c.specialization->operation.view());
        phases.u64(c.specialization->shape.size());
        for (auto s : c.specialization->shape) phases.u64(s);
        phases.u64(c.specialization->worker_count);
        phases.text(c.specialization->role.view());
        phases.u64(c.specialization->alignment);
        phases.u64(c.metadata.size());
        // Metadata is hashed in the container's iteration order, so the digest depends on that
        // order.
        for (const auto& [k, v] : c.metadata) {
          phases.text(k);
          phases.text(v);
        }
      }
    } else {
      const auto* exchange = phase.exchange();
      phases.u64(1);
      phases.u64(exchange->transfers.size());
      for (const auto& t : exchange->transfers) {
        phases.u64(t.source_tile);
        phases.u64(t.destination_tile);
        phases.u64(t.tensor.value);
        phases.u64(t.bytes);
      }
    }
  }
  Digest allocations;
  allocations.u64(schedule.allocations.size());
  for (const auto& a : schedule.allocations) {
    allocations.u64(a.tensor.value);
    allocations.u64(a.tile);
    allocations.u64(a.address);
    allocations.u64(a.size);
    allocations.u64(a.live_from);
    allocations.u64(a.live_until);
    // The kind's tag is hashed, plus the fields that only the home-alias and exchange-staging
    // kinds carry.
    allocations.u64(static_cast<std::uint64_t>(a.kind.tag()));
    if (a.kind.is_home_alias()) allocations.u64(a.kind.source().value);
    if (a.kind.is_exchange_staging()) allocations.u64(a.kind.phase());
  }
  allocations.u64(schedule.tile_count);
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    allocations.u64(tile);
    allocations.u64(bytes);
  }
  Digest host;
  add_bindings(host, built->host.bindings);
  host.bytes(built->host.bytes.data(), built->host.bytes.size());
  add_bindings(host, built->host.resident_bindings);
  host.bytes(built->host.resident_bytes.data(), built->host.resident_bytes.size());
  Digest other;
  for (const auto& r : built->layer_phases) {
    other.u64(r.start);
    other.u64(r.end);
  }
  other.u64(built->profile_stages.size());
  other.u64(built->deferred_boundaries);
  other.u64(built->row_block_dimension);
  // Only whether a variant was chosen is hashed, not which one.
  other.u64(built->attention_variant.has_value());

  // The sizes are printed in plain form so a differing digest can be followed up quickly.
  std::printf("phases %zu allocations %zu resident_bytes %zu deferred %zu\n", schedule.phases.size(),
              schedule.allocations.size(), built->host.resident_bytes.size(), built->deferred_boundaries);
  std::printf("digest phases %016llx allocations %016llx host %016llx other %016llx\n",
              static_cast<unsigned long long>(phases.value()), static_cast<unsigned long long>(allocations.value()),
              static_cast<unsigned long long>(host.value()), static_cast<unsigned long long>(other.value()));
  // The timings vary from run to run, so they are printed only and kept out of the digests.
  double total = 0;
  for (double s : built->layer_seconds) total += s;
  double cpu = 0;
  for (double s : built->layer_cpu_seconds) cpu += s;
  std::printf("seconds per layer %.3f (cpu %.3f) heads %.3f finish %.3f (cpu %.3f)\n",
              total / built->layer_seconds.size(), cpu / built->layer_cpu_seconds.size(), built->heads_seconds,
              built->finish_seconds, built->finish_cpu_seconds);
  return 0;
}
