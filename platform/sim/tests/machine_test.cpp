// The executing tiles: each word, exchange epochs with statically timed rows,
// and host programs, run from words the system's own builders produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "vrk_exchange/exchange.hpp"
#include "vrk_exchange/host_program.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_exchange/plan_builder.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_sim/machine.hpp"
#include "kernel_runner.hpp"

namespace vrk_sim {
namespace {

namespace ex = vrk_exchange;

constexpr std::uint32_t kProgram = 0x60000;
constexpr std::uint32_t kPlan = 0x61000;
constexpr std::uint32_t kComplete = 0x70000;
constexpr std::uint32_t kHostRun = 0x70100;
constexpr std::uint32_t kCompletion = 0x4C100;
constexpr std::uint32_t kWorkerBarrier = 0x70500;

std::uint32_t setzi(std::uint8_t r, std::uint32_t v) { return *ex::encode_setzi_m(r, v); }
std::uint32_t call(std::uint32_t target, std::uint8_t r) { return *ex::encode_call_m_immediate(r, target); }

// A machine over tiles whose supervisors start at kProgram with the state a
// started runtime gives them, and two host pages.
struct Rig {
  SparseMemory memory;
  std::vector<std::uint8_t> host = std::vector<std::uint8_t>(8192, 0);
  Machine machine;

  explicit Rig(MachineOptions options = {})
      : machine(
            memory,
            [this](std::uint32_t index) {
              return index < 2 ? std::span<std::uint8_t>(host).subspan(4096 * index, 4096) : std::span<std::uint8_t>{};
            },
            std::move(options)) {}

  void words(std::uint16_t tile, std::uint32_t address, const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) memory.set_word(tile, address + 4 * static_cast<std::uint32_t>(i), words[i]);
  }
  void native(std::uint16_t tile, std::uint32_t address, const std::string& name) {
    memory.set_word(tile, address, 0xFE000000u | static_cast<std::uint32_t>(name.size()));
    memory.write(tile, address + 4, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  }
  void bytes(std::uint16_t tile, std::uint32_t address, const std::vector<std::uint8_t>& data) { memory.write(tile, address, data); }
  std::vector<std::uint8_t> read(std::uint16_t tile, std::uint32_t address, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    memory.read(tile, address, out);
    return out;
  }
  void add(std::uint16_t tile, const std::vector<std::uint32_t>& program) {
    words(tile, kProgram, program);
    native(tile, kComplete, "vrk_stack_static_complete");
    native(tile, kHostRun, "vrk_stack_static_host_run");
    native(tile, kWorkerBarrier, "vrk_stack_static_worker_barrier");
    machine.add_tile(tile, kProgram);
    MachineTile& t = machine.tile(tile);
    t.completion_address = kCompletion;
    t.m[11] = kCompletion + 0xE0;
  }
  bool completed(std::uint16_t tile) {
    return machine.tile(tile).state == 3 && machine.tile(tile).status == 0 && memory.word(tile, kCompletion) == 1;
  }
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + 7 * i + i / 251);
  return data;
}

const std::vector<std::uint32_t> kFinish{setzi(0, kComplete), 0x43000000};

std::vector<std::uint32_t> with_finish(std::vector<std::uint32_t> words) {
  words.insert(words.end(), kFinish.begin(), kFinish.end());
  return words;
}

// The compiler's logical number of a physical tile.
std::uint32_t logical(std::uint16_t physical) {
  static const auto topology = ex::Topology::k710();
  const auto& table = topology.logical_to_physical();
  const auto found = std::ranges::find(table, physical);
  EXPECT_NE(found, table.end());
  return static_cast<std::uint32_t>(found - table.begin());
}

TEST(MachineWords, RegistersMemoryCallsAndBranches) {
  Rig rig;
  rig.add(5, with_finish({
                 setzi(1, 0x12345),
                 *ex::encode_add_m_immediate(2, 1, -5),            // m2 = 0x12340
                 setzi(3, 0x61000),
                 *ex::encode_st32_m_immediate(2, 3, 15, 1),        // [0x61004] = m2
                 *ex::encode_ld32_m_immediate(4, 3, 15, 1),        // m4 = [0x61004]
                 *ex::encode_put_special_m(164, 4),
                 call(0x60100, 10),                                // m5 = 7 in the subroutine
                 *ex::encode_brz_m_immediate(6, 0x60200),          // m6 is 0: taken
                 setzi(7, 1),                                      // skipped
             }));
  rig.words(5, 0x60100, {setzi(5, 7), 0x43A00000});
  rig.words(5, 0x60200, with_finish({setzi(8, 9), *ex::encode_brz_m_immediate(8, 0x60300)}));
  rig.machine.run();
  ASSERT_TRUE(rig.completed(5)) << testing::PrintToString(rig.machine.event_texts());
  const MachineTile& t = rig.machine.tile(5);
  EXPECT_EQ(t.m[2], 0x12340u);
  EXPECT_EQ(rig.memory.word(5, 0x61004), 0x12340u);
  EXPECT_EQ(t.m[4], 0x12340u);
  EXPECT_EQ(t.special[164], 0x12340u);
  EXPECT_EQ(t.m[5], 7u);
  EXPECT_EQ(t.m[10], kProgram + 4 * 7);  // the link of the call
  EXPECT_EQ(t.m[7], 0u);
  EXPECT_EQ(t.m[8], 9u);
}

TEST(MachineWords, TrapsWithTheirCodeAndProgramCounter) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> program;
    TileTrap trap;
    std::uint32_t pc;
  };
  const std::vector<Row> rows = {
      {"unknown word", {setzi(1, 1), 0x00000000}, TileTrap::InvalidInstruction, kProgram + 4},
      {"branch below tile memory", {setzi(1, 0x40000), 0x43100000}, TileTrap::InvalidProgramCounter, 0x40000},
      {"misaligned branch", {setzi(1, 0x60002), 0x43100000}, TileTrap::InvalidProgramCounter, 0x60002},
      {"load below tile memory", {setzi(1, 0x40000), *ex::encode_ld32_m_immediate(2, 1, 15, 0)},
       TileTrap::InvalidMemoryAddress, kProgram + 4},
      {"misaligned store", {setzi(1, 0x61002), *ex::encode_st32_m_immediate(2, 1, 15, 0)},
       TileTrap::InvalidMemoryAddress, kProgram + 4},
      {"store past tile memory", {setzi(1, 0xE7FFC), *ex::encode_st32_m_immediate(2, 1, 15, 1)},
       TileTrap::InvalidMemoryAddress, kProgram + 4},
      {"stack into the completion words", {*ex::encode_add_m_immediate(11, 11, -0xDC),
                                           *ex::encode_st32_m_immediate(0, 11, 15, 0)},
       TileTrap::InvalidMemoryAddress, kProgram + 4},
      {"send outside a plan", {0x78000001}, TileTrap::ExchangeError, kProgram},
      {"unknown native", {call(0x70200, 10)}, TileTrap::InvalidInstruction, 0x70200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.add(3, row.program);
    rig.native(3, 0x70200, "vrk_stack_no_such_kernel");
    rig.machine.run();
    const MachineTile& t = rig.machine.tile(3);
    EXPECT_EQ(t.state, 3u);
    EXPECT_EQ(t.status, static_cast<std::uint32_t>(row.trap) << 4);
    EXPECT_EQ(t.pc, row.pc);
    ASSERT_EQ(rig.machine.events().size(), 1u);
    EXPECT_EQ(rig.machine.events()[0].tiles, std::vector<std::uint16_t>{3});
  }
}

TEST(MachineWords, KernelCallsRunTheirModelAndPoisonRegisters) {
  Rig rig;
  rig.machine.set_kernel_runner([](const NativeKernelCall& call, KernelMemory& memory) -> SimResult<void> {
    // The output in $m2, inputs and arguments from $m3 on, as the models take them.
    EXPECT_EQ(call.operation, "add_f16");
    const std::vector<std::uint32_t> inputs{call.tile.m[3], call.tile.m[4]};
    const std::vector<std::uint32_t> arguments{call.tile.m[5], call.tile.m[6], call.tile.m[7]};
    const KernelDefines none;
    return run_kernel(KernelCall{call.operation, none, call.tile.m[2], inputs, arguments}, memory);
  });
  // FP16 1.0 (0x3c00) + 2.0 (0x4000) = 3.0 (0x4200), twice.
  rig.words(4, 0x62000, {0x3C003C00});
  rig.words(4, 0x62100, {0x40004000});
  rig.native(4, 0x70300, "vrk_stack_add_f16");
  // One word: 1 / 6 = 0 per worker, 1 mod 6 = 1 left over.
  rig.add(4, with_finish({setzi(2, 0x62200), setzi(3, 0x62000), setzi(4, 0x62100), setzi(5, 1), setzi(6, 0), setzi(7, 1),
                          setzi(11, kCompletion + 0xE0), call(0x70300, 10)}));
  rig.machine.run();
  ASSERT_TRUE(rig.completed(4)) << testing::PrintToString(rig.machine.event_texts());
  EXPECT_EQ(rig.memory.word(4, 0x62200), 0x42004200u);
  const MachineTile& t = rig.machine.tile(4);
  EXPECT_EQ(t.m[2], 0x7E7E7E7Eu);
  EXPECT_EQ(t.m[11], kCompletion + 0xE0);
  EXPECT_EQ(t.m[15], 0u);
}

