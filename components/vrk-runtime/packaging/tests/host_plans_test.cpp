/*
 * Tests per-tile host plans, from which tiles take part in a phase to the bytes written for them.
 * Given the same layout, build_tile_host_plans places, after the exchange plans, a follower
 * program for idle phases, then deduplicated phase programs, packet lists and run tables.
 * write_static_host_plans then fills a byte region from those addresses. The Fixture joins
 * weights, inputs and outputs into one transfer list, whose positions are the global phase indices
 * that addresses(), packet_copy and run_table use. The region writers, words_region and
 * append_initial_segments are checked on their own for offsets, first-fit regions and range
 * errors.
 */
#include "vrk_runtime/packaging/host_plans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vrk_base/try.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime {
namespace {

using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

using codegen_testing::error_text;

// Physical tile 6 requests through tile 4 (6 AND 0x3d); tile 5 requests for
// itself; tile 9 takes part in none of the transfers below.
constexpr std::uint16_t kTarget = 6;
constexpr std::uint16_t kRequest = 4;
constexpr std::uint16_t kSelf = 5;
constexpr std::uint16_t kBystander = 9;

// Like to_tile in the layout tests: a set copy means the data is staged at address and copied on
// to copy.
StaticHostTransfer plan_to_tile(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                                std::optional<std::uint32_t> copy = std::nullopt) {
  return {HostDirection::ToTile, tile, address, 4096, bytes, copy};
}

// Tile-to-host transfers never carry a copy destination.
StaticHostTransfer to_host(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes) {
  return {HostDirection::ToHost, tile, address, 4096, bytes, std::nullopt};
}

struct Fixture {
  vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  StaticHostLayout layout;
  std::vector<StaticHostTransfer> transfers;

  Fixture(std::vector<StaticHostTransfer> weights, std::vector<StaticHostTransfer> inputs,
          std::vector<StaticHostTransfer> outputs) {
    layout.weights = std::move(weights);
    layout.inputs = std::move(inputs);
    layout.outputs = std::move(outputs);
    // Weights first, then inputs, then outputs: the order fixes each transfer's global phase
    // index.
    for (const auto* list : {&layout.weights, &layout.inputs, &layout.outputs})
      transfers.insert(transfers.end(), list->begin(), list->end());
  }

  // Same linear search of the logical-to-physical table as in the layout tests; a missing tile
  // adds a failure and gives 0.
  std::uint16_t logical_of(std::uint16_t physical) const {
    const auto& table = topology.logical_to_physical();
    for (std::size_t i = 0; i < table.size(); ++i)
      if (table[i] == physical) return static_cast<std::uint16_t>(i);
    ADD_FAILURE() << "no logical tile for physical tile " << physical;
    return 0;
  }

  // Only the program's tile and the exchange plans' end are set; the default end 0x58000 is
  // already 64-aligned, so plans start there.
  Result<TileHostPlans> plans(std::uint16_t physical, std::uint32_t plan_end = 0x58000) const {
    vrk_compiler::LoweredTileProgram program;
    program.tile = logical_of(physical);
    TileExchangePlans exchange;
    exchange.end = plan_end;
    return build_tile_host_plans(topology, program, exchange, layout, transfers);
  }

  // The tile's host objects written at their provisional addresses into one
  // region from the follower to the end.
  Result<Bytes> written(std::uint16_t physical, const TileHostPlans& plans) const {
    // Filling with 0xEE marks every byte the writer leaves untouched.
    std::vector<PackedRegion> regions{{plans.start, Bytes(plans.end - plans.start, 0xEE)}};
    // The writer needs the whole transfer list, the follower address and the per-phase plans to
    // place each object.
    const StaticHostPacketLayout packet_layout{transfers, plans.follower, plans.phases};
    VRK_TRY(write_static_host_plans(physical, packet_layout, regions));
    return regions[0].second;
  }
};

Words words_at(const Bytes& region, std::uint32_t base, std::uint32_t address, std::size_t count) {
  Words out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = address - base + 4 * i;
    // Little-endian read. The top byte is widened first because a uint8_t promotes to int, and
    // 0xEE << 24 would overflow int.
    out[i] = region[at] | region[at + 1] << 8 | region[at + 2] << 16 | static_cast<std::uint32_t>(region[at + 3]) << 24;
  }
  return out;
}

