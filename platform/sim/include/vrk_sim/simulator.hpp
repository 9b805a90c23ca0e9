#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vrk_driver/platform.hpp"
#include "vrk_package/application.hpp"
#include "vrk_sim/device.hpp"
#include "vrk_sim/machine.hpp"
#include "vrk_sim/sparse_memory.hpp"

// An in-process, single-threaded, deterministic stand-in for the K710 card
// and its kernel driver. It serves the driver's platform interface: the
// device node, its requests, the configuration window (a real PROT_NONE
// reservation, so an access that bypasses the platform faults), host memory,
// fences and a virtual clock, and records every call in a trace. Behind the
// registers runs a model of the card's firmware (device.hpp): the hardware
// autoloader, the secondary bootloader's batch protocol and the device side
// of a loaded application's host exchange.
namespace vrk_sim {

using std::chrono::nanoseconds;

struct TraceEvent {
  enum class Kind : std::uint8_t { Open, Close, Ioctl, Mmap, Munmap, Load, Store, Fence, Sleep, BlockSignals, Device };
  Kind kind;
  // Open/Close: fd; Ioctl: request and argument; Mmap/Munmap: length and
  // whether the mapping is the configuration window (1) or host memory (0);
  // Load/Store: window offset and value; Sleep: nanoseconds.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // Ioctl: the decoded request ("attach 0", "mailbox [0x4078020e, 0x0, ...]");
  // Open: the path; host Mmap: "private populated read-write"; Device: what
  // the firmware did ("bootloader batch 0: 64 tiles, 1088 frames").
  std::string detail;
  // The error number of a refused call, 0 when it succeeded.
  int error = 0;

  // One line, e.g. "ioctl 0xc008ed0a attach 0" or "store 0x5404 = 0x7fffffa".
  std::string text() const;
};

struct SimConfig {
  std::string device_path = "/dev/vrk0";
  // First word of the ICU's reply to the reset request.
  std::uint32_t icu_reply = 0x40780000;
  // How long after a nonzero mark write the device clears a mark register;
  // nothing: never.
  std::optional<nanoseconds> mark_clear_latency = std::chrono::microseconds(500);
  // Virtual time each register access takes, so that busy polls end.
  nanoseconds register_access_cost = std::chrono::microseconds(1);
  std::size_t page_size = 4096;
  // How long an autoloader operation keeps the busy bit set.
  nanoseconds autoloader_latency = std::chrono::microseconds(300);
  // Acknowledgements the application takes after the last phase of its last
  // call before its supervisor stores the completion word and stops.
  std::uint32_t final_acknowledgements = 1;
  // The application runs the words its tile images hold (machine.hpp)
  // instead of answering the host exchange from the package's description.
  bool execute_tiles = false;
  // What the executing tiles' kernels cost and where tiles stall or trap.
  MachineOptions machine{};
};

// How a running tile context answers a run-break request.
enum class StopBehaviour : std::uint8_t {
  Immediate,  // stopped (state 2) at the next state read
  Never,      // keeps running
};

// One tile context of the simulated card.
struct SimContext {
  std::uint32_t state = 1;  // 0 inactive, 1 running, 2 stopped, 3 stopped on an exception
  std::uint32_t program_counter = 0;
  std::uint32_t status = 0;
  StopBehaviour stop = StopBehaviour::Immediate;
  bool held_by_break = false;  // stopped through the run-break mask
};

// The tile debug registers, contexts and sparse memory of one tile.
struct SimTile {
  // The first 16 are state fields of the context-state register; only 0..6
  // execute instructions.
  std::array<SimContext, 16> contexts{};
  std::uint32_t run_break = 0;
  std::uint32_t context_select = 0;
  std::uint32_t data = 0;
  std::uint32_t prepare = 0;
  bool prepared = false;  // register 9 written with 6 since the last instruction
  std::uint32_t resume_writes = 0;
  // Instruction status reads still to come; after them `final_status` stays.
  std::deque<std::uint32_t> status_reads;
  std::uint32_t final_status = 0;
  // Scripted statuses of the next instruction, replacing its own outcome.
  std::optional<std::pair<std::vector<std::uint32_t>, std::uint32_t>> scripted_status;
  // Instruction latch: which step of a read sequence the tile is in.
  enum class Latch : std::uint8_t { Empty, Address, Value } latch = Latch::Empty;
  std::uint32_t latched = 0;
  std::vector<std::uint32_t> executed;  // every instruction word, in order

