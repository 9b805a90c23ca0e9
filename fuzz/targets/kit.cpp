/*
 * Feeds fuzz bytes as assembler source through the kit's preprocessor and assembler. The product's
 * ELF reader must accept the object that results, and a gp container wrapping it must read back
 * with the same ELF. A second target requires any gp container the reader accepts to be written
 * back byte for byte.
 */
#include <string>
#include <string_view>

#include "targets.hpp"
#include "vrk_elf/reader.hpp"
#include "vrk_kit/assembler.hpp"
#include "vrk_kit/gp.hpp"

namespace ulmar_fuzz {

int kit_assembler(Input input) {
  const std::string_view source(reinterpret_cast<const char*>(input.data()), input.size());
  auto text = vrk_kit::preprocess(source, {});
  // Source that the preprocessor or assembler refuses ends the input without a verdict; only the
  // output of a successful assembly is checked.
  if (!text) return 0;
  auto assembly = vrk_kit::assemble(*text);
  if (!assembly) return 0;
  // What the kit writes, the product reads.
  auto object = vrk_elf::reader::Object::parse(assembly->elf);
  if (!object) fail("the assembler wrote an object the reader refuses: " + object.error().message());
  const vrk_kit::GpContainer container{"vrk21", assembly->elf, "{}"};
  auto again = vrk_kit::read_gp(vrk_kit::write_gp(container));
  if (!again || again->elf != assembly->elf) fail("a written gp container does not read back");
  return 0;
}

int kit_gp(Input input) {
  auto container = vrk_kit::read_gp(input);
  if (!container) return 0;
  if (vrk_kit::write_gp(*container) != std::vector<std::uint8_t>(input.begin(), input.end()))
    fail("an accepted gp container is not written back byte for byte");
  return 0;
}

}  // namespace ulmar_fuzz
