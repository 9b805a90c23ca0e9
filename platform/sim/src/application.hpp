#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vrk_package/application.hpp"
#include "vrk_sim/device.hpp"

namespace vrk_sim {

class Simulator;

// The device side of a loaded application, driven by its package's host
// exchange: the startup mark, the session start, one acknowledgement per
// phase of every call (each call in list order, as many times as its
// invocations), the final acknowledgements and the completion. In phase 2k
// it takes input slice k from its page (k < n) or writes output slice k - n
// into its page (k - n < m), the host reading it one even phase later;
// phase 0 also reads the command word.
class ApplicationModel {
 public:
  ApplicationModel(Simulator& card, std::shared_ptr<const vrk_package::Application> package, SimHostProgram program,
                   std::size_t batches);

  // A nonzero mark the host wrote: whether the device takes it.
  bool take_mark(std::uint32_t reg, std::uint32_t mark);
  const std::vector<SimCallRecord>& calls() const noexcept { return calls_; }

 private:
  enum class State : std::uint8_t { StartupMark, Session, StartAcknowledgement, Calls, Final, Done };
  struct Entry {
    std::size_t call = 0;
    std::uint32_t invocation = 0;
  };

  bool take_host_mark(std::uint32_t mark);
  bool take_acknowledgement();
  bool pages_attached();
  bool run_phase();
  bool move_slice(const vrk_package::HostCall& call, SimCallRecord& record);
  // After a taken acknowledgement: on to the next call, or to the final
  // acknowledgements; arms a fault at the next wait.
  void advance();
  bool take_final_acknowledgement();
  void complete();
  bool fault(std::string text);
  const vrk_package::HostExchange& exchange() const;

  Simulator& card_;
  std::shared_ptr<const vrk_package::Application> package_;  // none: no host exchange
  SimHostProgram program_;
  std::size_t batches_;
  State state_ = State::StartupMark;
  std::vector<Entry> schedule_;
  std::size_t entry_ = 0;
  std::uint32_t phase_ = 0;
  std::uint32_t finals_ = 0;
  std::vector<SimCallRecord> calls_;
};

}  // namespace vrk_sim
