// Template code: the loads of template values, the shared template exchange
// routine and one body per template. A body's size depends only on its steps
// and values, never on where records, patches or code are placed.

#include <string_view>
#include <utility>
#include <vector>

#include "vrk_exchange/instructions.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"
#include "vrk_runtime/static_codegen/support.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"

namespace vrk_runtime::static_codegen {

namespace {

// Offsets of the body frame, 16 bytes below the instance frame.
constexpr std::uint16_t kFramePrimary = 0, kFrameSecondary = 1, kFrameReturn = 2;
constexpr std::uint16_t kParentPrimary = 4, kParentSecondary = 5;

// Rewrites the placeholder brz at `index` to branch to the word the code has
// now reached.
Result<void> resolve_forward_branch(TileCode& code, std::size_t index, std::uint8_t reg,
                                    std::uint32_t generated_base) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t target, generated_address(generated_base, code.size()));
  VRK_ASSIGN_OR_RETURN(code.words[index], vrk_exchange::encode_brz_m_immediate(reg, target));
  return {};
}

Result<void> emit_exchange_step(TileCode& code, const StaticTemplateExchangeStep& step, const StaticTemplatePlan& plan,
                                std::uint32_t template_exchange, std::uint32_t generated_base) {
  const auto load = [&](const TemplateValue& value, std::uint8_t reg) {
    return emit_template_value(code, value, reg, plan.shared_address, plan.record_split);
  };
  if (!step.plan_words.empty()) {
    VRK_TRY(load(step.plan_address, kM8));
    for (const auto& [word, value] : step.plan_words) {
      VRK_TRY(load(value, kM3));
      VRK_TRY(code.st32(kM3, kM8, kM15, word));
    }
  }
  if (step.sender_instruction) {
    VRK_TRY(load(*step.sender_instruction, kM3));
    // An instance without a send word has instruction 0 and stores nothing.
    const std::size_t skip = code.size();
    VRK_TRY(code.brz(kM3, 0));
    if (step.sender_address) {
      VRK_TRY(load(*step.sender_address, kM8));
      VRK_TRY(code.st32(kM3, kM8, kM15, 0));
    } else {
      VRK_TRY(load(step.plan_address, kM8));
      VRK_TRY(code.st32(kM3, kM8, kM15, step.sender_word_offset.value_or(0)));
    }
    VRK_TRY(resolve_forward_branch(code, skip, kM3, generated_base));
  }
  VRK_TRY(load(step.plan_address, kM8));
  VRK_TRY(load(step.active, kM0));
  VRK_TRY(code.call(template_exchange, kM9));
  return {};
}

// Kernel addresses of one body, each looked up in the symbol map once: a
// body calls few kernels from thousands of steps.
class BodyKernels {
 public:
  explicit BodyKernels(const SymbolMap& symbols) : symbols_(symbols) {}

  Result<std::uint32_t> operator()(std::string_view operation) {
    if (last_ < known_.size() && known_[last_].first == operation) return known_[last_].second;
    for (std::size_t k = 0; k < known_.size(); ++k)
      if (known_[k].first == operation) {
        last_ = k;
        return known_[k].second;
      }
    VRK_ASSIGN_OR_RETURN(const std::uint32_t address, detail::kernel_symbol_address(symbols_, operation));
    last_ = known_.size();
    known_.emplace_back(operation, address);
    return address;
  }

 private:
  const SymbolMap& symbols_;
  std::vector<std::pair<std::string_view, std::uint32_t>> known_;
  std::size_t last_ = 0;
};

Result<void> emit_compute_step(TileCode& code, const StaticTemplateComputeStep& step, const StaticTemplatePlan& plan,
                               BodyKernels& kernels, std::uint32_t generated_base) {
  const auto load = [&](const TemplateValue& value, std::uint8_t reg) {
    return emit_template_value(code, value, reg, plan.shared_address, plan.record_split);
  };
  if (step.condition) {
    VRK_TRY(load(*step.condition, kM0));
  }
  // A varying kernel's address waits in $m12: with seven operands, $m2 to
  // $m8 all hold operands.
  if (step.kernel) {
    VRK_TRY(load(*step.kernel, kM12));
  }
  for (std::size_t j = 0; j < step.operands.size(); ++j) {
    VRK_ASSIGN_OR_RETURN(const std::uint8_t reg, vrk_base::narrow_or_error<std::uint8_t>(kM2 + j));
    VRK_TRY(load(step.operands[j], reg));
  }
  std::optional<std::size_t> skip;
  if (step.condition) {
    skip = code.size();
    VRK_TRY(code.brz(kM0, 0));
  }
  if (step.kernel) {
    // Entered like a call: the return address two words ahead in $m10.
    VRK_ASSIGN_OR_RETURN(const std::uint32_t back, generated_address(generated_base, code.size() + 2));
    VRK_TRY(code.setzi(kM10, back));
    VRK_TRY(code.branch(kM12));
  } else {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t kernel, kernels(step.operation));
    VRK_TRY(code.call(kernel, kM10));
  }
  if (skip) {
    VRK_TRY(resolve_forward_branch(code, *skip, kM0, generated_base));
  }
  return {};
}

}  // namespace

