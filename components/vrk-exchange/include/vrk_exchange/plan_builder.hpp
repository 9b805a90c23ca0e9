#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "vrk_exchange/error.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_exchange {

// Joins one tile's exchange rows of an epoch into a single program that keeps
// every row's timing from the epoch start, and closes it at the horizon.
class PlanProgramBuilder {
 public:
  PlanProgramBuilder();

  // Appends the row's body; its first timed event is shortened by the cycles
  // the program already takes. The builder is unchanged when this fails,
  // except after a horizon overflow, which leaves the builder unusable.
  std::expected<void, ExchangeError> append_scheduled_row(const Row& row);

  // The finished program: a closing wait up to `horizon` cycles and the
  // return word, in a vector of its exact size. The builder is unchanged.
  std::expected<std::vector<std::uint32_t>, ExchangeError> finish(std::uint32_t horizon) const;
  // The number of words finish(horizon) gives, or its error.
  std::expected<std::size_t, ExchangeError> finished_size(std::uint32_t horizon) const;
  // The same program appended to `out`, which a failure leaves unchanged:
  // callers that lay many programs side by side need no vector for each.
  std::expected<void, ExchangeError> finish_into(std::uint32_t horizon, std::vector<std::uint32_t>& out) const;

  // Starts a new program, keeping the capacity grown so far, so that one
  // builder serves many epochs without growing its words again.
  void reset() noexcept;

  // The program so far (no return word yet).
  const std::vector<std::uint32_t>& words() const noexcept { return words_; }
  // Cycles the program's timed words take so far.
  std::uint32_t event_cycles() const noexcept { return event_cycles_; }

 private:
  std::vector<std::uint32_t> words_;
  std::uint32_t event_cycles_ = 0;
};

}  // namespace vrk_exchange
