// Packaging of lowered 1472-tile schedules with the stand-in kit's runtime
// and kernel objects: the finished package, its determinism and its failures.

#include "vrk_runtime/packaging/package_graph.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "vrk_base/log.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"
#include "vrk_runtime/packaging/testing/device_objects.hpp"
#include "vrk_runtime/packaging/testing/stage_times.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime {
namespace {

using codegen_testing::compute;
using codegen_testing::error_text;
using codegen_testing::Words;
using codegen_testing::words_of;
using packaging_testing::home;
using packaging_testing::read_object;
using vrk_compiler::LoweredTileProgram;

using Objects = std::vector<std::vector<std::uint8_t>>;

const vrk_exchange::Topology& topology() {
  static const vrk_exchange::Topology k710 = vrk_exchange::Topology::k710();
  return k710;
}

// Same unchecked topology lookup as above; a logical tile past the card's count would dereference
// an empty optional.
std::uint32_t physical(std::uint16_t logical) { return *topology().physical(logical); }

// A blocked GEMM over all tiles of the card: exchange and compute phases,
// four inner blocks so that the middle waves repeat one another.
const vrk_compiler::Schedule& gemm_schedule() {
  // Built once and copied into every graph by gemm_graph, so each test starts from the same
  // schedule and can change its copy freely.
  static const vrk_compiler::Schedule schedule = codegen_testing::card_gemm_schedule(64, 256, 128);
  return schedule;
}

// One u8 slice of `size` bytes at `address` on the physical tile of `logical`, read from file
// offset 0.
vrk_package::Binding binding(std::string name, std::uint16_t logical, std::uint32_t address, std::uint64_t size) {
  return {std::move(name), "u8", {static_cast<std::uint32_t>(size)},
          {{.tile = physical(logical), .tile_address = address, .file_offset = 0, .size = size}}};
}

// The GEMM with a resident weight and an input that both go through the
// staging slot, an input that lands in place in the host exchange window
// and one output.
ExecutableGraph gemm_graph(bool with_inputs) {
  ExecutableGraph graph;
  graph.schedule = gemm_schedule();
  // The output home and binding are present in every variant, so the outputs_only scenario and the
  // failure rows still have one host output, on logical tile 40.
  graph.schedule.allocations.push_back(home(900003, 40, 0x72000, 0x40));
  graph.host_outputs = {binding("result", 40, 0x72000, 0x40)};
  // Without inputs the graph has no staged transfer, which check_tile expects as a staging address
  // of 0.
  if (!with_inputs) return graph;
  graph.schedule.allocations.push_back(home(900001, 10, 0x70000, 0x1000));
  graph.schedule.allocations.push_back(home(900002, 20, 0x71000, 0x100));
  graph.host_weights = {binding("weight", 10, 0x70000, 0x1000)};
  graph.host_inputs = {binding("staged", 20, 0x71000, 0x100), binding("in_place", 30, 0x50200, 0x80)};
  return graph;
}

// Runtime, kernel and support objects in this order; the missing_kernel row below drops gemm_f16
// to make the preliminary link fail.
Objects gemm_objects() {
  return {read_object("static_runtime"), read_object("gemm_f16"), read_object("worker_support")};
}

// Counts the exchange steps of one program; the tests pass tile 0's count to
// build_tile_exchange_plans for every tile.
std::size_t exchange_count(const LoweredTileProgram& program) {
  return static_cast<std::size_t>(std::ranges::count_if(program.steps, [](const auto& s) { return s.exchange(); }));
}

// Reads the 32-bit word at byte `offset` through words_of on a four-byte slice; the slice must lie
// inside `bytes`.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return words_of({bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + 4)})[0];
}

// The immediates of the six patch points that follow the native name of the
// runtime's start routine.
std::vector<std::uint32_t> start_patch_values(std::span<const std::uint8_t> memory, std::uint32_t entry) {
  // Patch point i is read at entry - 0x4C010 + 28 + 4 * i, so the sixth sits 48 bytes past the
  // entry's image offset.
  constexpr std::size_t kNativeName = 4 + 24;  // header word, "vrk_stack_static_start" padded to words
  std::vector<std::uint32_t> values;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::uint32_t word = word_at(memory, entry - 0x4C010 + kNativeName + 4 * i);
    EXPECT_EQ(word >> 24, 0x19u) << "patch point " << i << " is not a setzi";
    // The low 20 bits of the setzi are its immediate, the value packaging patched in.
    values.push_back(word & 0xFFFFF);
  }
  return values;
}

