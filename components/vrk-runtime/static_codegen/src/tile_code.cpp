#include "vrk_runtime/static_codegen/tile_code.hpp"

#include <fmt/format.h>

#include <bit>

#include "vrk_base/fatal.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_parallel/scratch.hpp"
#include "vrk_runtime/static_codegen/support.hpp"

namespace vrk_runtime::static_codegen {

Result<void> TileCode::encoding_failure(std::expected<std::uint32_t, vrk_exchange::ExchangeError> failed) {
  VRK_ASSERT_MSG(!failed, "an encoding whose operand check failed fails");
  return std::unexpected(vrk_base::Error(failed.error()));
}

Result<void> TileCode::jump(std::uint32_t target) {
  // Both words are encoded before either is appended.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t load, vrk_exchange::encode_setzi_m(0, target));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t branch_word, vrk_exchange::encode_br_m(0));
  words.push_back(load);
  words.push_back(branch_word);
  return {};
}

std::vector<std::uint8_t> TileCode::bytes() const {
  if constexpr (std::endian::native == std::endian::little) {
    // Copied straight from the words: a list sized first is zeroed first,
    // a second write of every byte of the program.
    const auto* first = reinterpret_cast<const std::uint8_t*>(words.data());
    return std::vector<std::uint8_t>(first, first + words.size() * 4);
  } else {
    std::vector<std::uint8_t> out(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i)
      for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    return out;
  }
}

Result<std::uint32_t> symbol(const SymbolMap& symbols, std::string_view name) {
  // The map is keyed by `std::string`: the key is built in a buffer kept per
  // thread, since routine and kernel names are too long to build without an
  // allocation.
  const vrk_parallel::Scratch<std::string> key;
  key->assign(name);
  const auto found = symbols.find(*key);
  if (found == symbols.end()) return vrk_base::failure(fmt::format("static runtime has no {} symbol", name));
  return found->second;
}

namespace detail {

Result<std::uint32_t> kernel_symbol_address(const SymbolMap& symbols, std::string_view operation) {
  const vrk_parallel::Scratch<std::string> key;
  key->assign(kKernelSymbolPrefix);
  key->append(operation);
  const auto found = symbols.find(*key);
  if (found == symbols.end()) return vrk_base::failure(fmt::format("static runtime has no {} symbol", *key));
  return found->second;
}

}  // namespace detail

Result<std::uint32_t> generated_address(std::uint32_t base, std::size_t word_index) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t index, vrk_base::narrow_or_error<std::uint32_t>(word_index));
  const auto offset = vrk_base::checked_mul<std::uint32_t>(index, 4);
  if (!offset) return vrk_base::failure("generated code offset overflow");
  const auto address = vrk_base::checked_add(base, *offset);
  if (!address) return vrk_base::failure("generated code address overflow");
  return *address;
}

std::string kernel_symbol(std::string_view operation) {
  std::string name(detail::kKernelSymbolPrefix);
  name += operation;
  return name;
}

}  // namespace vrk_runtime::static_codegen