TEST(HostPhaseProgramTest, ActiveTilesAndPrograms) {
  const StaticHostTransfer transfer = plan_to_tile(kTarget, 0x50200, 64);
  // The target tile and its request tile (6 AND 0x3D = 4) are active; tile 5 and the bystander are
  // not.
  EXPECT_TRUE(host_phase_is_active(kTarget, transfer));
  EXPECT_TRUE(host_phase_is_active(kRequest, transfer));
  EXPECT_FALSE(host_phase_is_active(kSelf, transfer));
  EXPECT_FALSE(host_phase_is_active(kBystander, transfer));
  // A tile without a host hierarchy has no active tile at all.
  EXPECT_FALSE(host_phase_is_active(4096, plan_to_tile(4096, 0x50200, 64)));
  // 4096 AND 0x3D is 0, and tile 0 is not active either.
  EXPECT_FALSE(host_phase_is_active(4096 & 0x3D, plan_to_tile(4096, 0x50200, 64)));

  // An inactive tile gets the three-word follower and no packet words.
  const auto follower = host_phase_instructions(kBystander, transfer, 0x50000);
  ASSERT_TRUE(follower.has_value()) << error_text(follower);
  EXPECT_EQ(follower->instructions, (Words{0x40C00001, 0x41800001, 0x43A00000}));
  EXPECT_FALSE(follower->packet_words.has_value());

  // The target's packets go to 0x50008, behind the request tile's two words at 0x50000.
  const auto target = host_target_program(transfer, 0x50008);
  ASSERT_TRUE(target.has_value()) << error_text(target);
  const auto on_target = host_phase_instructions(kTarget, transfer, 0x50000);
  ASSERT_TRUE(on_target.has_value()) << error_text(on_target);
  EXPECT_EQ(on_target->packet_words, target->packet_words);
  EXPECT_EQ(on_target->instructions, vrk_exchange::wrap_host_target_operation(kTarget, target->instructions).value());

  // The request tile runs the request program assembled for target 6 with packets at the phase
  // base 0x50000.
  const auto on_request = host_phase_instructions(kRequest, transfer, 0x50000);
  ASSERT_TRUE(on_request.has_value()) << error_text(on_request);
  const auto request = vrk_exchange::assemble_host_xreq_program(kTarget, 0x50000).value();
  EXPECT_EQ(on_request->packet_words, request.packet_words);
  EXPECT_EQ(on_request->instructions, vrk_exchange::wrap_host_xreq_operation(kRequest, request.instructions).value());

  // A tile that requests for itself sends request words 1, 0, then its
  // target packets, all from 0x50000.
  const StaticHostTransfer own = to_host(kSelf, 0x60000, 64);
  const auto own_target = host_target_program(own, 0x50008);
  ASSERT_TRUE(own_target.has_value()) << error_text(own_target);
  const auto combined = host_phase_instructions(kSelf, own, 0x50000);
  ASSERT_TRUE(combined.has_value()) << error_text(combined);
  Words packets = {1, 0};
  packets.insert(packets.end(), own_target->packet_words.begin(), own_target->packet_words.end());
  EXPECT_EQ(combined->packet_words, packets);
  EXPECT_EQ(combined->instructions,
            vrk_exchange::wrap_combined_host_operation(kSelf, own_target->instructions, 0x50000).value());

  // Even a bystander refuses a transfer whose tile is not encodable.
  EXPECT_EQ(error_text(host_phase_instructions(kBystander, plan_to_tile(4096, 0x50200, 64), 0x50000)),
            "host exchange address or length is not encodable");
}

TEST(HostPlansTest, FollowerAndFirstProgram) {
  const Fixture fixture({}, {plan_to_tile(kTarget, 0x50200, 64)}, {});
  // Plan end 0x58004: the follower at 0x58040, its end 0x5804C rounded up
  // to 8 gives the first program 0x58050.
  const auto plans = fixture.plans(kTarget, 0x58004);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  EXPECT_EQ(plans->start, 0x58040u);
  ASSERT_EQ(plans->executable_objects.size(), 2u);
  EXPECT_EQ(plans->executable_objects[0], (AddressRange{0x58040, 0x5804C}));
  EXPECT_EQ(plans->executable_objects[1].first, 0x58050u);
  // addresses() holds one program address per transfer, here the single phase's program.
  EXPECT_EQ(plans->addresses(), (Words{0x58050}));
  EXPECT_TRUE(plans->ordinary_data_objects.empty());
}