// Checks one tile's memory image against what packaging promised.
void check_tile(const vrk_package::Application& app, const LoweredTileProgram& program,
                const TileExchangePlans& plans, std::uint32_t staging_address) {
  SCOPED_TRACE(program.tile);
  const std::uint32_t phys = physical(program.tile);
  const auto tile = std::ranges::find(app.tiles, phys, &vrk_package::TileImage::physical_tile);
  ASSERT_NE(tile, app.tiles.end());
  const auto memory = app.tile_image(phys);
  ASSERT_TRUE(memory.has_value()) << memory.error().message();
  // The image starts at the stub: setzi $m0, entry; br $m0.
  ASSERT_EQ(tile->segments.front().address, 0x4C010u);
  const std::uint32_t stub = word_at(*memory, 0);
  EXPECT_EQ(stub >> 20, 0x190u);
  EXPECT_EQ(word_at(*memory, 4), 0x43000000u);
  // The entry is the stub's 20-bit immediate, an absolute tile address that start_patch_values
  // converts into an offset.
  const std::uint32_t entry = stub & 0xFFFFF;

  const auto patched = start_patch_values(*memory, entry);
  const std::uint32_t program_base = patched[0];
  // Patch 1 is the logical tile times 8 and patch 3 is the physical tile plus one, times 8:
  // logical tile 3 gives 24, and a physical tile 5 would give 48.
  EXPECT_EQ(patched[1], program.tile * 8u);
  // Patches 2 and 5 both derive from the tile's diagnostic address, patch 2 at 0xE0 bytes past it.
  EXPECT_EQ(patched[2], tile->diagnostic_address + 0xE0);
  EXPECT_EQ(patched[3], (phys + 1) * 8);
  // The staging slot is 0x50180 when the graph has staged transfers and 0 otherwise, as the
  // callers pass.
  EXPECT_EQ(patched[4], staging_address);
  EXPECT_EQ(patched[5], tile->diagnostic_address);

  // The program lies at the patched base, a code segment of its own, and
  // calls only linked addresses: the generations before the final link
  // call 0x4C010 and the preliminary image above it.
  const auto segment = std::ranges::find(tile->segments, program_base, &vrk_package::Segment::address);
  ASSERT_NE(segment, tile->segments.end());
  EXPECT_EQ(segment->flags, 5u);
  const auto& code = app.blobs.at(segment->blob).bytes;
  for (const std::uint32_t word : words_of(code))
    if ((word >> 24) == 0x18) {
      EXPECT_GE((word & 0x7FFFF) * 4, 0x50000u) << std::hex << word;
    }

  // Every stored plan row where the plans put it.
  for (const auto& [address, words] : plans.rows)
    for (std::size_t w = 0; w < words.size(); ++w)
      ASSERT_EQ(word_at(*memory, address - 0x4C010 + 4 * w), words[w]) << std::hex << address;
  // Each run table must sit at its table address too, word for word, like the rows.
  for (const ExchangeComputeRun& run : plans.compute_runs)
    for (std::size_t w = 0; w < run.table_entries.size(); ++w)
      ASSERT_EQ(word_at(*memory, run.table_address - 0x4C010 + 4 * w), run.table_entries[w]);
}