Result<void> emit_template_value(TileCode& code, const TemplateValue& value, std::uint8_t reg,
                                 std::uint32_t shared_address, std::uint16_t record_split) {
  // Loads the record word at `slot` through the part's address in the body frame.
  const auto load_record = [&](std::uint16_t slot) -> Result<void> {
    const bool primary = slot < record_split;
    VRK_TRY(code.ld32(kM1, kM11, kM15, primary ? kFramePrimary : kFrameSecondary));
    VRK_TRY(code.ld32(reg, kM1, kM15, primary ? slot : static_cast<std::uint16_t>(slot - record_split)));
    return {};
  };
  if (const auto* constant = std::get_if<TemplateValue::Constant>(&value.value)) return code.setzi(reg, constant->value);
  if (const auto* record = std::get_if<TemplateValue::Record>(&value.value)) return load_record(record->slot);
  if (const auto* shifted = std::get_if<TemplateValue::RecordOffset>(&value.value)) {
    VRK_TRY(load_record(shifted->slot));
    std::int64_t left = shifted->offset;
    while (left != 0) {
      const std::int64_t step = std::clamp<std::int64_t>(left, -0x8000, 0x7FFF);
      VRK_TRY(code.add_immediate(reg, reg, static_cast<std::int32_t>(step)));
      left -= step;
    }
    return {};
  }
  const auto& shared = std::get<TemplateValue::Shared>(value.value);
  VRK_TRY(code.setzi(kM1, shared_address));
  return code.ld32(reg, kM1, kM15, shared.slot);
}

Result<void> emit_static_template_exchange(TileCode& code, std::uint32_t worker_barrier,
                                           std::uint32_t generated_base) {
  VRK_TRY(code.instruction(vrk_exchange::kExchangeSync));
  // An inactive plan skips the worker barrier but still runs.
  const std::size_t skip = code.size();
  VRK_TRY(code.brz(kM0, 0));
  VRK_TRY(code.call(worker_barrier, kM7));
  VRK_TRY(resolve_forward_branch(code, skip, kM0, generated_base));
  // The plan returns through $m10 to the word after `br $m8`.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t back, generated_address(generated_base, code.size() + 2));
  VRK_TRY(code.setzi(kM10, back));
  VRK_TRY(code.branch(kM8));
  VRK_TRY(code.branch(kM9));
  return {};
}

Result<void> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan, const SymbolMap& symbols,
                                       std::uint32_t template_exchange, std::uint32_t generated_base,
                                       bool record_addresses_in_parent_frame,
                                       const std::optional<std::vector<bool>>& profile_after_step) {
  VRK_TRY(code.add_immediate(kM11, kM11, -16));
  if (record_addresses_in_parent_frame) {
    VRK_TRY(code.ld32(kM2, kM11, kM15, kParentPrimary));
    VRK_TRY(code.ld32(kM3, kM11, kM15, kParentSecondary));
  }
  VRK_TRY(code.st32(kM2, kM11, kM15, kFramePrimary));
  VRK_TRY(code.st32(kM3, kM11, kM15, kFrameSecondary));
  VRK_TRY(code.st32(kM9, kM11, kM15, kFrameReturn));

  BodyKernels kernels(symbols);
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const StaticTemplateStep& step = plan.steps[i];
    if (const auto* exchange = step.exchange()) {
      VRK_TRY(emit_exchange_step(code, *exchange, plan, template_exchange, generated_base));
    } else if (const auto* compute = step.compute()) {
      VRK_TRY(emit_compute_step(code, *compute, plan, kernels, generated_base));
    }
    // Code generation refuses sampled templates whose body and first instance
    // differ in step count, so a flag past the end is never a sample.
    if (profile_after_step && i < profile_after_step->size()) {
      VRK_TRY(emit_next_cycle_sample(code, symbols, (*profile_after_step)[i]));
    }
  }

  VRK_TRY(code.ld32(kM9, kM11, kM15, kFrameReturn));
  VRK_TRY(code.add_immediate(kM11, kM11, 16));
  VRK_TRY(code.branch(kM9));
  return {};
}

}  // namespace vrk_runtime::static_codegen