TEST(HostPlansTest, BystanderHasOnlyTheFollower) {
  const Fixture fixture({plan_to_tile(kTarget, 0x50200, 64)}, {plan_to_tile(kSelf, 0x50200, 64)},
                        {to_host(kTarget, 0x60000, 64)});
  const auto plans = fixture.plans(kBystander, 0x58100);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  EXPECT_EQ(plans->start, 0x58100u);
  EXPECT_EQ(plans->executable_objects, (std::vector<AddressRange>{{0x58100, 0x5810C}}));
  EXPECT_TRUE(plans->data_objects.empty());
  // All three phases point at the follower, the only object this tile has.
  EXPECT_EQ(plans->addresses(), (Words{0x58100, 0x58100, 0x58100}));
  EXPECT_EQ(plans->packet_copies(), (std::vector<std::optional<HostPacketCopy>>(3)));
  EXPECT_EQ(plans->run_tables(), (std::vector<std::optional<std::uint32_t>>(3)));
  EXPECT_EQ(plans->end, 0x5810Cu);
  // Nothing is kept per phase for a tile that sits every phase out.
  EXPECT_TRUE(plans->phases.empty());

  // Nothing written but the follower, at the follower address.
  const auto bytes = fixture.written(kBystander, *plans);
  ASSERT_TRUE(bytes.has_value()) << error_text(bytes);
  EXPECT_EQ(words_at(*bytes, 0x58100, 0x58100, 3), (Words{0x40C00001, 0x41800001, 0x43A00000}));

  // Without any transfer the plans end where the exchange plans end.
  const Fixture empty({}, {}, {});
  const auto none = empty.plans(kBystander, 0x58004);
  ASSERT_TRUE(none.has_value()) << error_text(none);
  EXPECT_EQ(none->start, 0x58040u);
  // With no transfers the end stays at the exchange plans' end, below the unused start.
  EXPECT_EQ(none->end, 0x58004u);
}

TEST(HostPlansTest, RunsOfTheRequestTile) {
  // On the request tile every phase to tile 6 runs the same request program.
  const Fixture fixture(
      {plan_to_tile(kTarget, 0x50200, 64), plan_to_tile(kTarget, 0x50400, 64)},
      {plan_to_tile(kTarget, 0x50600, 64), plan_to_tile(kSelf, 0x50200, 64), plan_to_tile(kTarget, 0x50800, 64)}, {});
  const auto plans = fixture.plans(kRequest);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  // The follower, then one request program.
  ASSERT_EQ(plans->executable_objects.size(), 2u);
  const std::uint32_t program = plans->executable_objects[1].first;
  // Phase 3 goes to tile 5, which requests for itself, so tile 4 runs the follower at the plan
  // start 0x58000.
  EXPECT_EQ(plans->addresses(), (Words{program, program, program, 0x58000, program}));
  // One packet list, then the tables: weights 0-1 (24 bytes), input 0 alone
  // (the group boundary), input 2 alone (input 1 is inactive here).
  ASSERT_EQ(plans->data_objects.size(), 4u);
  const auto& [packets_start, packets_end] = plans->data_objects[0];
  // The two request words are the same for every phase to tile 6, so one 8-byte list serves all
  // four.
  EXPECT_EQ(packets_end - packets_start, 8u);
  const std::uint32_t table = packets_end;
  EXPECT_EQ(plans->data_objects[1], (AddressRange{table, table + 24}));
  EXPECT_EQ(plans->data_objects[2], (AddressRange{table + 24, table + 36}));
  EXPECT_EQ(plans->data_objects[3], (AddressRange{table + 36, table + 48}));
  // Each run's table sits at its first phase, 12 bytes per phase: 24 for the two weights. The
  // weight–input boundary and the inactive phase 3 split runs.
  EXPECT_EQ(plans->run_tables(), (std::vector<std::optional<std::uint32_t>>{table, std::nullopt, table + 24, std::nullopt,
                                                                          table + 36}));
  EXPECT_EQ(plans->end, table + 48);
  for (const std::size_t i : {0, 1, 2, 4})
    EXPECT_EQ(plans->packet_copy(i), (HostPacketCopy{packets_start, 0x50000, 2}));
  EXPECT_FALSE(plans->packet_copy(3).has_value());
  std::vector<std::uint32_t> listed;
  for (const HostPhasePlan& phase : plans->phases) listed.push_back(phase.transfer);
  // Only the active phases get a plan entry.
  EXPECT_EQ(listed, (std::vector<std::uint32_t>{0, 1, 2, 4}));

  // The code generator sees the input group from global index 2.
  const auto calls = host_phase_calls(*plans, kRequest, 2, fixture.layout.inputs);
  EXPECT_EQ(calls, (std::vector<HostPhaseCall>{{program, true, table + 24}, {0x58000, false, std::nullopt},
                                               {program, true, table + 36}}));
  // Into a list that held another tile's calls: the same calls, as runs; the
  // weights from index 0 the two active weights.
  HostPhaseCalls runs{{0x1234, true, 0x10}, {0x1234, false, std::nullopt}};
  host_phase_calls(*plans, kRequest, 2, fixture.layout.inputs, runs);
  EXPECT_EQ(runs, HostPhaseCalls(calls));
  host_phase_calls(*plans, kRequest, 0, fixture.layout.weights, runs);
  // The second weight continues the first's run, so only the first carries a table.
  EXPECT_EQ(runs.expanded(), (std::vector<HostPhaseCall>{{program, true, table}, {program, true, std::nullopt}}));

  // On the target the two weights run one program with different packets
  // (the tile addresses are in the packet headers): one run, two packet lists.
  const auto target = fixture.plans(kTarget);
  ASSERT_TRUE(target.has_value()) << error_text(target);
  EXPECT_EQ(target->address(0), target->address(1));
  EXPECT_TRUE(target->run_table(0).has_value());
  EXPECT_FALSE(target->run_table(1).has_value());
  EXPECT_NE(target->packet_copy(0)->source, target->packet_copy(1)->source);
  // Target packets go to 0x50008, behind the request tile's words.
  EXPECT_EQ(target->packet_copy(0)->destination, 0x50008u);
}