  SimTile();
};

class Firmware;

class Simulator final : public vrk_driver::Platform {
 public:
  explicit Simulator(SimConfig config = {});
  ~Simulator() override;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Serves the driver until the returned scope ends.
  [[nodiscard]] vrk_driver::ScopedPlatform install() { return vrk_driver::ScopedPlatform(*this); }

  // Platform.
  std::expected<int, vrk_driver::OsError> open(const char* path, int flags) override;
  void close(int fd) noexcept override;
  std::expected<long, vrk_driver::OsError> ioctl(int fd, unsigned long request, unsigned long argument) override;
  std::expected<void*, vrk_driver::OsError> mmap(std::size_t length, int prot, int flags, int fd,
                                                 off_t offset) override;
  void munmap(void* address, std::size_t length) noexcept override;
  std::size_t page_size() override { return config_.page_size; }
  std::expected<void, vrk_driver::OsError> block_all_signals() override;
  std::uint32_t load32(const volatile std::uint32_t* address) override;
  void store32(volatile std::uint32_t* address, std::uint32_t value) override;
  void fence() override;
  nanoseconds now() override { return now_; }
  // The virtual time `duration` from now.
  nanoseconds later(nanoseconds duration) const;
  void sleep(nanoseconds duration) override;

  // Trace.
  const std::vector<TraceEvent>& trace() const noexcept { return trace_; }
  std::vector<std::string> trace_lines() const;
  // The decoded requests, in order.
  std::vector<std::string> ioctl_lines() const;
  // (offset, value) of every window store, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> register_writes() const;
  void clear_trace() { trace_.clear(); }
  // Off: loads and stores are no longer recorded (long polls).
  void set_trace_registers(bool on) { trace_registers_ = on; }

  // State seen from outside the driver.
  std::size_t open_descriptors() const noexcept { return open_fds_.size(); }
  bool window_mapped() const noexcept { return window_ != nullptr; }
  std::size_t host_mappings() const noexcept { return host_mappings_.size(); }
  struct Attachment {
    std::uint32_t size;
    std::uint64_t address;
  };
  const std::map<std::uint32_t, Attachment>& attachments() const noexcept { return attachments_; }
  bool monitoring() const noexcept { return monitoring_; }
  std::size_t signal_blocks() const noexcept { return signal_blocks_; }

  // Device-side register access, untraced and free of the mark latency.
  std::uint32_t peek(std::uint32_t offset) const;
  void poke(std::uint32_t offset, std::uint32_t value);

  // Tiles.
  SimTile& tile(std::uint16_t physical);
  void write_tile_memory(std::uint16_t physical, std::uint32_t address, std::span<const std::uint8_t> bytes);
  void write_tile_word(std::uint16_t physical, std::uint32_t address, std::uint32_t value);
  std::uint32_t tile_word(std::uint16_t physical, std::uint32_t address) const;
  SparseMemory& tile_memory() noexcept { return memory_; }
  // The executing device's machine once the application runs on it.
  const Machine* machine() const;
  // The next instruction of the tile reports these statuses on its reads,
  // then `final_status` for good, and has no other effect.
  void script_instruction_status(std::uint16_t physical, std::vector<std::uint32_t> reads, std::uint32_t final_status);

  // Fault injection: the next matching calls fail with `error`.
  void fail_open(int error) { open_error_ = error; }
  void fail_ioctl(std::uint64_t request, int error) { ioctl_errors_[request] = error; }
  void fail_window_mapping(int error) { window_map_error_ = error; }
  void fail_host_mapping(int error) { host_map_error_ = error; }
  void fail_block_signals(int error) { block_error_ = error; }
  void set_icu_reply(std::uint32_t word) { config_.icu_reply = word; }
  void set_mark_clear_latency(std::optional<nanoseconds> latency) { config_.mark_clear_latency = latency; }
  // The register ignores writes and reads `value` for good.
  void stick_register(std::uint32_t offset, std::uint32_t value);
  // The device stops answering at that point of loading or of the host exchange.
  void inject_fault(SimFault fault) { faults_.push_back(std::move(fault)); }
  bool injected(const SimFault& fault) const;

