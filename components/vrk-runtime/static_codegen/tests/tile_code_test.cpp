/*
 * Checks how TileCode emitters encode instruction words, how bytes() flattens them, and how the
 * symbol and generated-address helpers behave. Each emitter case runs against a TileCode that
 * already holds one sentinel word. A success must append exactly the listed words after that word.
 * A refusal must leave the words untouched and return an error that starts with "exchange schedule
 * is not encodable: ". The other tests cover the little-endian byte order, symbol hits and misses,
 * and the overflow errors of address arithmetic.
 */
#include "vrk_runtime/static_codegen/tile_code.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime::static_codegen {
namespace {

using codegen_testing::error_text;
using codegen_testing::Words;

// One emitter call, with its expected result: the words it appends, or the failure text it
// returns.
struct EmitterRow {
  const char* name;
  std::function<Result<void>(TileCode&)> emit;
  Words words;  // expected words, or empty with a failure text
  // When non-null, this selects the refusal branch and is the text after the common prefix; words
  // is then empty.
  const char* failure;
};

TEST(TileCodeTest, EmittersEncodeTheirWordsAndRefuseBadOperands) {
  // Registers must be below 16. setzi takes a 20-bit immediate, ld32/st32 a 12-bit offset (4096 is
  // refused, 7 is accepted), and add a signed 16-bit immediate (-32768 is encoded as 0x8000, while
  // 32768 is refused). The "add immediate first" case shows that the immediate is checked before
  // the register. call and brz store the target shifted right by 2, so 0x4C012 is refused as
  // unaligned. jump is setzi into register 0 followed by branch on register 0, and it appends
  // nothing when its setzi fails.
  const EmitterRow rows[] = {
      // 0x19000000 | 2 << 20 | 0x58000
      {"setzi", [](TileCode& c) { return c.setzi(2, 0x58000); }, {0x19258000}, nullptr},
      {"setzi top", [](TileCode& c) { return c.setzi(15, 0xFFFFF); }, {0x19FFFFFF}, nullptr},
      {"setzi register", [](TileCode& c) { return c.setzi(16, 0); }, {}, "setzi operand"},
      {"setzi immediate", [](TileCode& c) { return c.setzi(0, 0x100000); }, {}, "setzi operand"},
      // 0x01000000 | 11 << 20 | 1 << 16 | 15 << 12 | 7
      {"ld32", [](TileCode& c) { return c.ld32(1, 11, 15, 7); }, {0x01B1F007}, nullptr},
      {"ld32 offset", [](TileCode& c) { return c.ld32(1, 11, 15, 4096); }, {}, "ld32 operand"},
      {"ld32 register", [](TileCode& c) { return c.ld32(1, 16, 15, 0); }, {}, "ld32 operand"},
      // 0x4F000000 | 11 << 20 | 4 << 16 | 15 << 12 | 3
      {"st32", [](TileCode& c) { return c.st32(4, 11, 15, 3); }, {0x4FB4F003}, nullptr},
      {"st32 offset", [](TileCode& c) { return c.st32(4, 11, 15, 4096); }, {}, "st32 operand"},
      // 0x22000000 | 11 << 20 | 11 << 16 | (-16 & 0xFFFF)
      {"add", [](TileCode& c) { return c.add_immediate(11, 11, -16); }, {0x22BBFFF0}, nullptr},
      {"add low", [](TileCode& c) { return c.add_immediate(0, 0, -32768); }, {0x22008000}, nullptr},
      {"add immediate", [](TileCode& c) { return c.add_immediate(0, 0, 32768); }, {}, "add immediate operand"},
      {"add register", [](TileCode& c) { return c.add_immediate(16, 0, 1); }, {}, "add register operand"},
      {"add immediate first", [](TileCode& c) { return c.add_immediate(16, 0, -40000); }, {},
       "add immediate operand"},
      // 0x43008000 | 15 << 20 | 167
      {"put", [](TileCode& c) { return c.put_special(167, 15); }, {0x43F080A7}, nullptr},
      {"put register", [](TileCode& c) { return c.put_special(166, 16); }, {}, "put source register"},
      // 0x18000000 | 10 << 20 | 0x4C010 >> 2
      {"call", [](TileCode& c) { return c.call(0x4C010, 10); }, {0x18A13004}, nullptr},
      {"call unaligned", [](TileCode& c) { return c.call(0x4C012, 10); }, {}, "call operand"},
      {"call far", [](TileCode& c) { return c.call(0x200000, 10); }, {}, "call operand"},
      {"call register", [](TileCode& c) { return c.call(0x4C010, 16); }, {}, "call operand"},
      // 0x13000000 | 0x100 >> 2
      {"brz", [](TileCode& c) { return c.brz(0, 0x100); }, {0x13000040}, nullptr},
      {"brz far", [](TileCode& c) { return c.brz(0, 0x200000); }, {}, "brz operand"},
      {"branch", [](TileCode& c) { return c.branch(9); }, {0x43900000}, nullptr},
      {"branch register", [](TileCode& c) { return c.branch(16); }, {}, "branch register"},
      {"jump", [](TileCode& c) { return c.jump(0x4C010); }, {0x1904C010, 0x43000000}, nullptr},
      {"jump far", [](TileCode& c) { return c.jump(0x100000); }, {}, "setzi operand"},
      {"instruction", [](TileCode& c) { return c.instruction(0xDEADBEEF); }, {0xDEADBEEF}, nullptr},
  };
  for (const EmitterRow& row : rows) {
    SCOPED_TRACE(row.name);
    TileCode code;
    // The sentinel proves that emitters append rather than overwrite, and that a refusal leaves
    // earlier words alone.
    code.words = {0x11111111};
    const Result<void> result = row.emit(code);
    if (row.failure) {
      EXPECT_EQ(error_text(result), std::string("exchange schedule is not encodable: ") + row.failure);
      EXPECT_EQ(code.words, Words{0x11111111});  // nothing appended
    } else {
      ASSERT_TRUE(result.has_value()) << error_text(result);
      // Expected output: the sentinel, followed by the row's words in order.
      Words expected{0x11111111};
      expected.insert(expected.end(), row.words.begin(), row.words.end());
      EXPECT_EQ(code.words, expected);
    }
  }
}

// Each word is emitted low byte first: 0x04030201 becomes 1, 2, 3, 4.
TEST(TileCodeTest, BytesAreLittleEndianWordsInOrder) {
  TileCode code;
  code.words = {0x04030201, 0xA0B0C0D0};
  EXPECT_EQ(code.bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 0xD0, 0xC0, 0xB0, 0xA0}));
}