std::vector<std::uint8_t> written(const vrk_package::Application& app) {
  // An anonymous in-memory file lets the package be written and read back with no path on disk.
  const int fd = memfd_create("package", 0);
  EXPECT_GE(fd, 0);
  // The duplicate shares the file with `fd`; the size comes from seeking it to the end, and pread
  // reads from offset 0 whatever offset write left behind.
  const int reader = dup(fd);
  const auto wrote = app.write(fd);
  EXPECT_TRUE(wrote.has_value()) << wrote.error().message();
  // When memfd_create fails, the EXPECT above reports it and the reads that follow fail as well.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(lseek(reader, 0, SEEK_END)));
  EXPECT_EQ(pread(reader, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(reader);
  return bytes;
}

// One packaging variant: whether the graph has inputs, the template regions (empty means plain
// repeated packaging) and the graph invocation count.
struct Scenario {
  const char* name;
  bool inputs;
  std::vector<StaticTemplateRegion> templates;
  std::uint32_t invocations;
};

class PackageGraphTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(PackageGraphTest, PackagesValidatesAndWrites) {
  const Scenario& scenario = GetParam();
  const ExecutableGraph graph = gemm_graph(scenario.inputs);
  const Objects objects = gemm_objects();
  // An empty region list selects package_graph_repeated, and any region selects the templated
  // entry point.
  const auto app = scenario.templates.empty()
                       ? package_graph_repeated(graph, objects, scenario.invocations)
                       : package_graph_repeated_with_templates(graph, objects, scenario.templates,
                                                               scenario.invocations);
  ASSERT_TRUE(app.has_value()) << error_text(app);
  EXPECT_FALSE(written(*app).empty());

  ASSERT_EQ(app->tiles.size(), 1472u);
  // Tiles must come out ordered by physical number, which the std::ranges::find lookups in
  // check_tile do not need but the determinism tests rely on.
  EXPECT_TRUE(std::ranges::is_sorted(app->tiles, {}, &vrk_package::TileImage::physical_tile));
  ASSERT_EQ(app->entry_points.size(), 1u);
  EXPECT_EQ(app->entry_points[0].name, "graph");
  ASSERT_FALSE(app->outputs.empty());
  // The completion binding is appended after the graph's own outputs, so it is always the last
  // one.
  const vrk_package::Binding& completion = app->outputs.back();
  EXPECT_EQ(completion.name, "runtime-completion");
  ASSERT_EQ(completion.slices.size(), 1u);
  // Without `outputs` bindings the completion word lies on logical tile 0.
  EXPECT_EQ(completion.slices[0].tile, physical(0));
  // The outputs are exactly the graph's host outputs plus the completion binding.
  EXPECT_EQ(app->outputs.size(), 1 + graph.host_outputs.size());
  const auto graph_call = std::ranges::find(app->host_exchange.calls, "graph", &vrk_package::HostCall::name);
  ASSERT_NE(graph_call, app->host_exchange.calls.end());
  EXPECT_EQ(graph_call->invocations, scenario.invocations);

  // The tiles of the bindings, logical tile 0 and the GEMM's busiest tiles.
  auto programs = graph.schedule.lower_tile_programs(topology());
  ASSERT_TRUE(programs.has_value());
  // Tile 0's exchange count stands for every tile, as in packaging of this schedule.
  const std::size_t exchanges = exchange_count(programs->front());
  const std::uint32_t staging = scenario.inputs ? 0x50180 : 0;
  bool saw_templates = false;
  // Samples the first four tiles, the tiles of the bindings and the last tile.
  for (const std::uint16_t logical : {0, 1, 2, 3, 10, 20, 30, 40, 1471}) {
    const auto plans = build_tile_exchange_plans((*programs)[logical], scenario.templates, exchanges, {},
                                                 scenario.invocations);
    ASSERT_TRUE(plans.has_value()) << error_text(plans);
    saw_templates = saw_templates || !plans->templates.empty();
    check_tile(*app, (*programs)[logical], *plans, staging);
  }
  // Templated scenarios must put templates into at least one sampled tile's plans, and untemplated
  // ones into none.
  EXPECT_EQ(saw_templates, !scenario.templates.empty());
}

// Four variants: templates run once or three times, compact runs with no templates, and a graph
// with outputs only run twice; the test name is taken from `name`.
INSTANTIATE_TEST_SUITE_P(
    LoweredGemm, PackageGraphTest,
    ::testing::Values(Scenario{"templates_once", true, {{"waves", {{0, 2}, {2, 4}}}}, 1},
                      Scenario{"templates_three_times", true, {{"waves", {{0, 2}, {2, 4}}}}, 3},
                      Scenario{"compact_runs", true, {}, 1}, Scenario{"outputs_only", false, {}, 2}),
    [](const auto& info) { return std::string(info.param.name); });


// The package of the templated scenario, written, with at most `workers`
// oneTBB workers.
std::vector<std::uint8_t> templated_package_bytes(std::size_t workers) {
  // The worker cap holds only while `limit` is in scope, so it covers the packaging below.
  vrk_parallel::WorkerLimit limit(workers);
  const std::vector<StaticTemplateRegion> regions{{"waves", {{0, 2}, {2, 4}}}};
  // Packages the templated three-invocation graph, the same one the releasing-phases test compares
  // against.
  const auto app = package_graph_repeated_with_templates(gemm_graph(true), gemm_objects(), regions, 3);
  EXPECT_TRUE(app.has_value()) << error_text(app);
  // A failed package yields no bytes, which the reference test rejects as empty.
  return app ? written(*app) : std::vector<std::uint8_t>{};
}

const std::vector<std::uint8_t>& reference_package_bytes() {
  // The reference is built once with up to eight workers; every other determinism test compares
  // its bytes to this one.
  static const std::vector<std::uint8_t> bytes = templated_package_bytes(8);
  return bytes;
}

TEST(PackageDeterminismTest, SecondRunWritesTheSameBytes) {
  ASSERT_FALSE(reference_package_bytes().empty());
  // A second run with the same worker cap must write the same bytes as the reference.
  EXPECT_TRUE(templated_package_bytes(8) == reference_package_bytes());
}

TEST(PackageDeterminismTest, OneWorkerWritesTheSameBytes) {
  // One worker must write the same bytes as eight.
  EXPECT_TRUE(templated_package_bytes(1) == reference_package_bytes());
}

TEST(PackageDeterminismTest, TwoWorkersWriteTheSameBytes) {
  // Two workers must write the same bytes as eight.
  EXPECT_TRUE(templated_package_bytes(2) == reference_package_bytes());
}

// The sweeps over model sizes read the tile that packaging left the least
// room for code from a debug line written after the programs that packaging
// lowered itself are released: the line names that tile by the number kept
// for it.
TEST(PackageCodeRoomTest, TightestTileIsNamedAfterTheProgramsAreReleased) {
  // The filter turns every logger off except code_room at debug, so only the tightest-tile line is
  // captured.
  vrk_base::log::Capture capture("off,vrk_runtime::packaging::code_room=debug");
  const auto app = package_graph_repeated(gemm_graph(true), gemm_objects(), 1);
  ASSERT_TRUE(app.has_value()) << error_text(app);
  const auto lines = capture.lines();
  // Exactly one debug line is expected per packaging.
  ASSERT_EQ(lines.size(), 1u);
  unsigned tile = 0, free_bytes = 0, generated = 0;
  const auto at = lines[0].find("tightest tile code room ");
  ASSERT_NE(at, std::string::npos) << lines[0];
  // All three fields must parse, in this order, starting at the message text.
  ASSERT_EQ(std::sscanf(lines[0].c_str() + at,
                        "tightest tile code room logical_tile=%u free_code_bytes=%u generated_bytes=%u", &tile,
                        &free_bytes, &generated),
            3)
      << lines[0];
  // The reported tile must be a logical number, below 1472.
  EXPECT_LT(tile, 1472u) << lines[0];
  EXPECT_GT(generated, 0u);
}

// The timer's mark of a stage that hands work to the workers comes from
// what the stage ran, on one thread as on several: a mark kept by hand beside
// the stage list had five such stages as serial.
TEST(PackageStageTimesTest, MarksTheStagesThatUseTheWorkers) {
  const std::vector<StaticTemplateRegion> regions{{"waves", {{0, 2}, {2, 4}}}};
  // Each worker count must give the same serial list, so the serial mark cannot depend on how many
  // threads ran.
  for (const std::size_t workers : {1, 4}) {
    SCOPED_TRACE(fmt::format("{} workers", workers));
    vrk_parallel::WorkerLimit limit(workers);
    std::vector<packaging_testing::StageTime> times;
    const auto app =
        packaging_testing::package_graph_timed(gemm_graph(true), gemm_objects(), {}, std::nullopt, regions, 3, times);
    ASSERT_TRUE(app.has_value()) << error_text(app);
    std::vector<std::string_view> serial;
    for (const packaging_testing::StageTime& stage : times)
      if (!stage.parallel) serial.push_back(stage.name);
    // Exactly these six stages, in this order, may run without the workers; any other stage must
    // be marked parallel.
    EXPECT_THAT(serial,
                ::testing::ElementsAre("topology", "profile code count", "exchange launch count", "preliminary link",
                                       "largest-program report", "initial contents and completion tile"));
  }
}

// Packaging that releases the phases as they are lowered writes the same
// package, and leaves every phase empty and the rest of the graph as it was.
TEST(PackageDeterminismTest, ReleasingThePhasesWritesTheSameBytes) {
  const std::vector<StaticTemplateRegion> regions{{"waves", {{0, 2}, {2, 4}}}};
  // The unchanged graph is kept to check that releasing touched only the phases.
  const ExecutableGraph original = gemm_graph(true);
  ExecutableGraph graph = original;
  // This entry point takes the graph by non-const reference and empties its phases while
  // packaging.
  const auto app = package_graph_repeated_with_templates_releasing_phases(graph, gemm_objects(), regions, 3);
  ASSERT_TRUE(app.has_value()) << error_text(app);
  EXPECT_TRUE(written(*app) == reference_package_bytes());

  // The phase count and each phase's kind must remain; only their contents are released.
  ASSERT_EQ(graph.schedule.phases.size(), original.schedule.phases.size());
  std::size_t commands = 0, transfers = 0;
  for (std::size_t p = 0; p < original.schedule.phases.size(); ++p) {
    SCOPED_TRACE(p);
    const vrk_compiler::Phase& phase = graph.schedule.phases[p];
    ASSERT_EQ(phase.is_compute(), original.schedule.phases[p].is_compute());
    if (const auto* compute = original.schedule.phases[p].compute()) {
      commands += compute->commands.size();
      EXPECT_EQ(phase.compute()->op, compute->op);
      EXPECT_TRUE(phase.compute()->commands.empty());
      // A capacity of 0 shows the storage was freed, not only cleared.
      EXPECT_EQ(phase.compute()->commands.capacity(), 0u);
    } else {
      transfers += original.schedule.phases[p].exchange()->transfers.size();
      EXPECT_TRUE(phase.exchange()->transfers.empty());
      EXPECT_EQ(phase.exchange()->transfers.capacity(), 0u);
    }
  }
  // Both counts must be nonzero, or the emptiness checks above would prove nothing.
  EXPECT_GT(commands, 0u);
  EXPECT_GT(transfers, 0u);
  // Restoring the phases and then comparing whole schedules shows that nothing but the phases was
  // changed.
  graph.schedule.phases = original.schedule.phases;
  EXPECT_TRUE(graph.schedule == original.schedule);
  EXPECT_EQ(graph.host_inputs, original.host_inputs);
  EXPECT_EQ(graph.host_outputs, original.host_outputs);
}

// One program per tile, none with an exchange: every plan region ends at
// 0x58000.
std::vector<LoweredTileProgram> programs_of(auto make) {
  std::vector<LoweredTileProgram> programs;
  for (std::uint16_t tile = 0; tile < 1472; ++tile) programs.push_back(make(tile));
  return programs;
}

// Only the tile count is set, enough for the topology stage, with no phases, allocations or
// bindings.
ExecutableGraph empty_graph() {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1472;
  return graph;
}

TEST(PackageGraphImplTest, StateObjectAndFollowerSharingAProvisionalStartKeepTheirOwnPlaces) {
  // No host bindings and no exchanges: the follower and the runtime state
  // object both start provisionally at 0x58000.
  const auto programs = programs_of([](std::uint16_t tile) {
    // A single compute step and no exchange on every tile.
    return codegen_testing::program(tile, compute(0, "add_f16", 0x90000, {0x91000, 0x92000}));
  });
  const Objects objects = {read_object("static_runtime"), read_object("add_f16")};
  // The first `outputs` binding with slices places the completion word on its tile.
  ExecutableGraph graph = empty_graph();
  // A four-byte u32 output on logical tile 9 at 0x90000.
  const vrk_package::Binding probe{"probe", "u32", {1}, {{.tile = physical(9), .tile_address = 0x90000, .file_offset = 0, .size = 4}}};
  // The first output has no slices and is passed over, so the completion word goes to the probe's
  // tile.
  graph.outputs = {{"unplaced", "u32", {0}, {}}, probe};
  const auto app = package_graph_impl(graph, objects, {}, programs, {}, 1);
  ASSERT_TRUE(app.has_value()) << error_text(app);
  // The two outputs given plus the completion binding at the end make three.
  ASSERT_EQ(app->outputs.size(), 3u);
  EXPECT_EQ(app->outputs[1], probe);
  const auto tile_nine = std::ranges::find(app->tiles, physical(9), &vrk_package::TileImage::physical_tile);
  EXPECT_EQ(app->outputs[2].slices.at(0).tile, physical(9));
  // The completion word is placed at the diagnostic address of the probe's tile.
  EXPECT_EQ(app->outputs[2].slices.at(0).tile_address, tile_nine->diagnostic_address);
  for (const std::uint16_t logical : {0, 1471}) {
    SCOPED_TRACE(logical);
    const auto tile = std::ranges::find(app->tiles, physical(logical), &vrk_package::TileImage::physical_tile);
    ASSERT_NE(tile, app->tiles.end());
    // The completion word heads the 1760-byte state object, not the
    // follower's 12 bytes of code.
    const auto state = std::ranges::find(tile->segments, tile->diagnostic_address, &vrk_package::Segment::address);
    ASSERT_NE(state, tile->segments.end());
    EXPECT_EQ(state->memory_size, 1760u);
    // The state object is a 1760-byte segment with flags 7, and its first word, the completion
    // word, starts at 0.
    EXPECT_EQ(state->flags, 7u);
    const auto memory = app->tile_image(physical(logical));
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(word_at(*memory, tile->diagnostic_address - 0x4C010), 0u);
  }
  // With no host bindings the host exchange stays default-constructed.
  EXPECT_EQ(app->host_exchange, vrk_package::HostExchange{});
}

TEST(PackageGraphImplTest, RepeatedExchangeAndComputePairsBecomeCompactRuns) {
  // Every tile's two exchanges use this same row, so the pairs can fold into one run.
  const Words row = {0x41800003, 0x12345678, 0x43A00000};
  const auto programs = programs_of([&](std::uint16_t tile) {
    return codegen_testing::program(tile, codegen_testing::exchange(0, row),
                                    compute(1, "add_f16", 0x90000, {0x91000, 0x92000}),
                                    codegen_testing::exchange(2, row),
                                    compute(3, "add_f16", 0x90000, {0x91000, 0x92000}));
  });
  const Objects objects = {read_object("static_runtime"), read_object("add_f16")};
  // Captures every info line so that each packaging report can be checked.
  vrk_base::log::Capture capture("info");
  // Two invocations with no profile and no templates.
  const auto app = package_graph_impl(empty_graph(), objects, {}, programs, {}, 2);
  ASSERT_TRUE(app.has_value()) << error_text(app);
  // Each report once, its fields in order; equal program lengths report the last tile.
  const auto lines = capture.lines();
  // Finds the lines that contain the message with a space on each side, expects exactly one and
  // returns it, or an empty string when there is none.
  const auto report = [&](std::string_view message) {
    std::vector<std::string> found;
    for (const auto& line : lines)
      if (line.find(fmt::format(" {} ", message)) != std::string::npos) found.push_back(line);
    EXPECT_EQ(found.size(), 1u) << message;
    return found.empty() ? std::string() : found.front();
  };
  // Collects, for each '=', the word that runs from the space before it; "x a=1 b=2" gives a and
  // b, and an '=' with no space before it takes the word from the line's start.
  const auto field_names = [](const std::string& line) {
    std::vector<std::string> names;
    for (std::size_t eq = line.find('='); eq != std::string::npos; eq = line.find('=', eq + 1))
      names.push_back(line.substr(line.rfind(' ', eq) + 1, eq - line.rfind(' ', eq) - 1));
    return names;
  };
  const std::string host = report("packed segmented host runtime");
  EXPECT_EQ(field_names(host), (std::vector<std::string>{"ranges", "worker_sync", "completion"}));
  EXPECT_NE(host.find("ranges=[("), std::string::npos);
  const std::string largest = report("largest generated tile program breakdown");
  EXPECT_EQ(field_names(largest),
            (std::vector<std::string>{"logical_tile", "generated_bytes", "generated_exchange_bytes",
                                      "generated_compute_bytes", "generated_unrolled_compute_calls",
                                      "generated_fused_compute_calls", "generated_compute_argument_words",
                                      "generated_fused_run_bytes", "generated_fused_runs",
                                      "generated_host_and_control_bytes", "support_image_bytes",
                                      "exchange_plan_bytes", "host_plan_and_state_bytes"}));
  // Every tile's program has the same length, so the report names the last tile, 1471.
  EXPECT_NE(largest.find("logical_tile=1471 "), std::string::npos);
  // Each tile's two pairs fold into one fused run.
  EXPECT_NE(largest.find("generated_fused_runs=1 "), std::string::npos);
  const std::string packaged = report("packaged static executable graph");
  EXPECT_EQ(field_names(packaged),
            (std::vector<std::string>{"tiles", "exchange_launches", "host_inputs", "host_outputs", "max_program_bytes",
                                      "distinct_image_bases", "minimum_image_base", "maximum_image_base",
                                      "minimum_program_base", "maximum_program_base"}));
  // No bindings, two exchanges per tile and 1472 tiles, as set up above.
  EXPECT_NE(packaged.find("tiles=1472 exchange_launches=2 host_inputs=0 host_outputs=0 "), std::string::npos);
  EXPECT_NE(packaged.find("distinct_image_bases=1 "), std::string::npos);
  // Uses the same exchange count and invocation count as the package above, so tile 7's plans must
  // match its image.
  const auto plans = build_tile_exchange_plans(programs[7], {}, 2, {}, 2);
  ASSERT_TRUE(plans.has_value());
  ASSERT_EQ(plans->compute_runs.size(), 1u);
  EXPECT_EQ(plans->compute_runs[0].iterations, 2u);
  // A staging address of 0, since the graph has no host transfers.
  check_tile(*app, programs[7], *plans, 0);
}

// One failing call: the text the error must contain, and the stage and number the failure event
// must name.
struct FailureRow {
  const char* name;
  std::function<Result<vrk_package::Application>()> package;
  std::string message;
  // The stage the failure ends, as the packaging event names it; nullptr
  // for a call refused before any stage runs.
  const char* stage = nullptr;
  int stage_number = 0;
};

// Prints only the row's name in gtest output instead of its std::function.
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class PackageFailureTest : public ::testing::TestWithParam<FailureRow> {};

// The error keeps its own text; one info event names the stage it ended.
TEST_P(PackageFailureTest, FailsWithItsMessage) {
  // Only the packaging loggers at info are captured, so the stage-failed event can be found among
  // those lines.
  vrk_base::log::Capture capture("off,vrk_runtime::packaging=info");
  const auto app = GetParam().package();
  ASSERT_FALSE(app.has_value());
  EXPECT_THAT(app.error().message(), ::testing::HasSubstr(GetParam().message));
  std::vector<std::string> failed;
  for (const std::string& line : capture.lines())
    if (line.find(" packaging stage failed ") != std::string::npos) failed.push_back(line);
  // A call refused before any stage runs must log no stage failure at all.
  if (GetParam().stage == nullptr) {
    EXPECT_THAT(failed, ::testing::IsEmpty());
    return;
  }
  ASSERT_EQ(failed.size(), 1u);
  // The event must end with the stage in quotes and its number, exactly in this form.
  EXPECT_THAT(failed[0], ::testing::EndsWith(fmt::format(" INFO packaging stage failed stage=\"{}\" stage_number={}",
                                                         GetParam().stage, GetParam().stage_number)));
}

// Builds tile 0's plans the way packaging does, with one invocation, and returns where its plan
// region ends; the results are dereferenced without a check.
std::uint32_t plan_end_of_tile_zero() {
  auto programs = gemm_schedule().lower_tile_programs(topology());
  const auto plans = build_tile_exchange_plans(programs->front(), {}, exchange_count(programs->front()), {}, 1);
  return plans->end;
}

// One profile entry per lowered tile, with every sample flag off and no aggregate end.
std::vector<ProfileCode> quiet_profile() {
  auto programs = gemm_schedule().lower_tile_programs(topology());
  std::vector<ProfileCode> profile;
  for (const auto& program : *programs)
    profile.push_back({.initial = 0xE0000,
                       .after_sync = std::vector<bool>(program.steps.size(), false),
                       .after_step = std::vector<bool>(program.steps.size(), false),
                       .aggregate_end = std::nullopt});
  return profile;
}

INSTANTIATE_TEST_SUITE_P(
    Packaging, PackageFailureTest,
    ::testing::Values(
        FailureRow{"no_invocations",
                   [] { return package_graph_repeated(gemm_graph(true), gemm_objects(), 0); },
                   "graph invocation count must be nonzero"},
        FailureRow{"no_invocations_with_templates",
                   [] {
                     const std::vector<StaticTemplateRegion> regions{{"waves", {{0, 2}, {2, 4}}}};
                     return package_graph_repeated_with_templates(gemm_graph(true), gemm_objects(), regions, 0);
                   },
                   "graph invocation count must be nonzero"},
        FailureRow{"no_invocations_releasing_phases",
                   [] {
                     ExecutableGraph graph = gemm_graph(true);
                     return package_graph_repeated_with_templates_releasing_phases(graph, gemm_objects(), {}, 0);
                   },
                   "graph invocation count must be nonzero"},
        FailureRow{"one_tile_short",
                   [] {
                     ExecutableGraph graph = empty_graph();
                     // One tile fewer than the card has fails at the topology stage, number 1.
                     graph.schedule.tile_count = 1471;
                     return package_graph_repeated(graph, gemm_objects(), 1);
                   },
                   "the direct K710 runtime requires a schedule for every discovered tile", "topology", 1},
        FailureRow{"tensor_over_the_plan_region",
                   [] {
                     ExecutableGraph graph = gemm_graph(false);
                     // A tensor on logical tile 0 starting at 0x58000 lies inside the runtime's
                     // plan region, whose end the message takes from plan_end_of_tile_zero.
                     graph.schedule.allocations.push_back(home(900010, 0, 0x58000, 0x10));
                     return package_graph_repeated(graph, gemm_objects(), 1);
                   },
                   fmt::format("static runtime 0x58000..0x{:x} overlaps tensor 900010 on tile 0 at 0x58000..0x58010",
                               plan_end_of_tile_zero()),
                   "overlap check", 21},
        FailureRow{"in_place_input_over_the_packet_area",
                   [] {
                     // The output phase on the same tile copies its packet words there.
                     ExecutableGraph graph = gemm_graph(false);
                     // Tile 40 carries the output, and an in-place input at 0x50100 on it falls in
                     // the host packet area.
                     graph.host_inputs = {binding("low", 40, 0x50100, 0x40)};
                     return package_graph_repeated(graph, gemm_objects(), 1);
                   },
                   fmt::format("host transfer to physical tile {} at 0x50100..0x50140 overlaps the host packet area",
                               physical(40)),
                   "host layout", 8},
        FailureRow{"missing_kernel",
                   [] {
                     // Without the gemm_f16 object the kernel symbol cannot be resolved at the
                     // preliminary link.
                     const Objects objects = {read_object("static_runtime"), read_object("worker_support")};
                     return package_graph_repeated(gemm_graph(false), objects, 1);
                   },
                   "vrk_stack_gemm_f16_", "preliminary link", 11},
        FailureRow{"profiled_runtime_without_sample_patch_points",
                   [] {
                     const Objects objects = {read_object("runtime_without_samples"), read_object("gemm_f16"),
                                              read_object("worker_support")};
                     // A profile makes packaging look for the sample patch points, which this
                     // runtime object lacks; the test at the end shows the same runtime packages
                     // without a profile.
                     return package_graph_impl(gemm_graph(false), objects, quiet_profile(), std::nullopt, {}, 1);
                   },
                   "static runtime has no vrk_stack_static_sample_worker_base symbol", "assembly", 23},
        FailureRow{"profile_for_too_few_tiles",
                   [] {
                     auto profile = quiet_profile();
                     // A profile with one entry fewer than the tiles fails at the profile code
                     // count stage.
                     profile.pop_back();
                     return package_graph_impl(gemm_graph(false), gemm_objects(), profile, std::nullopt, {}, 1);
                   },
                   "profile layout tile count differs from schedule", "profile code count", 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackageGraphTest, UnprofiledPackageNeedsNoSamplePatchPoints) {
  // The runtime that lacks the sample patch points still packages when no profile is given.
  const Objects objects = {read_object("runtime_without_samples"), read_object("gemm_f16"),
                           read_object("worker_support")};
  const auto app = package_graph_repeated(gemm_graph(false), objects, 1);
  EXPECT_TRUE(app.has_value()) << error_text(app);
}

}  // namespace
}  // namespace vrk_runtime