// A compact run: per table entry the epoch barrier, the plan, then the
// kernel with the run's operands; the kernel poisons the registers, and the
// routine still returns through the $m9 it was called with.
TEST(MachineWords, ACompactRunReturnsThroughItsLinkAfterPoisoningKernels) {
  Rig rig;
  std::vector<std::array<std::uint32_t, 3>> operands;
  rig.machine.set_kernel_runner([&](const NativeKernelCall& call, KernelMemory&) -> SimResult<void> {
    EXPECT_EQ(call.operation, "gemm_f16_accumulate_small_rows");
    operands.push_back({call.tile.m[2], call.tile.m[3], call.tile.m[4]});
    return {};
  });
  rig.native(6, 0x70300, "vrk_stack_gemm_f16_accumulate_small_rows");
  rig.native(6, 0x70400, "vrk_stack_static_exchange_compute_run");
  rig.words(6, 0x61000, {0x40C00000, 0x41800001, 0x43A00000});  // an idle plan: sans, sync, return
  rig.words(6, 0x63000, {0x61000 | 1, 0x61000 | 1, 0x61000});
  rig.add(6, with_finish({setzi(2, 3), setzi(3, 0x63000), setzi(4, 0x62200), setzi(5, 0x62000), setzi(6, 0x62100),
                          setzi(7, 0x70300), call(0x70400, 9)}));
  rig.machine.run();
  ASSERT_TRUE(rig.completed(6)) << testing::PrintToString(rig.machine.event_texts());
  const std::array<std::uint32_t, 3> expected{0x62200, 0x62000, 0x62100};
  EXPECT_EQ(operands, (std::vector<std::array<std::uint32_t, 3>>(3, expected)));
  EXPECT_EQ(rig.machine.epochs(), 3u);
}

// Sender and receivers run one epoch: barrier, plan call, completion.
// An active exchange step: the sync word, the worker barrier, the plan.
const std::vector<std::uint32_t> kExchangeStep{0x41800003, call(kWorkerBarrier, 7), call(kPlan, 10)};

// What the supervisor writes before its first active plan: put 167, $m15;
// put 164, $m15; setzi $m8, 1; put 166, $m8.
const std::vector<std::uint32_t> kExchangeSetUp{0x43F080A7, 0x43F080A4, setzi(8, 1), 0x438080A6};

std::vector<std::uint32_t> set_up(std::vector<std::uint32_t> words) {
  words.insert(words.begin(), kExchangeSetUp.begin(), kExchangeSetUp.end());
  return words;
}

struct EpochRig : Rig {
  void tile_with_plan(std::uint16_t tile, const ex::Row& row, const std::vector<std::uint32_t>& step = kExchangeStep) {
    add(tile, with_finish(set_up(step)));
    words(tile, kPlan, std::vector<std::uint32_t>(row.begin(), row.end()));
  }
};

TEST(MachineExchange, PointToPointMovesExactBytes) {
  const auto topology = ex::Topology::k710();
  for (const std::uint32_t count : {1u, 100u, 4148u}) {
    SCOPED_TRACE(count);
    auto plan = topology.point_to_point(2, 0, count);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(ex::patch_sender_address(plan->sender, 0x62000));
    auto receiver = ex::finalize_point_receiver(plan->receiver, 64);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(ex::patch_receiver_address(*receiver, 0x50040));
    EpochRig rig;
    const auto data = pattern(4 * count, 3);
    rig.bytes(64, 0x62000, data);
    rig.tile_with_plan(0, *receiver);
    rig.tile_with_plan(64, plan->sender);
    rig.machine.run();
    EXPECT_TRUE(rig.machine.events().empty()) << testing::PrintToString(rig.machine.event_texts());
    EXPECT_TRUE(rig.completed(0));
    EXPECT_TRUE(rig.completed(64));
    EXPECT_EQ(rig.read(0, 0x50040, data.size()), data);
    EXPECT_EQ(rig.machine.epochs(), 1u);
  }
}

TEST(MachineExchange, OneCycleOfSkewTraps) {
  const auto topology = ex::Topology::k710();
  for (const int skew : {-1, 1}) {
    SCOPED_TRACE(skew);
    auto plan = topology.point_to_point(2, 0, 1);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(ex::patch_sender_address(plan->sender, 0x62000));
    // The sender's leading delay: 0x40A0008A waits 139 cycles.
    ASSERT_EQ(plan->sender[1], 0x40A0008Au);
    plan->sender[1] = static_cast<std::uint32_t>(static_cast<int>(plan->sender[1]) + skew);
    auto receiver = ex::finalize_point_receiver(plan->receiver, 64);
    ASSERT_TRUE(ex::patch_receiver_address(*receiver, 0x50040));
    EpochRig rig;
    rig.tile_with_plan(0, *receiver);
    rig.tile_with_plan(64, plan->sender);
    rig.machine.run();
    const auto texts = rig.machine.event_texts();
    ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "exchange epoch 0: receive on tile 0 at cycle 112 has no send from tile 64");
    EXPECT_EQ(texts[1], "exchange epoch 0: send of 1 words from tile 64 at cycle " + std::to_string(139 + skew) +
                            " reaches no receive");
    EXPECT_EQ(rig.machine.events()[0].trap, TileTrap::ExchangeError);
    for (const std::uint16_t tile : {0, 64}) {
      EXPECT_EQ(rig.machine.tile(tile).status, static_cast<std::uint32_t>(TileTrap::ExchangeError) << 4);
    }
  }
}

TEST(MachineExchange, MulticastWithAnOffsetReachesEveryReceiver) {
  const auto topology = ex::Topology::k710();
  const std::vector<std::uint16_t> receivers{1, 2, 47};
  const std::vector<std::uint16_t> physical{2, 64, 1411};
  for (const std::uint32_t count : {1u, 100u}) {
    SCOPED_TRACE(count);
    auto plan = topology.multicast(0, receivers, count, 0);
    ASSERT_TRUE(plan);
    // The compiler's order: plan, offset every row, then patch the addresses.
    ASSERT_TRUE(ex::offset_plan(plan->sender, 10));
    ASSERT_TRUE(ex::patch_sender_address(plan->sender, 0x62000));
    EpochRig rig;
    const auto data = pattern(4 * count, 11);
    rig.bytes(0, 0x62000, data);
    rig.tile_with_plan(0, plan->sender);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      ASSERT_TRUE(ex::offset_plan(plan->receivers[i], 10));
      ASSERT_TRUE(ex::patch_receiver_address(plan->receivers[i], 0x50100 + 0x100 * static_cast<std::uint32_t>(i)));
      rig.tile_with_plan(physical[i], plan->receivers[i]);
    }
    rig.machine.run();
    EXPECT_TRUE(rig.machine.events().empty()) << testing::PrintToString(rig.machine.event_texts());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      EXPECT_EQ(rig.read(physical[i], 0x50100 + 0x100 * static_cast<std::uint32_t>(i), data.size()), data);
      EXPECT_TRUE(rig.completed(physical[i]));
    }
  }
}

TEST(MachineExchange, ARelaySendsWhatItReceivedInTheSameEpoch) {
  // Logical 2 -> 0 (physical 64 -> 0), then 0 relays its buffer to logical 1
  // (physical 2) 300 cycles later; the plans are joined as the compiler joins
  // them and closed at one horizon.
  const auto topology = ex::Topology::k710();
  auto first = topology.point_to_point(2, 0, 100);
  auto relay = topology.point_to_point(0, 1, 100);
  ASSERT_TRUE(first && relay);
  ASSERT_TRUE(ex::patch_sender_address(first->sender, 0x62000));
  auto first_receiver = *ex::finalize_point_receiver(first->receiver, 64);
  ASSERT_TRUE(ex::patch_receiver_address(first_receiver, 0x50040));
  ASSERT_TRUE(ex::offset_plan(relay->sender, 300));
  ASSERT_TRUE(ex::patch_sender_address(relay->sender, 0x50040));
  auto relay_receiver = *ex::finalize_point_receiver(relay->receiver, 0);
  ASSERT_TRUE(ex::offset_plan(relay_receiver, 300));
  ASSERT_TRUE(ex::patch_receiver_address(relay_receiver, 0x50400));

  auto program = [](std::vector<ex::Row> rows) {
    ex::PlanProgramBuilder builder;
    for (const ex::Row& row : rows) EXPECT_TRUE(builder.append_scheduled_row(row));
    auto words = std::move(builder).finish(1000);
    EXPECT_TRUE(words);
    return *words;
  };
  EpochRig rig;
  const auto data = pattern(400, 17);
  rig.bytes(64, 0x62000, data);
  for (const auto& [tile, rows] : std::vector<std::pair<std::uint16_t, std::vector<ex::Row>>>{
           {0, {first_receiver, relay->sender}}, {2, {relay_receiver}}, {64, {first->sender}}}) {
    rig.add(tile, with_finish(set_up(kExchangeStep)));
    rig.words(tile, kPlan, program(rows));
  }
  rig.machine.run();
  EXPECT_TRUE(rig.machine.events().empty()) << testing::PrintToString(rig.machine.event_texts());
  EXPECT_EQ(rig.read(0, 0x50040, data.size()), data);
  EXPECT_EQ(rig.read(2, 0x50400, data.size()), data);
  EXPECT_TRUE(rig.completed(2));
}