TEST(HostPlansTest, IdenticalPacketsAreStoredOnce) {
  // Two outputs of tile 5 from the same address move the same packets: one
  // program and one packet list; one run of two phases.
  const Fixture fixture({}, {}, {to_host(kSelf, 0x60000, 64), to_host(kSelf, 0x60000, 64)});
  const auto plans = fixture.plans(kSelf);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  EXPECT_EQ(plans->executable_objects.size(), 2u);
  // Two executables are the follower and the one program; two data objects are the packet list and
  // one table.
  EXPECT_EQ(plans->data_objects.size(), 2u);
  EXPECT_EQ(plans->address(0), plans->address(1));
  EXPECT_EQ(plans->packet_copy(0), plans->packet_copy(1));
  EXPECT_EQ(plans->run_table(1), std::nullopt);
  // 24 bytes: one 12-byte table for a run of both phases.
  EXPECT_EQ(plans->data_objects[1].second - plans->data_objects[1].first, 24u);
}

TEST(HostPlansTest, ActivePhasesByTile) {
  const std::vector<StaticHostTransfer> transfers = {plan_to_tile(kTarget, 0x50200, 64), to_host(kSelf, 0x60000, 64),
                                                     plan_to_tile(4096, 0x50200, 64),
                                                     plan_to_tile(kTarget, 0x50400, 64)};
  const auto by_tile = host_phases_by_tile(transfers);
  // The list is indexed by physical tile and ends at the highest active one, 6.
  ASSERT_EQ(by_tile.size(), 7u);  // up to the highest active tile
  EXPECT_EQ(by_tile[kTarget], (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(by_tile[kRequest], (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(by_tile[kSelf], (std::vector<std::uint32_t>{1}));
  for (const std::uint16_t tile : {0, 1, 2, 3})
    EXPECT_TRUE(by_tile[tile].empty()) << tile;
  // 4096 has no host hierarchy: no tile is active in transfer 2.

  // The stage gives the same plans from the list as when it finds the
  // tile's transfers itself.
  const Fixture fixture(transfers, {}, {});
  const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  vrk_compiler::LoweredTileProgram program;
  program.tile = fixture.logical_of(kRequest);
  TileExchangePlans exchange;
  exchange.end = 0x58000;
  const auto from_list =
      build_tile_host_plans(topology, program, exchange, fixture.layout, fixture.transfers, by_tile[kRequest]);
  ASSERT_TRUE(from_list.has_value()) << error_text(from_list);
  EXPECT_EQ(*from_list, fixture.plans(kRequest).value());
}

TEST(HostPlanWriterTest, FollowerOnlyWhenSomePhaseIsInactive) {
  struct Row {
    const char* name;
    std::vector<StaticHostTransfer> outputs;
    bool follower_written;
  };
  const std::vector<Row> rows = {
      {"active in every phase", {to_host(kSelf, 0x60000, 64), to_host(kSelf, 0x60100, 64)}, false},
      {"inactive after active phases", {to_host(kSelf, 0x60000, 64), to_host(kTarget, 0x60000, 64)}, true},
      {"inactive between active phases",
       {to_host(kSelf, 0x60000, 64), to_host(kTarget, 0x60000, 64), to_host(kSelf, 0x60100, 64)}, true},
      {"inactive first", {to_host(kTarget, 0x60000, 64), to_host(kSelf, 0x60000, 64)}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Fixture fixture({}, {}, row.outputs);
    const auto plans = fixture.plans(kSelf);
    ASSERT_TRUE(plans.has_value()) << error_text(plans);
    const auto bytes = fixture.written(kSelf, *plans);
    ASSERT_TRUE(bytes.has_value()) << error_text(bytes);
    const Words follower = words_at(*bytes, plans->start, plans->follower, 3);
    // The follower is written only if some phase is idle; otherwise its bytes keep the 0xEE fill.
    EXPECT_EQ(follower == (Words{0x40C00001, 0x41800001, 0x43A00000}), row.follower_written);
    if (!row.follower_written) {
      EXPECT_EQ(follower, (Words{0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}));
    }
  }
}

TEST(HostPlanWriterTest, PacketWordsAndDestinations) {
  // Tile 5 requests for itself: packets start with its request words 1, 0
  // and go to 0x50000; tile 6's go to 0x50008 behind tile 4's request words.
  struct Row {
    const char* name;
    std::uint16_t tile;
    std::uint32_t destination;
    bool request_words_first;
  };
  const std::vector<Row> rows = {{"own request tile", kSelf, 0x50000, true},
                                 {"target with a request tile", kTarget, 0x50008, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Fixture fixture({}, {}, {to_host(row.tile, 0x60000, 64)});
    const auto plans = fixture.plans(row.tile);
    ASSERT_TRUE(plans.has_value()) << error_text(plans);
    const HostPacketCopy copy = plans->packet_copy(0).value();
    EXPECT_EQ(copy.destination, row.destination);
    const auto bytes = fixture.written(row.tile, *plans);
    ASSERT_TRUE(bytes.has_value()) << error_text(bytes);
    const Words packets = words_at(*bytes, plans->start, copy.source, copy.words);
    // Only a tile that requests for itself starts its packets with request words 1 and 0.
    EXPECT_EQ(packets[0] == 1 && packets[1] == 0, row.request_words_first);
    const auto phase = host_phase_instructions(row.tile, fixture.transfers[0], 0x50000).value();
    EXPECT_EQ(packets, *phase.packet_words);
    EXPECT_EQ(words_at(*bytes, plans->start, plans->address(0), phase.instructions.size()), phase.instructions);
    // A tile-to-host phase copies nothing out of the slot.
    const Words descriptor = words_at(*bytes, plans->start, *plans->run_table(0), 3);
    // A to-host phase has neither a copy destination nor copy words in the low 23 bits.
    EXPECT_EQ(descriptor[0], 0u);
    EXPECT_EQ(descriptor[1] & 0x7FFFFF, 0u);
  }
}

TEST(HostPlanWriterTest, StagedTransferDescriptors) {
  // 4096 bytes staged through the slot 0x50180 to 0x60000.
  const Fixture fixture({}, {plan_to_tile(kTarget, 0x50180, 4096, 0x60000)}, {});
  struct Row {
    const char* name;
    std::uint16_t tile;
    std::uint32_t word0;
    std::uint32_t copy_words;
    std::uint32_t target_bit;
  };
  // The target's word 0 is the copy destination; word 1 holds 4096 / 4 = 1024 copy words, the
  // target bit 23 and the packet count from bit 24. The request tile copies nothing but still has
  // the count and the source.
  const std::vector<Row> rows = {{"target", kTarget, 0x60000, 1024, 1u << 23}, {"request tile", kRequest, 0, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plans = fixture.plans(row.tile);
    ASSERT_TRUE(plans.has_value()) << error_text(plans);
    const auto bytes = fixture.written(row.tile, *plans);
    ASSERT_TRUE(bytes.has_value()) << error_text(bytes);
    const HostPacketCopy copy = plans->packet_copy(0).value();
    EXPECT_EQ(words_at(*bytes, plans->start, *plans->run_table(0), 3),
              (Words{row.word0, row.copy_words | row.target_bit | copy.words << 24, copy.source}));
  }
}

TEST(HostPlanWriterTest, Failures) {
  const Fixture fixture({}, {plan_to_tile(kTarget, 0x50200, 64)}, {});
  const TileHostPlans plans = fixture.plans(kTarget).value();
  struct Row {
    const char* name;
    std::uint16_t tile;
    std::optional<HostPacketCopy> copy;
    std::optional<std::uint32_t> run_table;
    std::string expected;
  };
  const HostPacketCopy good = plans.packet_copy(0).value();
  // Each row edits the one phase plan after layout; packet counts sit at bit 24 of a 32-bit word,
  // so 256 no longer fits. Destination 0x50010 is refused where 0x50000 is accepted.
  const std::vector<Row> rows = {
      {"as laid out", kTarget, good, plans.run_table(0), "ok"},
      {"active phase without a copy", kTarget, std::nullopt, plans.run_table(0), "active host phase has no packet copy"},
      {"packet count changed", kTarget, HostPacketCopy{good.source, good.destination, good.words + 1},
       plans.run_table(0), "host packet copy size changed after layout"},
      // A run that starts on a phase in which the tile is inactive.
      {"run member without a copy", kBystander, std::nullopt, plans.run_table(0), "active host run has no packet copy"},
      {"packet count beyond its field", kBystander, HostPacketCopy{good.source, 0x50000, 256}, plans.run_table(0),
       "host descriptor copy count exceeds packed field"},
      {"packet destination", kBystander, HostPacketCopy{good.source, 0x50010, 2}, plans.run_table(0),
       "host packet destination is not encodable"},
      {"outside the region", kTarget, good, 0x40000, "static data object is outside its packed regions"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TileHostPlans changed = plans;
    ASSERT_EQ(changed.phases.size(), 1u);
    changed.phases[0].packet_copy = row.copy;
    changed.phases[0].run_table = row.run_table;
    // The bystander's follower goes to the program address.
    EXPECT_EQ(error_text(fixture.written(row.tile, changed)), row.expected);
  }
}

TEST(RegionWriterTest, Writes) {
  Bytes region(8, 0);
  const Bytes two = {0xAA, 0xBB};
  // The write lands at offset address − base: 0x60006 − 0x60000 = 6.
  ASSERT_TRUE(write_region_bytes(region, 0x60000, 0x60006, two).has_value());
  EXPECT_EQ(region, (Bytes{0, 0, 0, 0, 0, 0, 0xAA, 0xBB}));
  EXPECT_EQ(error_text(write_region_bytes(region, 0x60000, 0x5FFFF, two)), "static data address precedes its region");
  // 0x60007 + 2 passes the 8-byte region's end at 0x60008.
  EXPECT_EQ(error_text(write_region_bytes(region, 0x60000, 0x60007, two)), "static plan exceeds reserved plan region");
  // Plan writes take 0x58000 as the base.
  ASSERT_TRUE(write_plan_bytes(region, 0x58000, two).has_value());
  EXPECT_EQ(region[0], 0xAA);
  EXPECT_EQ(error_text(write_plan_bytes(region, 0x57FFE, two)), "static data address precedes its region");

  // The first region that holds the whole write takes it.
  std::vector<PackedRegion> regions{{0x60000, Bytes(4, 0)}, {0x60002, Bytes(4, 0)}, {0x60000, Bytes(8, 0)}};
  // 0x60002..0x60004 fits regions[0], the first that holds it.
  ASSERT_TRUE(write_sparse_region_bytes(regions, 0x60002, two).has_value());
  EXPECT_EQ(regions[0].second, (Bytes{0, 0, 0xAA, 0xBB}));
  // regions[0] ends at 0x60004, so regions[1] takes it and regions[2] stays zero.
  ASSERT_TRUE(write_sparse_region_bytes(regions, 0x60004, two).has_value());
  EXPECT_EQ(regions[1].second, (Bytes{0, 0, 0xAA, 0xBB}));
  EXPECT_EQ(regions[2].second, Bytes(8, 0));
  EXPECT_EQ(error_text(write_sparse_region_bytes(regions, 0x60007, two)),
            "static data object is outside its packed regions");
  // 0xFFFFFFFF + 2 would wrap past 2^32, and no region holds it.
  EXPECT_EQ(error_text(write_sparse_region_bytes(regions, 0xFFFFFFFF, two)),
            "static data object is outside its packed regions");

  // Words are stored little-endian.
  EXPECT_EQ(words_to_bytes(Words{0x04030201, 0xA0B0C0D0}), (Bytes{1, 2, 3, 4, 0xD0, 0xC0, 0xB0, 0xA0}));
  EXPECT_TRUE(words_to_bytes(Words{}).empty());
}

// The word writers store what the byte writers store for the words' bytes,
// and refuse what they refuse with the same texts.
TEST(RegionWriterTest, WordWritersMatchByteWriters) {
  struct Row {
    const char* name;
    std::uint32_t address;
    Words words;
    Bytes expected;  // the 12-byte region at 0x58000 after the write; empty when it fails
    const char* error;
  };
  const std::vector<Row> rows = {
      {"two words at the start", 0x58000, {0x04030201, 0xA0B0C0D0},
       {1, 2, 3, 4, 0xD0, 0xC0, 0xB0, 0xA0, 0, 0, 0, 0}, ""},
      {"one word at the end", 0x58008, {0xDEADBEEF}, {0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE}, ""},
      {"unaligned inside", 0x58001, {0x11223344}, {0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"no words", 0x5800C, {}, Bytes(12, 0), ""},
      {"before the region", 0x57FFC, {1}, {}, "static data address precedes its region"},
      {"one byte past the end", 0x58009, {1}, {}, "static plan exceeds reserved plan region"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes by_words(12, 0);
    Bytes by_bytes(12, 0);
    const auto words_written = write_plan_words(by_words, row.address, row.words);
    const auto bytes_written = write_plan_bytes(by_bytes, row.address, words_to_bytes(row.words));
    ASSERT_EQ(words_written.has_value(), bytes_written.has_value());
    if (row.expected.empty()) {
      EXPECT_EQ(error_text(words_written), row.error);
      EXPECT_EQ(error_text(bytes_written), row.error);
      // A refused word write leaves the region untouched.
      EXPECT_EQ(by_words, Bytes(12, 0));
      continue;
    }
    EXPECT_EQ(by_words, row.expected);
    EXPECT_EQ(by_bytes, row.expected);

    // The same write through the first of several regions that holds it.
    std::vector<PackedRegion> regions{{0x58004, Bytes(4, 0)}, {0x58000, Bytes(12, 0)}, {0x58000, Bytes(12, 0)}};
    ASSERT_TRUE(write_sparse_region_words(regions, row.address, row.words).has_value());
    EXPECT_EQ(regions[1].second, row.expected);
    EXPECT_EQ(regions[2].second, Bytes(12, 0));
  }
  std::vector<PackedRegion> regions{{0x60000, Bytes(4, 0)}};
  EXPECT_EQ(error_text(write_sparse_region_words(regions, 0x60002, Words{1})),
            "static data object is outside its packed regions");
  // 0xFFFFFFFE + 4 would wrap past 2^32.
  EXPECT_EQ(error_text(write_sparse_region_words(regions, 0xFFFFFFFE, Words{1})),
            "static data object is outside its packed regions");
  // Base 0x60000 and address 0xFFFFFFFF put the word far past the 4-byte region.
  EXPECT_EQ(error_text(write_region_words(regions[0].second, 0x60000, 0xFFFFFFFF, Words{1})),
            "static plan exceeds reserved plan region");
}

// words_region makes a zeroed region of the given size at 0x58000 and writes the pieces in list
// order. A later piece overwrites an earlier one, and any piece outside the region fails the whole
// build.
TEST(RegionWriterTest, WordsRegionHoldsEveryPiece) {
  struct Row {
    const char* name;
    std::size_t size;
    std::vector<std::pair<std::uint32_t, Words>> pieces;
    Bytes expected;  // empty when the region fails
    const char* error;
  };
  const std::vector<Row> rows = {
      {"pieces in order with gaps", 16, {{0x58000, {0x04030201}}, {0x58008, {0x0C0B0A09}}},
       {1, 2, 3, 4, 0, 0, 0, 0, 9, 10, 11, 12, 0, 0, 0, 0}, ""},
      {"pieces out of order, touching", 12, {{0x58008, {0x0C0B0A09}}, {0x58000, {0x04030201, 0x08070605}}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, ""},
      {"a later overlapping piece wins", 8, {{0x58000, {0x04030201, 0x08070605}}, {0x58002, {0xDDCCBBAA}}},
       {1, 2, 0xAA, 0xBB, 0xCC, 0xDD, 7, 8}, ""},
      {"an empty piece inside another", 8, {{0x58000, {0x04030201, 0x08070605}}, {0x58002, {}}},
       {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {"no pieces", 4, {}, {0, 0, 0, 0}, ""},
      {"a piece before the region", 8, {{0x58000, {1}}, {0x57FFC, {2}}}, {}, "static data address precedes its region"},
      {"a piece past the end", 8, {{0x58006, {1}}, {0x58000, {2}}}, {}, "static plan exceeds reserved plan region"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<AddressedWords> pieces;
    for (const auto& [address, words] : row.pieces) pieces.push_back({address, words});
    const auto region = words_region(0x58000, row.size, pieces);
    if (row.expected.empty()) {
      EXPECT_EQ(error_text(region), row.error);
      continue;
    }
    ASSERT_TRUE(region.has_value()) << error_text(region);
    EXPECT_EQ(*region, row.expected);
  }
}

// Only entries keyed to tile 3 count. Touching or overlapping buffers merge when their shared
// bytes agree, and each merged range becomes one segment whose memory and file sizes are equal,
// with blob offset 0 and flags 3.
TEST(InitialSegmentsTest, MergedRangesBecomeSegments) {
  struct Row {
    const char* name;
    InitialContents initial;
    std::vector<std::pair<std::uint32_t, Bytes>> expected;  // address and contents per segment
  };
  const std::vector<Row> rows = {
      {"touching buffers merge into 12 bytes",
       {{{3, 0x60000}, {1, 2, 3, 4, 5, 6, 7, 8}}, {{3, 0x60008}, {9, 10, 11, 12}}},
       {{0x60000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}}},
      {"equal overlapping bytes",
       {{{3, 0x60000}, {1, 2, 3, 4}}, {{3, 0x60002}, {3, 4, 5, 6}}},
       {{0x60000, {1, 2, 3, 4, 5, 6}}}},
      {"apart, and other tiles ignored",
       {{{2, 0x60000}, {7}}, {{3, 0x70000}, {1, 2}}, {{3, 0x60000}, {1, 2}}, {{4, 0x60000}, {7}}},
       {{0x60000, {1, 2}}, {0x70000, {1, 2}}}},
      {"a buffer inside another", {{{3, 0x60000}, {1, 2, 3, 4}}, {{3, 0x60001}, {2}}}, {{0x60000, {1, 2, 3, 4}}}},
      {"none for the tile", {{{2, 0x60000}, {7}}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vrk_package::Application app;
    std::vector<vrk_package::Segment> segments;
    ASSERT_TRUE(append_initial_segments(app, segments, row.initial, 3).has_value());
    ASSERT_EQ(segments.size(), row.expected.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto size = static_cast<std::uint32_t>(row.expected[i].second.size());
      EXPECT_EQ(segments[i], (vrk_package::Segment{.address = row.expected[i].first, .memory_size = size,
                                                   .blob = segments[i].blob, .blob_offset = 0, .file_size = size,
                                                   .flags = 3}));
      // Each segment's blob holds the merged bytes.
      EXPECT_EQ(app.blobs.at(segments[i].blob).bytes, row.expected[i].second);
    }
  }
}

TEST(InitialSegmentsTest, Failures) {
  vrk_package::Application app;
  std::vector<vrk_package::Segment> segments;
  // Both cover 0x60002..0x60004, but byte 0x60003 is 4 in one and 5 in the other.
  const InitialContents conflict = {{{3, 0x60000}, {1, 2, 3, 4}}, {{3, 0x60002}, {3, 5}}};
  EXPECT_EQ(error_text(append_initial_segments(app, segments, conflict, 3)), "conflicting initializers on tile 3");
  // 0xFFFFFFFC + 8 passes 2^32.
  const InitialContents overflow = {{{3, 0xFFFFFFFC}, {1, 2, 3, 4, 5, 6, 7, 8}}};
  EXPECT_EQ(error_text(append_initial_segments(app, segments, overflow, 3)), "initializer range overflow");
  // Failed calls append no segments.
  EXPECT_TRUE(segments.empty());

  // Identical contents share one blob.
  const InitialContents same = {{{3, 0x60000}, {1, 2}}, {{3, 0x70000}, {1, 2}}};
  ASSERT_TRUE(append_initial_segments(app, segments, same, 3).has_value());
  ASSERT_EQ(segments.size(), 2u);
  // Equal contents at different addresses get two segments but one blob.
  EXPECT_EQ(segments[0].blob, segments[1].blob);
}

}  // namespace
}  // namespace vrk_runtime