TEST(TileCodeTest, SymbolLookup) {
  const SymbolMap symbols{{"vrk_stack_add_f16", 0x60000}};
  EXPECT_EQ(symbol(symbols, "vrk_stack_add_f16").value(), 0x60000u);
  // A missing symbol is an error that names it; kernel_symbol only prepends "vrk_stack_".
  EXPECT_EQ(error_text(symbol(symbols, "vrk_stack_gelu_f16")), "static runtime has no vrk_stack_gelu_f16 symbol");
  EXPECT_EQ(kernel_symbol("gelu_f16"), "vrk_stack_gelu_f16");
}

// The address is base plus 4 bytes per word: 0x60000 + 3 * 4 = 0x6000C.
TEST(TileCodeTest, GeneratedAddresses) {
  EXPECT_EQ(generated_address(0x60000, 3).value(), 0x6000Cu);
  EXPECT_EQ(generated_address(0, 0).value(), 0u);
  // 0x40000000 words are 2^32 bytes.
  EXPECT_EQ(error_text(generated_address(0, 0x40000000)), "generated code offset overflow");
  // 0xFFFFFFFC + 4 wraps 32 bits, so the sum is refused even though the offset fits.
  EXPECT_EQ(error_text(generated_address(0xFFFFFFFC, 1)), "generated code address overflow");
  // A word count that does not fit 32 bits fails its conversion, which reports this text.
  EXPECT_EQ(error_text(generated_address(0, std::size_t{1} << 32)),
            "out of range integral type conversion attempted");
}




}  // namespace
}  // namespace vrk_runtime::static_codegen