TEST(MachineExchange, AMissingPlanTraps) {
  // A tile that passes the epoch barrier but reaches its completion without
  // opening a plan.
  Rig rig;
  rig.add(0, with_finish({0x41800003}));
  rig.machine.run();
  ASSERT_EQ(rig.machine.event_texts().size(), 1u);
  EXPECT_EQ(rig.machine.events()[0].trap, TileTrap::ExchangeError);
  EXPECT_NE(rig.machine.event_texts()[0].find("exchange epoch 0 has no plan"), std::string::npos);
}

// The compiler's rules for the fields the fabric's timing does not show: a
// send to one receiver takes the fabric's direction towards it (its send_off
// the same or 3), a send to several takes 3; a send_off's base word is 0; an
// active plan runs after the worker barrier.
TEST(MachineExchange, DirectionBaseWordAndBarrierRules) {
  const auto topology = ex::Topology::k710();
  struct Row {
    const char* name;
    bool multicast;
    std::size_t word;        // of the sender row (send at 2, send_off at 3)
    std::uint32_t set_mask;  // bits changed in that word
    std::uint32_t set_bits;
    bool barrier;            // the sender calls the worker barrier
    std::string fault;       // empty: the run succeeds
  };
  // Logical 2 -> 0 is physical 64 -> 0: direction 1.
  const std::vector<Row> rows = {
      {"as planned", false, 2, 0, 0, true, ""},
      {"send direction 2", false, 2, 7, 2, true, "send from tile 64 at cycle 139 to 1 receiver(s) takes direction 2 and send_off direction(s) 1, not 1"},
      {"send direction 0", false, 2, 7, 0, true, "takes direction 0 and send_off direction(s) 1, not 1"},
      {"send_off direction 2", false, 3, 7, 2, true, "takes direction 1 and send_off direction(s) 2, not 1"},
      {"send_off direction 3 as a multicast planner gives it", false, 3, 7, 3, true, ""},
      {"send_off base word 5", false, 3, 0x7FFu << 3, 5u << 3, true, "send_off with base word 5, not 0"},
      {"no worker barrier", false, 2, 0, 0, false, "plan opened without the worker barrier"},
      {"multicast as planned", true, 2, 0, 0, true, ""},
      {"multicast send direction 1", true, 2, 7, 1, true, "to 3 receiver(s) takes direction 1 and send_off direction(s) 3, not 3"},
      {"multicast send_off direction 1", true, 3, 7, 1, true, "takes direction 3 and send_off direction(s) 1, not 3"},
  };
  const std::vector<std::uint16_t> receivers{1, 2, 47};
  const std::vector<std::uint16_t> physical{2, 64, 1411};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EpochRig rig;
    ex::Row sender;
    if (row.multicast) {
      auto plan = topology.multicast(0, receivers, 100, 0);
      ASSERT_TRUE(plan);
      sender = plan->sender;
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        ASSERT_TRUE(ex::patch_receiver_address(plan->receivers[i], 0x50100));
        rig.tile_with_plan(physical[i], plan->receivers[i]);
      }
    } else {
      auto plan = topology.point_to_point(2, 0, 100);
      ASSERT_TRUE(plan);
      sender = plan->sender;
      auto receiver = ex::finalize_point_receiver(plan->receiver, 64);
      ASSERT_TRUE(receiver && ex::patch_receiver_address(*receiver, 0x50100));
      rig.tile_with_plan(0, *receiver);
    }
    ASSERT_TRUE(ex::patch_sender_address(sender, 0x62000));
    sender[row.word] = (sender[row.word] & ~row.set_mask) | row.set_bits;
    const std::uint16_t source = row.multicast ? 0 : 64;
    rig.tile_with_plan(source, sender,
                       row.barrier ? kExchangeStep : std::vector<std::uint32_t>{0x41800003, call(kPlan, 10)});
    rig.machine.run();
    const auto texts = rig.machine.event_texts();
    if (row.fault.empty()) {
      EXPECT_TRUE(texts.empty()) << testing::PrintToString(texts);
      EXPECT_TRUE(rig.completed(source));
      continue;
    }
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.front().find(row.fault), std::string::npos) << texts.front();
    EXPECT_EQ(rig.machine.tile(source).status, static_cast<std::uint32_t>(TileTrap::ExchangeError) << 4);
  }
}

// An idle plan (it opens with sans) needs no worker barrier; a compact run
// gives an active step the barrier through bit 0 of its table entry.
TEST(MachineExchange, IdlePlansAndCompactRunsAndTheWorkerBarrier) {
  {
    Rig rig;
    rig.words(3, kPlan, {0x40C00000, 0x41800001, 0x43A00000});
    rig.add(3, with_finish({0x41800003, call(kPlan, 10)}));
    rig.machine.run();
    EXPECT_TRUE(rig.completed(3)) << testing::PrintToString(rig.machine.event_texts());
  }
  for (const std::uint32_t flag : {1u, 0u}) {
    SCOPED_TRACE(flag);
    Rig rig;
    rig.machine.set_kernel_runner([](const NativeKernelCall&, KernelMemory&) -> SimResult<void> { return {}; });
    rig.native(6, 0x70300, "vrk_stack_add_f16");
    rig.native(6, 0x70400, "vrk_stack_static_exchange_compute_run");
    // An active plan that only waits.
    rig.words(6, kPlan, {0x41800003, 0x40A00004, 0x43A00000});
    rig.words(6, 0x63000, {kPlan | flag});
    rig.add(6, with_finish(set_up({setzi(2, 1), setzi(3, 0x63000), setzi(4, 0x62200), setzi(5, 0x62000),
                                   setzi(6, 0x62100), setzi(7, 0x70300), call(0x70400, 9)})));
    rig.machine.run();
    if (flag == 1) {
      EXPECT_TRUE(rig.completed(6)) << testing::PrintToString(rig.machine.event_texts());
    } else {
      ASSERT_EQ(rig.machine.event_texts().size(), 1u);
      EXPECT_NE(rig.machine.event_texts()[0].find("plan opened without the worker barrier"), std::string::npos);
    }
  }
}

// Only the exchange sync word opens an active plan and only sans 0 an idle
// one; an idle plan is sans, sync 0x01 and the return, so it moves nothing.
// Logical 2 -> 0 (physical 64 -> 0) as planned, its sender row changed.
TEST(MachineExchange, PlanOpeningWordsAndIdlePlans) {
  const auto topology = ex::Topology::k710();
  struct Row {
    const char* name;
    std::vector<std::uint32_t> step;     // of the sender, behind the set-up
    std::optional<std::uint32_t> opens;  // the sender row's first word, when changed
    std::vector<std::uint32_t> plan;     // replaces the sender row when not empty
    std::string fault;
  };
  const std::vector<std::uint32_t> no_barrier{0x41800003, call(kPlan, 10)};
  const std::vector<Row> rows = {
      {"as planned", kExchangeStep, std::nullopt, {}, ""},
      {"opened idle, without the barrier", no_barrier, 0x40C00000, {},
       "exchange epoch 0: idle plan holds word 0x40a0008a"},
      {"opened by sync 0x01", kExchangeStep, 0x41800001, {}, "exchange epoch 0: plan opens with word 0x41800001"},
      {"opened by sans 1", kExchangeStep, 0x40C00001, {}, "exchange epoch 0: plan opens with word 0x40c00001"},
      {"an idle plan without its sync", no_barrier, std::nullopt, {0x40C00000, 0x43A00000},
       "exchange epoch 0: idle plan holds word 0x43a00000"},
      {"an idle plan with a second sync", no_barrier, std::nullopt, {0x40C00000, 0x41800001, 0x41800001, 0x43A00000},
       "exchange epoch 0: idle plan holds word 0x41800001"},
      {"a stray sync word", {0x41800001}, std::nullopt, {}, "sync word 0x41800001 outside an exchange plan"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto plan = topology.point_to_point(2, 0, 100);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(ex::patch_sender_address(plan->sender, 0x62000));
    auto receiver = ex::finalize_point_receiver(plan->receiver, 64);
    ASSERT_TRUE(receiver && ex::patch_receiver_address(*receiver, 0x50100));
    ex::Row sender = plan->sender;
    ASSERT_EQ(sender[0], 0x41800003u);
    if (row.opens) sender[0] = *row.opens;
    if (!row.plan.empty()) {
      sender.fill(0);
      std::ranges::copy(row.plan, sender.begin());
    }
    EpochRig rig;
    rig.tile_with_plan(0, *receiver);
    rig.tile_with_plan(64, sender, row.step);
    rig.machine.run();
    const auto texts = rig.machine.event_texts();
    if (row.fault.empty()) {
      EXPECT_TRUE(texts.empty()) << testing::PrintToString(texts);
      EXPECT_TRUE(rig.completed(64));
      continue;
    }
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.front().find("tile 64 trapped"), std::string::npos) << texts.front();
    EXPECT_NE(texts.front().find(row.fault), std::string::npos) << texts.front();
    EXPECT_EQ(rig.machine.tile(64).status, static_cast<std::uint32_t>(TileTrap::ExchangeError) << 4);
  }
}