  // The firmware. The package the protocol device serves once loaded: its
  // host exchange drives the device side of the session, its
  // "runtime-completion" output binding receives the completion word. Without
  // one the application takes any startup mark and every acknowledgement.
  // The executing device (`SimConfig::execute_tiles`) never reads it: it runs
  // what the loader's frames wrote.
  void install_application(const vrk_package::Application& app);
  // The segments of the tile images the loader will send, for the executing
  // device: once the application starts, the bytes of an image that no
  // segment covers (the frames carry zeros there) read 0x7E like those past
  // the image, until the program writes them. A real card sees only the
  // frames; this holds the program to reading only what it put. Tiles not
  // described keep every byte the loader wrote. Safe from any thread.
  void describe_image(std::uint32_t physical_tile, std::span<const vrk_package::Segment> segments);
  void describe_images(const vrk_package::Application& app);
  // The described [start, end) ranges of the tile (empty: not described).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> image_coverage(std::uint16_t physical) const;
  void set_host_program(SimHostProgram program);
  SimStage stage() const;
  // Batches the bootloader took since it was installed.
  std::size_t batches_taken() const;
  // The calls the application served, in order.
  const std::vector<SimCallRecord>& host_calls() const;
  // Protocol violations the device saw; at each it stopped answering.
  const std::vector<std::string>& device_faults() const noexcept { return device_faults_; }
  // The trace lines of the firmware's own events.
  std::vector<std::string> device_lines() const;

  // Device side, for the firmware models.
  // The host memory attached under `index`; empty when nothing is attached.
  std::span<std::uint8_t> attached_memory(std::uint32_t index) const;
  void note_device(std::string event);
  void report_device_fault(std::string text);
  // The register reads its next 0, then 1 (the device raised it again).
  void raise_after_observed_clear(std::uint32_t offset) { raise_after_clear_.insert(offset); }

  const SimConfig& config() const noexcept { return config_; }

 private:
  std::uint32_t window_offset(const volatile std::uint32_t* address) const;
  void advance(nanoseconds duration);
  std::uint32_t read_register(std::uint32_t offset);
  void write_register(std::uint32_t offset, std::uint32_t value);
  std::uint32_t read_tile_register(std::uint16_t physical, std::uint32_t reg);
  void write_tile_register(std::uint16_t physical, std::uint32_t reg, std::uint32_t value);
  void execute(SimTile& tile, std::uint16_t physical, std::uint32_t instruction);
  std::string decode_ioctl(unsigned long request, unsigned long argument, int& error);
  bool inside_host_mapping(std::uint64_t address, std::uint64_t size) const;
  void record(TraceEvent event) { trace_.push_back(std::move(event)); }

  SimConfig config_;
  nanoseconds now_{0};
  std::vector<TraceEvent> trace_;
  bool trace_registers_ = true;

  std::set<int> open_fds_;
  int next_fd_ = 1000;
  void* window_ = nullptr;
  std::map<std::uintptr_t, std::size_t> host_mappings_;
  std::map<std::uint32_t, Attachment> attachments_;
  bool monitoring_ = true;
  std::size_t signal_blocks_ = 0;

  std::unordered_map<std::uint32_t, std::uint32_t> registers_;
  std::unordered_map<std::uint32_t, std::uint32_t> stuck_;
  std::unordered_map<std::uint32_t, nanoseconds> mark_clears_;  // register -> time it clears
  std::unordered_map<std::uint16_t, SimTile> tiles_;
  SparseMemory memory_;
  mutable std::mutex images_mutex_;
  std::unordered_map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> image_coverage_;

  std::optional<int> open_error_;
  std::map<std::uint64_t, int> ioctl_errors_;
  std::optional<int> window_map_error_;
  std::optional<int> host_map_error_;
  std::optional<int> block_error_;

  std::vector<SimFault> faults_;
  std::vector<std::string> device_faults_;
  std::set<std::uint32_t> raise_after_clear_;
  std::unique_ptr<Firmware> firmware_;
};

}  // namespace vrk_sim
