/*
 * Drives vrk_elf::link over relocatable objects built in memory with vrk_kit::ObjectBuilder, and a
 * few byte-patched ones, and checks the linked image: its base, entry, bytes, segments, symbol map
 * and log lines. Helpers build a one-function object, default options with "start" as the entry,
 * and reduce a failed link to its error message. The tests cover object reading, alignment against
 * the image base, placement across sorted executable regions, keeping only sections reachable from
 * the entry and retained symbols, relocation arithmetic for RELA and REL entries, and each
 * reported failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vrk_base/log.hpp"
#include "vrk_elf/link.hpp"
#include "vrk_kit/elf32_writer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vrk_elf::LinkedSegment;
using vrk_elf::LinkOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Flags of an allocated, executable section, used for every code section below.
constexpr auto kText = vrk_kit::shf_alloc | vrk_kit::shf_execinstr;

// Returns size bytes counting up from first, wrapping modulo 256, so the linked position of each
// byte can be checked.
Bytes counting(std::size_t size, std::uint8_t first = 1) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// One object: a text section with a global function symbol at its start.
Bytes one_function(const std::string& name, Bytes data, std::uint32_t alignment = 4) {
  vrk_kit::ObjectBuilder b;
  const auto text = b.add_section({.name = ".text." + name, .flags = kText, .alignment = alignment, .data = data});
  b.add_symbol({.name = name, .section = text, .type = vrk_kit::stt_func});
  return b.relocatable();
}

// Default image base 0x4C010 with "start" as the entry. Regions stay empty unless a test sets
// them, and then the base moves to the lowest region start.
LinkOptions entry_options(std::uint32_t base = 0x4C010) {
  LinkOptions options;
  options.image_base = base;
  options.entry_symbol = "start";
  return options;
}

// Maps success to "linked" so that a failure case compares a single string.
std::string link_error(const std::vector<Bytes>& objects, const LinkOptions& options) {
  auto image = vrk_elf::link(objects, options);
  if (image) return "linked";
  return image.error().message();
}

TEST(Link, ASectionDeclaredPastTheEndOfItsObjectIsRefusedBeforeLayout) {
  // A 328-byte object whose .text declares 0xF0000000 bytes once made the
  // linker size a 4 GiB image; the reader refuses it by name instead.
  vrk_kit::ObjectBuilder b;
  const auto text = b.add_section({.name = ".text", .flags = kText, .alignment = 4, .data = Bytes(4, 0)});
  b.add_symbol({.name = "start", .section = text, .type = vrk_kit::stt_func});
  Bytes object = b.relocatable();
  ASSERT_EQ(object.size(), 328u);
  // e_shoff: the little-endian section header table offset at byte 32 of an ELF32 header.
  const std::size_t shoff = object[32] | object[33] << 8 | object[34] << 16 | object[35] << 24;
  // Each ELF32 section header is 40 bytes and sh_size sits at byte 20 of it, so this is the size
  // field in the .text header.
  const std::size_t size_field = shoff + 40 * text + 20;
  // Together with the next line, this makes the size 0xF0000000 in little-endian order.
  object[size_field + 3] = 0xF0;
  object[size_field] = object[size_field + 1] = object[size_field + 2] = 0;
  LinkOptions options = entry_options();
  // There are no regions, so only the reader's bounds check can reject the object.
  ASSERT_TRUE(options.regions.empty());
  EXPECT_EQ(link_error({object}, options), "object error: section .text lies outside the object");
}

TEST(Link, AnUnreadableSymbolNameIsNamedByItsIndexAndObject) {
  // Object 1: .text.start (section 1) with a relocation to the undefined
  // "callee"; .rela.text.start is section 2 and .symtab section 3.
  vrk_kit::ObjectBuilder b;
  const auto text = b.add_section({.name = ".text.start", .flags = kText, .alignment = 4, .data = Bytes(8, 0)});
  b.add_symbol({.name = "start", .section = text, .type = vrk_kit::stt_func});
  b.add_relocation(text, {.offset = 4, .symbol = b.add_symbol({.name = "callee"}), .type = 4});
  Bytes object = b.relocatable();
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t{object[at]} | object[at + 1] << 8 | object[at + 2] << 16 | std::uint32_t{object[at + 3]} << 24;
  };
  // Header of section 3. Byte 4 of it is sh_type.
  const std::size_t symtab = u32(32) + 40 * 3;
  ASSERT_EQ(u32(symtab + 4), 2u);  // SHT_SYMTAB
  // The undefined symbol (st_shndx 0 at byte 14 of a 16-byte entry) gets a
  // name offset far past the string table.
  std::size_t callee = 0;
  // The entry count is sh_size (byte 20) divided by the 16-byte entry size. Index 0 is the null
  // symbol, so the scan starts at 1, and st_shndx 0 marks the undefined callee.
  for (std::size_t i = 1; i < u32(symtab + 20) / 16; ++i) {
    const std::size_t entry = u32(symtab + 16) + 16 * i;
    if ((object[entry + 14] | object[entry + 15] << 8) == 0) callee = i;
  }
  ASSERT_NE(callee, 0u);
  // st_name is the first word of the entry. Setting its three low bytes to 0xFF pushes the offset
  // to at least 0xFFFFFF.
  const std::size_t name = u32(symtab + 16) + 16 * callee;
  object[name] = object[name + 1] = object[name + 2] = 0xFF;
  // The patched object is second in the list, hence "object 1": objects are counted from zero.
  EXPECT_EQ(link_error({one_function("other", Bytes(4, 0)), object}, entry_options()),
            "object error: unreadable name of symbol " + std::to_string(callee) + " of object 1");
}

TEST(Link, AlignsTheFirstSectionAgainstTheImageBase) {
  struct Case {
    std::uint32_t alignment;
    std::uint32_t address;
    std::size_t gap;
  };
  // With base 0x4C010, alignment 16 leaves the function at the base. Alignment 32 rounds it up to
  // 0x4C020 and leaves 16 zero bytes in front of it.
  for (const Case c : {Case{16, 0x4C010, 0}, Case{32, 0x4C020, 16}}) {
    auto image = vrk_elf::link(std::vector<Bytes>{one_function("start", counting(8), c.alignment)}, entry_options());
    ASSERT_TRUE(image) << image.error().message();
    // The base stays the option base even when the first section moves up.
    EXPECT_EQ(image->base, 0x4C010u);
    EXPECT_EQ(image->entry, c.address);
    Bytes expected(c.gap, 0);
    const Bytes body = counting(8);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(image->bytes, expected);
    // The alignment gap belongs to no segment.
    EXPECT_THAT(image->segments, ElementsAre(LinkedSegment{c.address, c.gap, 8}));
    EXPECT_THAT(image->symbols, ElementsAre(Pair("start", c.address)));
  }
}

TEST(Link, SortsRegionsAndLogsTheOptionBase) {
  vrk_base::log::Capture capture("info");
  LinkOptions options = entry_options(0x4C010);
  // Regions are given out of order. The lowest, 0x50000, becomes both base and entry, while the
  // starting log line still shows the option base.
  options.regions = {{0x60000, 0x70000}, {0x50000, 0x58000}};
  auto image = vrk_elf::link(std::vector<Bytes>{one_function("start", counting(4))}, options);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->base, 0x50000u);
  EXPECT_EQ(image->entry, 0x50000u);
  const auto lines = capture.lines();
  // At info level the link writes exactly one line before it works and one after.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("linking tile image objects=1 base=0x4c010 entry=\"start\""));
  EXPECT_THAT(lines[1], HasSubstr("tile image linked bytes=4 symbols=1 entry=0x50000"));
}

TEST(Link, RejectsAnEmptyRegionEvenWhenUnused) {
  LinkOptions options = entry_options();
  // The second region has equal start and end. The 4-byte section would fit in the first region,
  // yet the link fails.
  options.regions = {{0x50000, 0x58000}, {0x60000, 0x60000}};
  EXPECT_EQ(link_error({one_function("start", counting(4))}, options), "link error: invalid executable region");
}

TEST(Link, MovesToTheNextRegionWithoutGapsInTheImage) {
  const Bytes first = one_function("start", Bytes(0x7000, 0x11));
  const Bytes second = one_function("other", Bytes(0x7000, 0x22));
  LinkOptions options = entry_options();
  options.regions = {{0x50000, 0x58000}, {0x60000, 0x70000}};
  // Only "start" and retained symbols are reachable; without this the second object would be
  // dropped.
  options.retained_symbols = {"other"};
  // Each section is 0x7000 bytes. After the first, only 0x1000 bytes remain in the 0x8000-byte
  // first region, which is too few, so the second section goes to 0x60000.
  auto image = vrk_elf::link(std::vector<Bytes>{first, second}, options);
  ASSERT_TRUE(image) << image.error().message();
  // The image holds only placed bytes. The second section follows the first at offset 0x7000
  // although their addresses are 0x10000 apart.
  EXPECT_EQ(image->bytes.size(), 0xE000u);
  EXPECT_EQ(image->bytes[0x6FFF], 0x11);
  EXPECT_EQ(image->bytes[0x7000], 0x22);
  EXPECT_THAT(image->segments, ElementsAre(LinkedSegment{0x50000, 0, 0x7000}, LinkedSegment{0x60000, 0x7000, 0x7000}));
  // The symbol map is ordered by name, not by address.
  EXPECT_THAT(image->symbols, ElementsAre(Pair("other", 0x60000), Pair("start", 0x50000)));
}

TEST(Link, SectionsMustFitARegion) {
  LinkOptions options = entry_options();
  options.regions = {{0x50000, 0x50010}};
  // The region holds exactly 16 bytes. A 16-byte section fills it, and a 17-byte one fails with
  // its section named.
  auto exact = vrk_elf::link(std::vector<Bytes>{one_function("start", counting(16))}, options);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->bytes.size(), 16u);
  EXPECT_EQ(link_error({one_function("start", counting(17))}, options),
            "link error: retained section .text.start cannot fit executable regions");
}

TEST(Link, LaterSectionsNeverGoBackToAnEarlierRegion) {
  LinkOptions options = entry_options();
  options.regions = {{0x50000, 0x50010}, {0x60000, 0x70000}};
  options.retained_symbols = {"big", "small"};
  auto image = vrk_elf::link(
      std::vector<Bytes>{one_function("start", counting(8)), one_function("big", counting(16)), one_function("small", counting(4))},
      options);
  ASSERT_TRUE(image) << image.error().message();
  // start takes 8 of the first region's 16 bytes. big needs 16 and moves to 0x60000. small then
  // follows at 0x60010, even though it would fit in the 8 bytes left below 0x50010.
  EXPECT_THAT(image->symbols, ElementsAre(Pair("big", 0x60000), Pair("small", 0x60010), Pair("start", 0x50000)));
  // The second segment starts at image offset 8 and spans 16 + 4 = 20 bytes.
  EXPECT_THAT(image->segments, ElementsAre(LinkedSegment{0x50000, 0, 8}, LinkedSegment{0x60000, 8, 20}));
}

TEST(Link, KeepsOnlyReachableSectionsAndMergesAdjacentOnes) {
  vrk_kit::ObjectBuilder b;
  const auto start = b.add_section({.name = ".text.start", .flags = kText, .alignment = 4, .data = counting(8)});
  const auto unused = b.add_section({.name = ".text.unused", .flags = kText, .alignment = 4, .data = counting(4, 0x80)});
  const auto helper = b.add_section({.name = ".text.helper", .flags = kText, .alignment = 4, .data = counting(4, 0x40)});
  const auto bss = b.add_section(
      {.name = ".bss", .type = vrk_kit::sht_nobits, .flags = vrk_kit::shf_alloc, .alignment = 16, .nobits_size = 8});
  b.add_symbol({.name = "start", .section = start, .type = vrk_kit::stt_func});
  b.add_symbol({.name = "unused", .section = unused, .type = vrk_kit::stt_func});
  const auto helper_symbol =
      b.add_symbol({.name = "helper", .section = helper, .binding = vrk_kit::stb_local, .type = vrk_kit::stt_func});
  b.add_symbol({.name = "buffer", .section = bss, .binding = vrk_kit::stb_local, .type = vrk_kit::stt_object});
  // start reaches helper through a local symbol and the buffer through its
  // section symbol; helper is placed right after start (one segment), the
  // buffer after a 4-byte alignment gap (a second segment).
  b.add_relocation(start, {.offset = 0, .symbol = helper_symbol, .type = 0});
  b.add_relocation(start, {.offset = 4, .symbol = b.section_symbol(bss), .type = 4, .addend = 4});
  // With base 0x4C000, start sits at 0x4C000 and helper at 0x4C008. .text.unused is dropped as
  // unreachable, and .bss is rounded up to 16 at 0x4C010, leaving a gap at 0x4C00C.
  auto image = vrk_elf::link(std::vector<Bytes>{b.relocatable()}, entry_options(0x4C000));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_THAT(image->symbols, ElementsAre(Pair("buffer", 0x4C010), Pair("helper", 0x4C008), Pair("start", 0x4C000)));
  EXPECT_THAT(image->segments, ElementsAre(LinkedSegment{0x4C000, 0, 12}, LinkedSegment{0x4C010, 16, 8}));
  // Type 0 leaves the bytes 1..4 at offset 0 as they are. Type 4 writes 0x4C010 + 4 = 0x4C014
  // little-endian at offset 4. Bytes 8..11 are helper.
  Bytes expected = {1, 2, 3, 4, 0x14, 0xC0, 0x04, 0x00, 0x40, 0x41, 0x42, 0x43};
  // Bytes 12..15 are the alignment gap and bytes 16..23 are the zero-filled .bss, which takes
  // space in the image although it has no file data.
  expected.resize(24, 0);
  EXPECT_EQ(image->bytes, expected);
}

TEST(Link, AppliesRelocationsThroughSymbolsExternalsAndAddends) {
  // Object 0 calls "far" (an external) and "shared"; object 1 defines
  // "shared", which the externals also name.
  vrk_kit::ObjectBuilder caller;
  const auto text = caller.add_section({.name = ".text", .flags = kText, .alignment = 4, .data = Bytes(16, 0xFF)});
  caller.add_symbol({.name = "start", .section = text, .type = vrk_kit::stt_func});
  const auto far = caller.add_symbol({.name = "far"});
  const auto shared = caller.add_symbol({.name = "shared"});
  caller.add_relocation(text, {.offset = 0, .symbol = far, .type = 4, .addend = 8});
  caller.add_relocation(text, {.offset = 4, .symbol = shared, .type = 9});
  caller.add_relocation(text, {.offset = 8, .symbol = shared, .type = 3});
  vrk_kit::ObjectBuilder callee;
  const auto body = callee.add_section({.name = ".text", .flags = kText, .alignment = 4, .data = Bytes(4, 0)});
  const auto own = callee.add_symbol({.name = "shared", .section = body, .type = vrk_kit::stt_func});
  callee.add_relocation(body, {.offset = 0, .symbol = own, .type = 3});

  LinkOptions options = entry_options(0x4C000);
  // Keeps object 1's section, which nothing in object 0 reaches, because object 0's references to
  // "shared" resolve to the external.
  options.retained_symbols = {"shared"};
  options.externals = {{"far", 0x1000}, {"shared", 0x508D0}};
  // Object 0's .text is 16 bytes at 0x4C000, so object 1's .text lands at 0x4C010.
  auto image = vrk_elf::link(std::vector<Bytes>{caller.relocatable(), callee.relocatable()}, options);
  ASSERT_TRUE(image) << image.error().message();
  // The map shows the external address; object 1's own reference resolves
  // to its own placement at 0x4C010.
  EXPECT_THAT(image->symbols, ElementsAre(Pair("far", 0x1000), Pair("shared", 0x508D0), Pair("start", 0x4C000)));
  const Bytes expected = {0x08, 0x10, 0x00, 0x00,   // type 4: 0x1000 + 8
                          0x34, 0xF2, 0xF1, 0xFF,   // type 9: p = 0x1234 into 0xFFFFFFFF
                          0xD0, 0x08, 0xF5, 0xFF,   // type 3: 0x508D0 into bits 0..19
                          0xFF, 0xFF, 0xFF, 0xFF,   //
                          0x10, 0xC0, 0x04, 0x00};  // type 3: own placement 0x4C010
  // In the third word, the bits above 19 of the original 0xFF fill survive, so 0x508D0 reads back
  // as 0xFFF508D0 (D0 08 F5 FF). The fourth word has no relocation and keeps its fill.
  EXPECT_EQ(image->bytes, expected);
}

TEST(Link, ResolvedSymbolsAreRenderedOnlyForDebug) {
  const std::vector<Bytes> objects{one_function("start", counting(4))};
  {
    // Captures info level and above, so the debug-only symbol line must not appear.
    vrk_base::log::Capture capture("info");
    ASSERT_TRUE(vrk_elf::link(objects, entry_options()));
    for (const auto& line : capture.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("resolved")));
  }
  vrk_base::log::Capture capture("debug");
  ASSERT_TRUE(vrk_elf::link(objects, entry_options()));
  const auto lines = capture.lines();
  // At debug level, two more lines join the two info lines. The resolved map prints the address in
  // decimal: 311312 is 0x4C010.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[1], HasSubstr("retained reachable sections sections=1"));
  EXPECT_THAT(lines[2], HasSubstr("resolved linked symbols symbols={\"start\": 311312}"));
}

TEST(Link, ReportsLinkFailures) {
  // Builds an object with one 8-byte .text, which is section 1, and one function symbol of the
  // given binding.
  const auto simple = [](const std::string& name, std::uint8_t binding) {
    vrk_kit::ObjectBuilder b;
    const auto text = b.add_section({.name = ".text", .flags = kText, .alignment = 4, .data = Bytes(8, 0)});
    b.add_symbol({.name = name, .section = text, .binding = binding, .type = vrk_kit::stt_func});
    return b;
  };
  // Builds a "start" object, lets the case add symbols or relocations against section 1, then
  // serialises it.
  const auto with_start = [&](auto&& add) {
    vrk_kit::ObjectBuilder b = simple("start", vrk_kit::stb_global);
    add(b);
    return b.relocatable();
  };
  // The entry name appears only as an external, and externals do not satisfy the entry.
  LinkOptions externals_only = entry_options();
  externals_only.externals = {{"start", 0x4C010}};
  LinkOptions retained = entry_options();
  // Retains a name that the objects define only as a local.
  retained.retained_symbols = {"label"};

  vrk_kit::ObjectBuilder empty_entry;
  const auto empty = empty_entry.add_section({.name = ".text.empty", .flags = kText, .data = {}});
  empty_entry.add_symbol({.name = "start", .section = empty, .type = vrk_kit::stt_func});

  struct Case {
    const char* label;
    std::vector<Bytes> objects;
    LinkOptions options;
    std::string error;
  };
  // A global and a weak definition of one name clash. Two locals of one name clash once both of
  // their sections are placed. An entry defined only in an empty section counts as missing.
  const Case cases[] = {
      {"global defined twice",
       {simple("start", vrk_kit::stb_global).relocatable(), simple("start", vrk_kit::stb_weak).relocatable()},
       entry_options(), "link error: duplicate symbol start"},
      {"local label defined in two placed sections",
       {with_start([](auto& b) { b.add_symbol({.name = "label", .section = 1, .binding = vrk_kit::stb_local}); }),
        [] {
          vrk_kit::ObjectBuilder b;
          const auto text = b.add_section({.name = ".text", .flags = kText, .data = Bytes(4, 0)});
          b.add_symbol({.name = "label", .section = text, .binding = vrk_kit::stb_local});
          b.add_symbol({.name = "keep", .section = text, .type = vrk_kit::stt_func});
          return b.relocatable();
        }()},
       [] {
         // Retaining "keep" places the second object's section, so both definitions of "label" are
         // placed.
         LinkOptions o = entry_options();
         o.retained_symbols = {"keep"};
         return o;
       }(),
       "link error: duplicate symbol label"},
      {"entry only among the externals", {one_function("other", counting(4))}, externals_only,
       "link error: missing retained symbol start"},
      {"retained symbol that is only local", {with_start([](auto& b) {
         b.add_symbol({.name = "label", .section = 1, .binding = vrk_kit::stb_local});
       })},
       retained, "link error: missing retained symbol label"},
      {"entry in an empty section", {empty_entry.relocatable()}, entry_options(), "link error: missing entry symbol start"},
      {"relocation without a symbol", {with_start([](auto& b) { b.add_relocation(1, {.offset = 0, .symbol = 0, .type = 4}); })},
       entry_options(), "link error: unsupported relocation target Absolute"},
      {"undefined symbol", {with_start([](auto& b) {
         b.add_relocation(1, {.offset = 0, .symbol = b.add_symbol({.name = "nowhere"}), .type = 4});
       })},
       entry_options(), "link error: undefined symbol nowhere"},
      {"negative value", {with_start([](auto& b) {
         // The section symbol of start's .text resolves to 0x4C010, and 0x4C010 - 0x4C011 = -1,
         // which is refused.
         b.add_relocation(1, {.offset = 0, .symbol = b.section_symbol(1), .type = 4, .addend = -0x4C011});
       })},
       entry_options(), "link error: negative relocation value"},
      {"common symbol target", {with_start([](auto& b) {
         // A common symbol has no section to place, so a relocation against it fails.
         const auto common = b.add_symbol({.name = "pool", .value = 4, .section = vrk_kit::shn_common,
                                           .type = vrk_kit::stt_object});
         b.add_relocation(1, {.offset = 0, .symbol = common, .type = 4});
       })},
       entry_options(), "link error: relocation symbol has no section"},
      {"reference into a discarded empty section", {with_start([](auto& b) {
         // An empty section is never placed, so its section symbol refers to a discarded section.
         const auto empty_section = b.add_section({.name = ".data.empty", .flags = vrk_kit::shf_alloc, .data = {}});
         b.add_relocation(1, {.offset = 0, .symbol = b.section_symbol(empty_section), .type = 4});
       })},
       entry_options(), "link error: symbol refers to discarded section"},
      {"reference to a symbol of another object's empty section",
       {with_start([](auto& b) {
          // The only definition of "hollow" lies in another object's empty section, so the name
          // stays undefined.
          b.add_relocation(1, {.offset = 0, .symbol = b.add_symbol({.name = "hollow"}), .type = 4});
        }),
        [] {
          vrk_kit::ObjectBuilder b;
          const auto hollow = b.add_section({.name = ".text.hollow", .flags = kText, .data = {}});
          b.add_symbol({.name = "hollow", .section = hollow, .type = vrk_kit::stt_func});
          return b.relocatable();
        }()},
       entry_options(), "link error: undefined symbol hollow"},
      {"unknown relocation type", {with_start([](auto& b) {
         // Type 11 is reported as unknown, together with the architecture name.
         b.add_relocation(1, {.offset = 0, .symbol = b.section_symbol(1), .type = 11});
       })},
       entry_options(), "link error: unknown Tavrel relocation 11"},
      {"symbol index out of range", {with_start([](auto& b) {
         // Index 200 is past the symbol table, and the reader reports it as an object error, not a
         // link error.
         b.add_relocation(1, {.offset = 0, .symbol = 200, .type = 4});
       })},
       entry_options(), "object error: invalid symbol index 200"},
      {"garbage object", {Bytes{0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0}}, entry_options(), "object"},
  };
  for (const Case& c : cases) {
    const std::string error = link_error(c.objects, c.options);
    // The garbage object is only a ten-byte header prefix. Its exact reader message is not pinned,
    // so only the kind prefix is checked.
    if (c.error == "object") {
      EXPECT_THAT(error, ::testing::StartsWith("object error: ")) << c.label;
    } else {
      EXPECT_EQ(error, c.error) << c.label;
    }
  }
}

// Rewrites the one relocation section of a single-section object (index 2,
// one entry) from RELA into REL: the same offset and info, no addend.
Bytes as_rel(Bytes bytes) {
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24));
  };
  const auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // Header of section 2, the .rela.text of an object with a single text section.
  const std::size_t header = u32(32) + 2 * 40;
  EXPECT_EQ(u32(header + 4), vrk_kit::sht_rela);
  put(header + 4, 9);   // SHT_REL
  put(header + 20, 8);  // one entry
  // sh_entsize sits at byte 36. A REL entry is 8 bytes and a RELA entry 12, so the entry's offset
  // and info stay in place and the addend that followed them falls outside the section.
  put(header + 36, 8);
  return bytes;
}

TEST(Link, RelEntriesHaveNoAddendAndNothingIsReadFromThePatchedBytes) {
  vrk_kit::ObjectBuilder b;
  const auto text = b.add_section({.name = ".text", .flags = kText, .alignment = 4, .data = {1, 2, 3, 4}});
  b.add_symbol({.name = "start", .section = text, .type = vrk_kit::stt_func});
  b.add_relocation(text, {.offset = 0, .symbol = b.add_symbol({.name = "far"}), .type = 4, .addend = 8});
  LinkOptions options = entry_options();
  options.externals = {{"far", 0x1000}};
  // RELA: 0x1000 + addend 8 = 0x1008.
  auto rela = vrk_elf::link(std::vector<Bytes>{b.relocatable()}, options);
  ASSERT_TRUE(rela) << rela.error().message();
  EXPECT_EQ(rela->bytes, (Bytes{0x08, 0x10, 0, 0}));
  // REL: the result is 0x1000, so neither the addend nor the section's existing bytes 1, 2, 3, 4
  // enter the value.
  auto rel = vrk_elf::link(std::vector<Bytes>{as_rel(b.relocatable())}, options);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->bytes, (Bytes{0x00, 0x10, 0, 0}));
}

TEST(Link, ARelocationNeverPatchesTheNextSection) {
  // A 4-byte field at offset 6 of an 8-byte section would run into the
  // section placed right after it.
  vrk_kit::ObjectBuilder b;
  const auto text = b.add_section({.name = ".text", .flags = kText, .alignment = 4, .data = Bytes(8, 0)});
  const auto next = b.add_section({.name = ".text.next", .flags = kText, .alignment = 4, .data = Bytes(8, 0xEE)});
  b.add_symbol({.name = "start", .section = text, .type = vrk_kit::stt_func});
  b.add_symbol({.name = "next", .section = next, .type = vrk_kit::stt_func});
  // Offset 6 plus 4 bytes ends at 10, past the 8-byte section. This fails even though .text.next
  // is placed right behind it.
  b.add_relocation(text, {.offset = 6, .symbol = b.section_symbol(text), .type = 4});
  LinkOptions options = entry_options();
  // Retaining "next" places the second section directly after .text.
  options.retained_symbols = {"next"};
  EXPECT_EQ(link_error({b.relocatable()}, options), "link error: relocation outside section");
}

}  // namespace