// Before its first active plan after a host program, the supervisor writes
// 0 into registers 167 and 164 and 1 into 166.
TEST(MachineExchange, ActivePlansNeedTheExchangeSetUp) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> set_up;
    std::string fault;
  };
  constexpr std::uint32_t kNothing = 0x19D00000;  // setzi $m13, 0
  const auto& w = kExchangeSetUp;
  const std::vector<Row> rows = {
      {"as planned", w, ""},
      {"put 167 dropped", {kNothing, w[1], w[2], w[3]},
       "without the exchange set-up of register 167 since the last host program"},
      {"put 164 dropped", {w[0], kNothing, w[2], w[3]},
       "without the exchange set-up of register 164 since the last host program"},
      {"put 166 dropped", {w[0], w[1], w[2], kNothing},
       "without the exchange set-up of register 166 since the last host program"},
      {"1 into 167", {w[1], w[2], 0x438080A7, w[3]}, "with register 167 = 1, not 0"},
      {"2 into 166", {w[0], w[1], setzi(8, 2), w[3]}, "with register 166 = 2, not 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    std::vector<std::uint32_t> program = row.set_up;
    program.insert(program.end(), kExchangeStep.begin(), kExchangeStep.end());
    rig.words(3, kPlan, {0x41800003, 0x40A00004, 0x43A00000});
    rig.add(3, with_finish(program));
    rig.machine.run();
    const auto texts = rig.machine.event_texts();
    if (row.fault.empty()) {
      EXPECT_TRUE(rig.completed(3)) << testing::PrintToString(texts);
      continue;
    }
    ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
    EXPECT_EQ(texts[0], fmt::format("tile 3 trapped at 0x{:x}: exchange epoch 0: plan opened {}", kPlan, row.fault));
  }
}

// The worker-barrier flag belongs to one epoch: a second epoch whose step
// lost its barrier call faults although the first one's ran.
TEST(MachineExchange, EachEpochNeedsItsOwnWorkerBarrier) {
  for (const bool second_barrier : {true, false}) {
    SCOPED_TRACE(second_barrier);
    Rig rig;
    std::vector<std::uint32_t> program = set_up(kExchangeStep);
    program.push_back(0x41800003);
    if (second_barrier) program.push_back(call(kWorkerBarrier, 7));
    program.push_back(call(kPlan, 10));
    rig.words(3, kPlan, {0x41800003, 0x40A00004, 0x43A00000});
    rig.add(3, with_finish(program));
    rig.machine.run();
    const auto texts = rig.machine.event_texts();
    if (second_barrier) {
      EXPECT_TRUE(rig.completed(3)) << testing::PrintToString(texts);
      EXPECT_EQ(rig.machine.epochs(), 2u);
      continue;
    }
    ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
    EXPECT_EQ(texts[0], fmt::format("tile 3 trapped at 0x{:x}: exchange epoch 1: plan opened without the worker barrier",
                                    kPlan));
  }
}

// The b fields of delay_pic and delay_xpic stay 0, and a receive buffer
// lies in the exchange window 0x50000..0x57FFC. Logical 2 -> 0 as planned,
// the receiver's row changed.
TEST(MachineExchange, DelayFieldsAndTheReceiveWindow) {
  const auto topology = ex::Topology::k710();
  struct Row {
    const char* name;
    std::uint32_t buffer;
    WordKind kind;  // the receiver's first word of this kind gets bit `flag` set
    std::uint32_t flag;
    std::string fault;
    std::optional<std::uint32_t> moved{};  // the buffer the delay_pic names instead
  };
  const std::vector<Row> rows = {
      {"as planned", 0x50100, WordKind::Invalid, 0, ""},
      {"the buffer's last word at 0x57ffc", 0x58000 - 400, WordKind::Invalid, 0, ""},
      {"delay_pic b", 0x50100, WordKind::DelayPic, 1u << 18, "delay_pic word 0x"},
      {"delay_xpic b", 0x50100, WordKind::DelayXpic, 1u << 13, "delay_xpic word 0x"},
      {"the buffer past the window", 0x58000 - 396, WordKind::Invalid, 0,
       "exchange epoch 0: receive buffer 0x57e74 of 400 bytes on tile 0 lies outside the exchange window"},
      {"the buffer above the window", 0x50100, WordKind::Invalid, 0,
       "exchange epoch 0: receive buffer 0x60000 of 400 bytes on tile 0 lies outside the exchange window", 0x60000},
      {"the buffer below the window", 0x50100, WordKind::Invalid, 0,
       "exchange epoch 0: receive buffer 0x4ff00 of 400 bytes on tile 0 lies outside the exchange window", 0x4FF00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto plan = topology.point_to_point(2, 0, 100);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(ex::patch_sender_address(plan->sender, 0x62000));
    auto receiver = ex::finalize_point_receiver(plan->receiver, 64);
    ASSERT_TRUE(receiver && ex::patch_receiver_address(*receiver, row.buffer));
    for (std::uint32_t& word : *receiver) {
      if (row.kind != WordKind::Invalid && decode_word(word).kind == row.kind) {
        word |= row.flag;
        break;
      }
      if (row.moved && decode_word(word).kind == WordKind::DelayPic) {
        word = (word & ~0x3FFFFu) | *row.moved / 4;
        break;
      }
    }
    EpochRig rig;
    const auto data = pattern(400, 3);
    rig.bytes(64, 0x62000, data);
    rig.tile_with_plan(0, *receiver);
    rig.tile_with_plan(64, plan->sender);
    rig.machine.run();
    const auto texts = rig.machine.event_texts();
    if (row.fault.empty()) {
      EXPECT_TRUE(texts.empty()) << testing::PrintToString(texts);
      EXPECT_EQ(rig.read(0, row.buffer, data.size()), data);
      continue;
    }
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.front().find(row.fault), std::string::npos) << texts.front();
    EXPECT_EQ(rig.machine.tile(0).status, static_cast<std::uint32_t>(TileTrap::ExchangeError) << 4);
  }
}

// Host phases through the runtime's host-run routine: one descriptor, one
// program, its packet words copied to 0x50000 or 0x50008.
struct HostRig : Rig {
  explicit HostRig(MachineOptions options = {}) : Rig(std::move(options)) {}
  void tile_with_phase(std::uint16_t tile, const std::vector<std::uint32_t>& program,
                       const std::vector<std::uint32_t>& packets, bool target_slot) {
    add(tile, with_finish({setzi(2, 1), setzi(3, 0x64000), setzi(4, 0x65000), call(kHostRun, 9)}));
    words(tile, 0x64000,
          {0, static_cast<std::uint32_t>(packets.size()) << 24 | (target_slot ? 1u << 23 : 0u), 0x66000});
    words(tile, 0x65000, program);
    words(tile, 0x66000, packets);
  }
  void request(std::uint16_t request_tile, std::uint16_t target) {
    const auto xreq = ex::assemble_host_xreq_program(target, 0x50000);
    tile_with_phase(request_tile, *ex::wrap_host_xreq_operation(request_tile, xreq->instructions), xreq->packet_words,
                    false);
  }
  // One phase run to its end: no fault where `fault` is empty, else one
  // configuration fault whose text holds it.
  void run_to_one_configuration_fault(const std::string& fault) {
    machine.run();
    ASSERT_TRUE(machine.acknowledge(true, true));
    const auto texts = machine.event_texts();
    if (fault.empty()) {
      EXPECT_TRUE(texts.empty()) << testing::PrintToString(texts);
      return;
    }
    ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
    EXPECT_NE(texts[0].find(fault), std::string::npos) << texts[0];
    EXPECT_EQ(machine.events()[0].trap, TileTrap::InvalidExchangeConfiguration);
  }
  void run_phase() {
    machine.run();
    ASSERT_TRUE(machine.all_waiting(TileWait::Acknowledge));
    ASSERT_TRUE(machine.acknowledge(true, true));
    ASSERT_TRUE(machine.all_waiting(TileWait::Acknowledge)) << testing::PrintToString(machine.event_texts());
    ASSERT_TRUE(machine.acknowledge(true, true));
  }
};

TEST(MachineHost, HostToTileOnTile66) {
  HostRig rig;
  const auto data = pattern(4096, 5);
  std::copy(data.begin(), data.end(), rig.host.begin());
  rig.request(0, 66);
  const auto target = ex::assemble_host_to_tile_target_program(66, 0x52000, 0, 2048, 0x50008);
  rig.tile_with_phase(66, *ex::wrap_host_target_operation(66, target->instructions), target->packet_words, true);
  rig.run_phase();
  EXPECT_TRUE(rig.machine.events().empty()) << testing::PrintToString(rig.machine.event_texts());
  EXPECT_EQ(rig.read(66, 0x52000, 2048), std::vector<std::uint8_t>(data.begin(), data.begin() + 2048));
  EXPECT_TRUE(rig.completed(0));
  EXPECT_TRUE(rig.completed(66));
  EXPECT_EQ(rig.memory.word(66, kCompletion + 4), 1u);  // one host phase done
}

TEST(MachineHost, CombinedRequestAndTargetOnTile5) {
  HostRig rig;
  const auto data = pattern(64, 9);
  std::copy(data.begin(), data.end(), rig.host.begin() + 4096 + 256);
  const auto target = ex::assemble_host_to_tile_target_program(5, 0x50200, 4096 + 256, 64, 0x50008);
  std::vector<std::uint32_t> packets{1, 0};
  packets.insert(packets.end(), target->packet_words.begin(), target->packet_words.end());
  rig.tile_with_phase(5, *ex::wrap_combined_host_operation(5, target->instructions, 0x50000), packets, false);
  rig.run_phase();
  EXPECT_TRUE(rig.machine.events().empty()) << testing::PrintToString(rig.machine.event_texts());
  EXPECT_EQ(rig.read(5, 0x50200, 64), data);
  EXPECT_TRUE(rig.completed(5));
}

TEST(MachineHost, TileToHostFromTile3) {
  HostRig rig;
  const auto data = pattern(600, 21);
  rig.bytes(3, 0x68000, data);
  rig.request(1, 3);
  const auto target = ex::assemble_tile_to_host_target_program(3, 0x68000, 4096, 600, 0x50008, 0x50160);
  rig.tile_with_phase(3, *ex::wrap_host_target_operation(3, target->instructions), target->packet_words, true);
  rig.run_phase();
  EXPECT_TRUE(rig.machine.events().empty()) << testing::PrintToString(rig.machine.event_texts());
  EXPECT_EQ(std::vector<std::uint8_t>(rig.host.begin() + 4096, rig.host.begin() + 4096 + 600), data);
  EXPECT_EQ(rig.host[4096 + 600], 0);
  EXPECT_TRUE(rig.completed(1));
  EXPECT_TRUE(rig.completed(3));
}

// Host programs: every send takes direction 3 and a send_off's base word is
// 0 (it continues where the last send ended); host data land as soon as
// their header is sent, so a later send may not read the words they cover.
TEST(MachineHost, SendRulesAndDataLandingOnUnsentPacketWords) {
  struct Row {
    const char* name;
    std::uint32_t address;  // of the transfer on tile 5, which requests for itself
    std::uint32_t bytes;
    std::size_t word;  // of the program, changed to `value` when non-zero
    std::uint32_t value;
    std::string fault;
  };
  // The combined program: setzi, put 160, sync, setzi, put 166, the request's
  // send, the first header's send, then a send_off per further header.
  const std::vector<Row> rows = {
      {"two headers above the packets", 0x50400, 2048, 0, 0, ""},
      {"data over the sent packet words", 0x50000, 64, 0, 0, ""},
      {"data over the second header", 0x50000, 2048, 0, 0,
       "tile 5 sends words at 0x50010 on which host data landed earlier in its program"},
      {"request direction 1", 0x50400, 2048, 5, 0x782A0001, "host send from tile 5 takes direction 1, not 3"},
      {"send_off base word 5", 0x50400, 2048, 7, 0x70200003 | 5u << 3, "host send_off from tile 5 with base word 5, not 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostRig rig;
    const auto data = pattern(row.bytes, 13);
    std::copy(data.begin(), data.end(), rig.host.begin() + 4096);
    const auto target = ex::assemble_host_to_tile_target_program(5, row.address, 4096, row.bytes, 0x50008);
    ASSERT_TRUE(target);
    std::vector<std::uint32_t> packets{1, 0};
    packets.insert(packets.end(), target->packet_words.begin(), target->packet_words.end());
    auto program = *ex::wrap_combined_host_operation(5, target->instructions, 0x50000);
    ASSERT_EQ(program[5], 0x782A0003u);
    ASSERT_EQ(program[7], row.bytes > 1024 ? 0x70200003u : 0x41800000u);
    if (row.word != 0) program[row.word] = row.value;
    rig.tile_with_phase(5, program, packets, false);
    rig.machine.run();
    ASSERT_TRUE(rig.machine.acknowledge(true, true));
    const auto texts = rig.machine.event_texts();
    if (row.fault.empty()) {
      EXPECT_TRUE(texts.empty()) << testing::PrintToString(texts);
      EXPECT_EQ(rig.read(5, row.address, row.bytes), data);
      continue;
    }
    ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
    EXPECT_NE(texts[0].find(row.fault), std::string::npos) << texts[0];
    EXPECT_EQ(rig.machine.events()[0].trap, TileTrap::InvalidExchangeConfiguration);
  }
}

TEST(MachineHost, ReadsWithoutTheirRequestOrMultiplexerTrap) {
  {
    HostRig rig;
    const auto target = ex::assemble_host_to_tile_target_program(66, 0x52000, 0, 2048, 0x50008);
    rig.tile_with_phase(66, *ex::wrap_host_target_operation(66, target->instructions), target->packet_words, true);
    rig.machine.run();
    ASSERT_TRUE(rig.machine.acknowledge(true, true));
    ASSERT_EQ(rig.machine.events().size(), 1u);
    EXPECT_EQ(rig.machine.events()[0].trap, TileTrap::InvalidExchangeConfiguration);
    EXPECT_NE(rig.machine.event_texts()[0].find("host read for tile 66 without its request in host phase 0"),
              std::string::npos)
        << rig.machine.event_texts()[0];
  }
  {
    HostRig rig;
    rig.request(0, 66);
    auto target = ex::assemble_host_to_tile_target_program(66, 0x52000, 0, 2048, 0x50008);
    auto program = *ex::wrap_host_target_operation(66, target->instructions);
    // The multiplexer value for tile 66 is 1536 + (66 & 0x3d) = 1536; give it 1537.
    ASSERT_EQ(program[0], setzi(8, 1536));
    program[0] = setzi(8, 1537);
    rig.tile_with_phase(66, program, target->packet_words, true);
    rig.machine.run();
    ASSERT_TRUE(rig.machine.acknowledge(true, true));
    ASSERT_EQ(rig.machine.events().size(), 1u);
    EXPECT_NE(rig.machine.event_texts()[0].find("register 160 = 1537, not 1536"), std::string::npos);
  }
}

// A host program is one host operation: the multiplexer value into 160,
// the opening sync (0x0F request, 0x07 target), the target's sends and its
// closing sync 0x00, the host-operation sync 0x07, 1600 back into 160. A
// tile-to-host program waits two cycles after its last payload and closes
// with a zero-byte read. Tile 1 requests for tile 3 (tile to host, 600
// bytes), tile 0 for tile 66 (host to tile, 2048 bytes); one word changed.
TEST(MachineHost, HostOperationFrame) {
  constexpr std::uint32_t kNothing = 0x19D00000;  // setzi $m13, 0
  struct Row {
    const char* name;
    std::uint16_t tile;  // whose program changes
    std::size_t word;    // counted back from the program's end when `from_end`
    bool from_end;
    std::uint32_t expected;  // the word as built
    std::uint32_t value;
    std::string fault;
  };
  const std::vector<Row> rows = {
      {"as built", 3, 0, false, 0x19800601, 0x19800601, ""},
      {"target's opening sync dropped", 66, 2, false, 0x41800007, kNothing,
       "host send from tile 66 outside its host operation's sends"},
      {"target's closing sync dropped", 66, 4, true, 0x41800000, kNothing,
       "tile 66 ends its target program without the closing sync 0x00"},
      {"host-operation sync dropped", 66, 3, true, 0x41800007, kNothing,
       "tile 66 ends its host program without the closing sync 0x07"},
      {"request's host-operation sync dropped", 0, 3, true, 0x41800007, kNothing,
       "tile 0 ends its host program without the closing sync 0x07"},
      {"closing read dropped", 3, 5, true, 0x782A0053, kNothing,
       "tile 3 ends its tile-to-host program without its closing zero-byte read"},
      {"delay dropped", 3, 6, true, 0x40A00001, kNothing,
       "tile 3 sends a zero-byte read other than two cycles after its payload"},
      {"delay + 999", 3, 6, true, 0x40A00001, 0x40A00001 + 999, "tile 3 waits 1001 cycles in its host program, not 2"},
      {"a delay in a host-to-tile program", 66, 4, true, 0x41800000, 0x40A00001,
       "tile 66 waits in its host program other than before its closing read"},
      {"final put into 161", 3, 1, true, 0x438080A0, 0x438080A1,
       "tile 3 ends its host program with register 160 = 1537, not 1600"},
      {"multiplexer left at 1601", 0, 2, true, setzi(8, 1600), setzi(8, 1601),
       "tile 0 ends its host program with register 160 = 1601, not 1600"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostRig rig;
    rig.bytes(3, 0x68000, pattern(600, 21));
    std::map<std::uint16_t, std::vector<std::uint32_t>> programs;
    std::map<std::uint16_t, std::vector<std::uint32_t>> packets;
    for (const auto& [request, target] : {std::pair<std::uint16_t, std::uint16_t>{1, 3}, {0, 66}}) {
      const auto xreq = ex::assemble_host_xreq_program(target, 0x50000);
      programs[request] = *ex::wrap_host_xreq_operation(request, xreq->instructions);
      packets[request] = xreq->packet_words;
    }
    const auto out = ex::assemble_tile_to_host_target_program(3, 0x68000, 4096, 600, 0x50008, 0x50160);
    programs[3] = *ex::wrap_host_target_operation(3, out->instructions);
    packets[3] = out->packet_words;
    const auto in = ex::assemble_host_to_tile_target_program(66, 0x52000, 0, 2048, 0x50008);
    programs[66] = *ex::wrap_host_target_operation(66, in->instructions);
    packets[66] = in->packet_words;
    std::vector<std::uint32_t>& program = programs[row.tile];
    const std::size_t at = row.from_end ? program.size() - 1 - row.word : row.word;
    ASSERT_EQ(program[at], row.expected);
    program[at] = row.value;
    for (const auto& [tile, words] : programs) rig.tile_with_phase(tile, words, packets[tile], tile == 3 || tile == 66);
    rig.run_to_one_configuration_fault(row.fault);
  }
}

// Host data land as their header goes out: a packet word that a later
// chunk of the same transfer covers may not be sent after it, wherever in
// the transfer it lies. Tile 5 reads 3072 bytes into 0x50400..0x50FFF in
// three 1024-byte chunks; its three headers lie at `packets`.
TEST(MachineHost, DataLandingPastTheFirstChunkOnUnsentPacketWords) {
  struct Row {
    const char* name;
    std::uint32_t packets;
    std::string fault;
  };
  const std::vector<Row> rows = {
      {"headers above the data", 0x51000, ""},
      {"the third header in the second chunk", 0x50900,
       "tile 5 sends words at 0x50910 on which host data landed earlier in its program"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostRig rig;
    const auto data = pattern(3072, 29);
    std::copy(data.begin(), data.end(), rig.host.begin());
    const auto target = ex::assemble_host_to_tile_target_program(5, 0x50400, 0, 3072, row.packets);
    ASSERT_TRUE(target);
    ASSERT_EQ(target->packet_words.size(), 6u);
    rig.tile_with_phase(5, *ex::wrap_combined_host_operation(5, target->instructions, 0x50000), {1, 0}, false);
    rig.words(5, row.packets, target->packet_words);
    rig.machine.run();
    ASSERT_TRUE(rig.machine.acknowledge(true, true));
    const auto texts = rig.machine.event_texts();
    if (row.fault.empty()) {
      EXPECT_TRUE(texts.empty()) << testing::PrintToString(texts);
      EXPECT_EQ(rig.read(5, 0x50400, data.size()), data);
      continue;
    }
    ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
    EXPECT_NE(texts[0].find(row.fault), std::string::npos) << texts[0];
  }
}

// The tiles of a sweep run on several threads; what they report is taken in
// tile order, so a run is the same on one thread and on many.
// A tile that sits a host phase out runs the follower: sans 1 and the sync
// 0x01 right behind it, through which it still takes part in the phase's
// synchronisation, once; nothing else in a host program runs either word.
TEST(MachineHost, TheFollowerSynchronisesOnceThroughItsOwnWords) {
  constexpr std::uint32_t kNothing = 0x19D00000;  // setzi $m13, 0
  constexpr std::uint32_t kSans1 = 0x40C00001;
  constexpr std::uint32_t kSync1 = 0x41800001;
  constexpr std::uint32_t kReturn = 0x43A00000;
  struct Row {
    const char* name;
    std::vector<std::uint32_t> program;
    std::string fault;
  };
  const std::vector<Row> rows = {
      {"as built", {kSans1, kSync1, kReturn}, ""},
      {"sync dropped", {kSans1, kNothing, kReturn},
       "tile 7 ends a host program that opens no host operation without the follower's sync 0x01"},
      {"sync twice", {kSans1, kSync1, kSync1, kReturn},
       "tile 7 runs sync 0x01 other than right behind its follower's sans 1"},
      {"sync 0x03", {kSans1, 0x41800003, kReturn},
       "tile 7 runs sync 0x03 where its host program has no host operation open"},
      {"sans dropped", {kNothing, kSync1, kReturn},
       "tile 7 runs sync 0x01 other than right behind its follower's sans 1"},
      {"sans 0", {0x40C00000, kSync1, kReturn},
       "tile 7 runs sans 0 as word 0 of its host program: only a follower opens with sans 1"},
      {"nothing but the return", {kReturn},
       "tile 7 ends a host program that opens no host operation without the follower's sans 1 and sync 0x01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostRig rig;
    rig.tile_with_phase(7, row.program, {}, false);
    rig.run_to_one_configuration_fault(row.fault);
  }
}

TEST(MachineThreads, TrapsOfOneSweepAreReportedInTileOrder) {
  auto traps = [](std::size_t threads) {
    Rig rig(MachineOptions{.faults = {}, .threads = threads});
    for (std::uint16_t tile = 0; tile < 600; ++tile) {
      std::vector<std::uint32_t> program;
      for (std::uint16_t i = 0; i < (tile * 37) % 50; ++i) program.push_back(setzi(1, i));
      program.push_back(0x00000000);
      rig.add(tile, program);
    }
    rig.machine.run();
    return rig.machine.event_texts();
  };
  const std::vector<std::string> one = traps(1);
  ASSERT_EQ(one.size(), 600u);
  for (std::uint16_t tile = 0; tile < 600; ++tile) {
    const std::uint32_t pc = kProgram + 4 * ((tile * 37) % 50);
    EXPECT_EQ(one[tile], fmt::format("tile {} trapped at 0x{:x}: word 0x00000000", tile, pc));
  }
  EXPECT_EQ(traps(0), one);
  EXPECT_EQ(traps(3), one);
}

// Sixteen request tiles each open one target's tile-to-host send, all to the
// same host bytes: the payloads reach host memory in tile order once the
// phase's programs ran (the highest tile's bytes stay), and the observer sees
// them in that order.
TEST(MachineThreads, TileToHostPayloadsLandInTileOrder) {
  struct Outcome {
    std::vector<std::uint8_t> host;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> payloads;  // tile, host offset
    std::vector<std::string> events;
  };
  auto run = [](std::size_t threads) {
    Outcome outcome;
    MachineOptions options{.faults = {}, .threads = threads};
    options.host_writes = [&outcome](std::uint16_t tile, std::uint32_t host_offset, std::span<const std::uint8_t>) {
      outcome.payloads.emplace_back(tile, host_offset);
    };
    HostRig rig(std::move(options));
    for (std::uint16_t k = 0; k < 16; ++k) {
      const auto request = static_cast<std::uint16_t>(4 * k + 1);
      const auto target = static_cast<std::uint16_t>(request | 2);
      rig.bytes(target, 0x68000, pattern(600, static_cast<std::uint8_t>(k)));
      rig.request(request, target);
      const auto program = ex::assemble_tile_to_host_target_program(target, 0x68000, 4096, 600, 0x50008, 0x50160);
      rig.tile_with_phase(target, *ex::wrap_host_target_operation(target, program->instructions),
                          program->packet_words, true);
    }
    rig.run_phase();
    outcome.host.assign(rig.host.begin() + 4096, rig.host.begin() + 4096 + 600);
    outcome.events = rig.machine.event_texts();
    return outcome;
  };
  const Outcome one = run(1);
  EXPECT_TRUE(one.events.empty()) << testing::PrintToString(one.events);
  EXPECT_EQ(one.host, pattern(600, 15));
  // Each target's packets one after another, the targets in tile order.
  std::vector<std::uint16_t> writers;
  for (const auto& [tile, offset] : one.payloads) {
    if (writers.empty() || writers.back() != tile) writers.push_back(tile);
  }
  std::vector<std::uint16_t> targets;
  for (std::uint16_t k = 0; k < 16; ++k) targets.push_back(static_cast<std::uint16_t>(4 * k + 3));
  EXPECT_EQ(writers, targets);
  const Outcome many = run(0);
  EXPECT_EQ(many.host, one.host);
  EXPECT_EQ(many.payloads, one.payloads);
  EXPECT_EQ(many.events, one.events);
}

// Tiles started through the runtime's start routine: six patch points behind
// its name, then the startup mark and the session; the program runs one
// follower host phase and completes.
struct StartRig : Rig {
  static constexpr std::uint32_t kStart = 0x4D000;
  static constexpr std::uint32_t kRepeat = 0x70200;
  static constexpr std::uint32_t kFollower = 0x64000;

  explicit StartRig(MachineOptions options = {}) : Rig(std::move(options)) {}

  void start_tile(std::uint16_t tile, std::vector<std::uint32_t> program) {
    native(tile, kStart, "vrk_stack_static_start");  // 22 bytes: the body starts 6 words on
    words(tile, kStart + 28,
          {setzi(0, kProgram), setzi(1, 8u * logical(tile)), setzi(2, kCompletion + 0xE0), setzi(3, 8u * (tile + 1)),
           setzi(4, 0x52000), setzi(5, kCompletion), 0x43000000});
    words(tile, kProgram, program);
    words(tile, kFollower, {0x40C00001, 0x41800001, 0x43A00000});
    native(tile, kComplete, "vrk_stack_static_complete");
    native(tile, kRepeat, "vrk_stack_static_repeat_call");
    machine.add_tile(tile, kStart);
  }
  void start_tiles() {
    for (const std::uint16_t tile : {0, 1}) {
      start_tile(tile, with_finish({setzi(2, 1), setzi(3, kFollower), call(kRepeat, 9)}));
    }
    machine.run();
  }
};

TEST(MachineRuntime, StartRoutineWaitsForTheStartupMarkAndTheSession) {
  StartRig rig;
  rig.start_tiles();
  EXPECT_TRUE(rig.machine.all_waiting(TileWait::Startup));
  EXPECT_FALSE(rig.machine.startup_mark(22, 23));
  EXPECT_TRUE(rig.machine.startup_mark(23, 23));
  EXPECT_TRUE(rig.machine.all_waiting(TileWait::Session));
  const MachineTile& t = rig.machine.tile(1);
  EXPECT_EQ(t.program_address, kProgram);
  EXPECT_EQ(t.staging_address, 0x52000u);
  EXPECT_EQ(t.completion_address, kCompletion);
  EXPECT_EQ(t.m[11], kCompletion + 0xE0);
  EXPECT_EQ(t.m[15], 0u);
  // The session starts with the host mark at 1 and the pages attached.
  EXPECT_FALSE(rig.machine.acknowledge(false, true));
  EXPECT_FALSE(rig.machine.acknowledge(true, false));
  EXPECT_TRUE(rig.machine.acknowledge(true, true));
  // One follower phase: two acknowledgements, then completion.
  EXPECT_TRUE(rig.machine.acknowledge(true, true));
  EXPECT_TRUE(rig.machine.acknowledge(true, true));
  EXPECT_TRUE(rig.completed(0));
  EXPECT_TRUE(rig.completed(1));
  EXPECT_EQ(rig.memory.word(1, kCompletion + 4), 1u);  // milestone: one host phase
  EXPECT_FALSE(rig.machine.acknowledge(true, true));
  EXPECT_TRUE(rig.machine.events().empty()) << testing::PrintToString(rig.machine.event_texts());
}

// The start routine's patch points that the card has no use of its own for
// hold what packaging gives them: point 1 the logical tile times 8, point 2
// the completion word + 0xE0, point 3 the physical tile + 1 times 8.
TEST(MachineRuntime, StartRoutinePatchPointsHoldTheirTilesValues) {
  struct Row {
    const char* name;
    std::uint32_t point;
    std::int32_t delta;
    std::string fault;
  };
  const std::vector<Row> rows = {
      {"as packaged", 1, 0, ""},
      {"point 1 + 8", 1, 8, "tile 1 trapped at 0x4d000: start routine patch point 1 holds 0x2d8, not 0x2d0"},
      {"point 2 - 0x20", 2, -0x20, "tile 1 trapped at 0x4d000: start routine patch point 2 holds 0x4c1c0, not 0x4c1e0"},
      {"point 3 + 8", 3, 8, "tile 1 trapped at 0x4d000: start routine patch point 3 holds 0x18, not 0x10"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartRig rig;
    for (const std::uint16_t tile : {0, 1}) {
      rig.start_tile(tile, with_finish({setzi(2, 1), setzi(3, StartRig::kFollower), call(StartRig::kRepeat, 9)}));
    }
    const std::uint32_t at = StartRig::kStart + 28 + 4 * row.point;
    rig.memory.set_word(1, at, rig.memory.word(1, at) + static_cast<std::uint32_t>(row.delta));
    rig.machine.run();
    ASSERT_EQ(rig.machine.startup_mark(23, 23), row.fault.empty());
    const auto texts = rig.machine.event_texts();
    if (row.fault.empty()) {
      EXPECT_TRUE(texts.empty()) << testing::PrintToString(texts);
      continue;
    }
    ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
    EXPECT_EQ(texts[0], row.fault);
    EXPECT_EQ(rig.machine.events()[0].trap, TileTrap::InvalidOperand);
  }
}

TEST(MachineRuntime, InjectedFaultsStopTheHostAtTheirBarrier) {
  using At = TileBarrierFault::At;
  using Action = TileBarrierFault::Action;
  struct Row {
    const char* name;
    TileBarrierFault fault;
    int acknowledgements_taken;  // of session, phase, second phase and one more
    bool startup_taken;
  };
  const std::vector<Row> rows = {
      {"trap at startup", {1, At::Startup, 0, Action::Trap, TileTrap::MemoryError}, 0, false},
      {"stall at the session", {1, At::Session, 0, Action::Stall, {}}, 0, true},
      {"stall before host phase 0", {1, At::BeforeHostPhase, 0, Action::Stall, {}}, 1, true},
      {"trap after host phase 0", {1, At::AfterHostPhase, 0, Action::Trap, TileTrap::MemoryError}, 2, true},
      {"hang at completion", {1, At::Completion, 0, Action::Hang, {}}, 4, true},
      {"completion without its store", {1, At::Completion, 0, Action::CompleteWithoutStore, {}}, 3, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartRig rig(MachineOptions{.kernel_cycles = 64, .faults = {row.fault}});
    rig.start_tiles();
    ASSERT_EQ(rig.machine.startup_mark(23, 23), row.startup_taken);
    int taken = 0;
    while (taken < 4 && rig.machine.acknowledge(true, true)) ++taken;
    EXPECT_EQ(taken, row.acknowledgements_taken);
    EXPECT_TRUE(rig.completed(0) || row.acknowledgements_taken < 3);
    const MachineTile& t = rig.machine.tile(1);
    if (row.fault.action == Action::Trap) {
      EXPECT_EQ(t.state, 3u);
      EXPECT_EQ(t.status, 0xE0u);  // TEXCPT_MEMERR
      ASSERT_FALSE(rig.machine.events().empty());
      EXPECT_NE(rig.machine.event_texts().back().find("tile 1 trapped"), std::string::npos);
    } else if (row.fault.action == Action::CompleteWithoutStore) {
      EXPECT_EQ(t.state, 3u);
      EXPECT_EQ(t.status, 0u);
      EXPECT_EQ(rig.memory.word(1, kCompletion), 0u);
    } else {
      EXPECT_EQ(t.state, 1u);
    }
  }
}

TEST(MachineRuntime, TilesAtDifferentBarriersAreARecordedDeadlock) {
  StartRig rig;
  rig.start_tile(0, with_finish({0x41800003, call(kPlan, 10)}));
  rig.start_tile(1, with_finish({setzi(2, 1), setzi(3, StartRig::kFollower), call(StartRig::kRepeat, 9)}));
  rig.machine.run();
  ASSERT_TRUE(rig.machine.startup_mark(23, 23));
  ASSERT_TRUE(rig.machine.acknowledge(true, true));
  ASSERT_EQ(rig.machine.events().size(), 1u);
  EXPECT_EQ(rig.machine.event_texts()[0], "deadlock: tile 0 waits at an exchange epoch, tile 1 waits at a host phase");
  EXPECT_FALSE(rig.machine.acknowledge(true, true));
}


// Kernel calls as code generation emits them: every input address of the
// command in $m3 on (a one-operand kernel gets its source twice), then the
// argument words; the parameters behind the native name.
TEST(MachineWords, NativeKernelsTakeTheCompilersRegisterLayout) {
  struct Row {
    std::string name;
    std::string native;
    std::vector<std::uint32_t> body;       // words behind the name
    std::vector<std::uint32_t> registers;  // $m2 onwards
    std::size_t output_bytes;
  };
  const std::vector<Row> rows{
      // Output, source twice, then units, units / 6, units % 6.
      {"copy", "vrk_stack_copy_u64", {}, {0x62200, 0x62000, 0x62000, 4, 0, 4}, 32},
      // An attention product is an entry of the GEMM object: rows, inner
      // block, output columns, element format, accumulate behind its name.
      {"attention product", "vrk_stack_attention_qk_init_small_rows_q16_16_k16_16", {16, 16, 16, 0, 0},
       {0x63000, 0x62000, 0x62800, 16, 16, 16}, 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.machine.set_kernel_runner(run_native_kernel);
    rig.bytes(4, 0x62000, pattern(2048, 3));
    rig.bytes(4, 0x62800, pattern(2048, 5));
    rig.bytes(4, row.registers[0], std::vector<std::uint8_t>(row.output_bytes, 0x7E));
    rig.native(4, 0x70300, row.native);
    rig.words(4, 0x70300 + 4 + static_cast<std::uint32_t>((row.native.size() + 3) / 4 * 4), row.body);
    std::vector<std::uint32_t> program;
    for (std::size_t r = 0; r < row.registers.size(); ++r) {
      program.push_back(setzi(static_cast<std::uint8_t>(2 + r), row.registers[r]));
    }
    program.push_back(call(0x70300, 10));
    rig.add(4, with_finish(program));
    rig.machine.run();
    ASSERT_TRUE(rig.completed(4)) << testing::PrintToString(rig.machine.event_texts());
    const std::vector<std::uint8_t> output = rig.read(4, row.registers[0], row.output_bytes);
    if (row.name == "copy") {
      EXPECT_EQ(output, rig.read(4, 0x62000, 32));
    } else {
      EXPECT_NE(output, std::vector<std::uint8_t>(row.output_bytes, 0x7E));
    }
  }
}

// A GEMM entry runs as the element format and accumulate words behind its
// name say; words that disagree with the name fault the tile.
TEST(MachineWords, GemmEntriesCarryTheWordsOfTheirNames) {
  struct Row {
    std::string native;
    std::vector<std::uint32_t> body;  // rows, inner block, output columns, format, accumulate
    std::string fault;                // empty: the call completes
  };
  const std::vector<Row> rows{
      {"vrk_stack_gemm_f16_init_small_rows", {16, 16, 16, 0, 0}, ""},
      {"vrk_stack_gemm_f16_accumulate_small_rows", {16, 16, 16, 0, 1}, ""},
      {"vrk_stack_gemm_f16_init_small_rows", {16, 16, 16, 1, 0},
       "vrk_stack_gemm_f16_init_small_rows: gemm_f16_init_small_rows: element format word 1 and accumulate word 0 "
       "disagree with the name (0, 0)"},
      {"vrk_stack_gemm_f16_init_small_rows", {16, 16, 16, 0x100, 0}, "element format word 256"},
      {"vrk_stack_gemm_f16_accumulate_small_rows", {16, 16, 16, 0, 0}, "disagree with the name (0, 1)"},
      {"vrk_stack_gemm_f16_f8w_init_small_rows", {16, 16, 16, 0, 0}, "disagree with the name (1, 0)"},
      {"vrk_stack_gemm_f8_init_rows_16_inner_32_output_16", {16, 32, 16, 0, 0}, "disagree with the name (2, 0)"},
      {"vrk_stack_attention_pv_init_small_rows_q16_16_k16_16", {16, 16, 16, 0, 1}, "disagree with the name (0, 0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.native + " " + testing::PrintToString(row.body));
    Rig rig;
    rig.machine.set_kernel_runner(run_native_kernel);
    rig.bytes(4, 0x62000, pattern(2048, 3));
    rig.bytes(4, 0x62800, pattern(2048, 5));
    rig.bytes(4, 0x63000, std::vector<std::uint8_t>(512, 0));
    rig.native(4, 0x70300, row.native);
    rig.words(4, 0x70300 + 4 + static_cast<std::uint32_t>((row.native.size() + 3) / 4 * 4), row.body);
    rig.add(4, with_finish({setzi(2, 0x63000), setzi(3, 0x62000), setzi(4, 0x62800), call(0x70300, 10)}));
    rig.machine.run();
    const auto texts = rig.machine.event_texts();
    if (row.fault.empty()) {
      EXPECT_TRUE(rig.completed(4)) << testing::PrintToString(texts);
      continue;
    }
    ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
    EXPECT_NE(texts.front().find(row.fault), std::string::npos) << texts.front();
  }
}

// Sealed tile memory: what the loader wrote, zeros below its end, the
// unwritten pattern from its end on, in pages made before and after the
// seal and in pages never made.
TEST(SparseTileMemory, ReadsZeroBelowTheImageEndAndThePatternAbove) {
  SparseMemory memory;
  // The image ends at 0x4D010, inside its second page; a gap at 0x4C100.
  memory.write(7, 0x4C010, std::vector<std::uint8_t>(0xF0, 0x11));
  memory.write(7, 0x4C200, std::vector<std::uint8_t>(0xE10, 0x22));
  EXPECT_EQ(memory.written_end(7), 0x4D010u);
  memory.seal_image(7);
  memory.write(7, 0x4F000, std::vector<std::uint8_t>(4, 0x33));  // a page made after the seal
  struct Row {
    std::string name;
    std::uint16_t tile;
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
  };
  const auto bytes = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> runs) {
    std::vector<std::uint8_t> out;
    for (const auto& [count, value] : runs) out.insert(out.end(), count, value);
    return out;
  };
  const std::vector<Row> rows{
      {"below the image in its first page", 7, 0x4C008, bytes({{8, 0x00}, {4, 0x11}})},
      {"a gap inside the image", 7, 0x4C0FE, bytes({{2, 0x11}, {0x100, 0x00}, {2, 0x22}})},
      {"across the image's end", 7, 0x4D00C, bytes({{4, 0x22}, {4, 0x7E}})},
      {"a page never made above the image", 7, 0x4E000, bytes({{3, 0x7E}})},
      {"a page made after the seal", 7, 0x4EFFE, bytes({{2, 0x7E}, {4, 0x33}, {2, 0x7E}})},
      {"a page never made below the image", 7, 0x40000, bytes({{4, 0x00}})},
      {"a tile without an image", 8, 0x60000, bytes({{4, 0x00}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> read(row.bytes.size());
    memory.read(row.tile, row.address, read);
    EXPECT_EQ(read, row.bytes);
  }
  // An unsealed tile reads zeros wherever nothing was written.
  memory.write(9, 0x4C010, std::vector<std::uint8_t>(4, 0x44));
  EXPECT_EQ(memory.word(9, 0x4C014), 0u);
  EXPECT_EQ(memory.word(9, 0x50000), 0u);
}

// With the image's segments known, the zeros the loader's frames carry
// between them read as unwritten too: only what a segment holds reads as
// loaded.
TEST(SparseTileMemory, ReadsBytesNoSegmentCoversAsUnwritten) {
  SparseMemory memory;
  // One contiguous image from 0x4C010 to 0x62000, as the frames write it:
  // segments [0x4C010, 0x4C100), [0x4C200, 0x4D010) and a zero-filled one at
  // [0x60000, 0x62000); zeros everywhere else.
  std::vector<std::uint8_t> image(0x62000 - 0x4C010, 0);
  std::fill_n(image.begin(), 0xF0, std::uint8_t{0x11});
  std::fill_n(image.begin() + (0x4C200 - 0x4C010), 0xE10, std::uint8_t{0x22});
  memory.write(7, 0x4C010, image);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> segments{
      {0x4C200, 0x4D010}, {0x60000, 0x62000}, {0x4C010, 0x4C100}};
  memory.seal_image(7, segments);
  memory.write(7, 0x55000, std::vector<std::uint8_t>(4, 0));  // the program writes zeros into a gap
  struct Row {
    std::string name;
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
  };
  const auto bytes = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> runs) {
    std::vector<std::uint8_t> out;
    for (const auto& [count, value] : runs) out.insert(out.end(), count, value);
    return out;
  };
  const std::vector<Row> rows{
      {"below the first segment", 0x4C00C, bytes({{4, 0x7E}, {4, 0x11}})},
      {"a gap between segments", 0x4C0FE, bytes({{2, 0x11}, {0x100, 0x7E}, {2, 0x22}})},
      {"past a segment, below the image end", 0x4D00C, bytes({{4, 0x22}, {4, 0x7E}})},
      {"a page of frame zeros no segment covers", 0x50000, bytes({{8, 0x7E}})},
      {"zeros the program wrote", 0x54FFE, bytes({{2, 0x7E}, {4, 0x00}, {2, 0x7E}})},
      {"a zero-filled segment", 0x5FFFE, bytes({{2, 0x7E}, {0x2000, 0x00}, {2, 0x7E}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> read(row.bytes.size());
    memory.read(7, row.address, read);
    EXPECT_EQ(read, row.bytes);
  }
  EXPECT_EQ(memory.word(7, 0x4C100), 0x7E7E7E7Eu);
  EXPECT_EQ(memory.word(7, 0x60100), 0u);
}

// Zeros the program writes over a range that reads zero stay shared only
// when every byte of the write lies in that range: a write that starts in a
// zero-filled segment and runs past its end puts zeros where the fill was.
TEST(SparseTileMemory, ZerosWrittenPastAZeroSegmentsEndReadAsWritten) {
  SparseMemory memory;
  // A zero-filled segment [0x60000, 0x61800), its pages never made.
  memory.write(7, 0x60000, std::vector<std::uint8_t>(0x1800, 0));
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> segments{{0x60000, 0x61800}};
  memory.seal_image(7, segments);
  memory.write(7, 0x617F8, std::vector<std::uint8_t>(16, 0));
  std::vector<std::uint8_t> read(24);
  memory.read(7, 0x617F8, read);
  std::vector<std::uint8_t> expected(16, 0);
  expected.insert(expected.end(), 8, 0x7E);
  EXPECT_EQ(read, expected);
}

}  // namespace
}  // namespace vrk_sim
