/*
 * Checks how each kind of driver error renders: its display message, its debug form and its chain
 * of source messages. It also checks that a DriverError converts into the general vrk_base::Error
 * and keeps its message and sources. The last part checks that a TileException decoded from a tile
 * status word takes only bits four to seven, giving one of sixteen codes whose message is its
 * architecture name.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "vrk_base/error.hpp"
#include "vrk_driver/error.hpp"
#include "vrk_driver/tile_exception.hpp"

namespace vrk_driver {
namespace {

// Each case pairs an error with the three renderings it must produce. Invalid and Timeout wrap
// nothing, so their source chains are empty. Io, Package and ELF errors list the wrapped error's
// own message once.
TEST(DriverErrorTest, DisplayDebugAndSources) {
  // A PackageError placed in the table converts implicitly into a DriverError of kind Package, so
  // its debug form nests as Package(Invalid(...)).
  const auto package = vrk_package::PackageError::invalid("unknown tile 5");
  struct Case {
    DriverError error;
    const char* message;
    const char* debug;
    std::vector<std::string> sources;
  };
  const Case cases[] = {
      {DriverError::Io("attach VRK", OsError{ENOTTY}), "attach VRK: Inappropriate ioctl for device (os error 25)",
       R"(Io { operation: "attach VRK", source: Os { code: 25, message: "Inappropriate ioctl for device" } })",
       {"Inappropriate ioctl for device (os error 25)"}},
      {DriverError::Invalid("NUL in path"), "invalid device data: NUL in path", R"(Invalid("NUL in path"))", {}},
      {DriverError::Timeout("TDI instruction"), "device timeout: TDI instruction", R"(Timeout("TDI instruction"))",
       {}},
      {package, "package error: invalid package: unknown tile 5", R"(Package(Invalid("unknown tile 5")))",
       {"invalid package: unknown tile 5"}},
      {vrk_elf::ObjectError{"bad magic"}, "ELF error: bad magic", R"(Elf("bad magic"))", {"bad magic"}},
  };
  for (const auto& c : cases) {
    // The Io message joins the operation text and the OS error's text with ": ", and the OS error
    // carries its number as "(os error N)".
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source_chain(), c.sources);
  }
}

TEST(DriverErrorTest, ConvertsIntoTheGeneralError) {
  // The conversion keeps the driver error's message and turns its source chain into the general
  // error's sources.
  const vrk_base::Error error = DriverError::Io("open VRK device", OsError{ENOENT});
  EXPECT_EQ(error.message(), "open VRK device: No such file or directory (os error 2)");
  EXPECT_EQ(error.sources(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(DriverErrorTest, PackageErrorsConvertIntoPackage) {
  // The implicit conversion also keeps the original PackageError reachable through
  // package_error(), so its detail stays readable.
  const DriverError error = vrk_package::PackageError::invalid("x");
  EXPECT_EQ(error.kind(), DriverError::Kind::Package);
  ASSERT_NE(error.package_error(), nullptr);
  EXPECT_EQ(error.package_error()->detail(), "x");
}

TEST(DriverErrorTest, IoErrorTakesTheThreadsLastError) {
  // io_error takes errno at the moment of the call, so setting it just before makes the result
  // fixed: EACCES gives "Permission denied (os error 13)".
  errno = EACCES;
  EXPECT_EQ(io_error("open VRK device").message(), "open VRK device: Permission denied (os error 13)");
}

// from_status keeps the four bits above the lowest four. 0x1A5 gives 0xA, the invalid program
// counter. 0x0F has those bits clear and gives None. 0x80 gives 8 and 0xFFFFFFFF gives 0xF, so
// bits above seven have no effect.
TEST(TileExceptionTest, FromStatusUsesBitsFourToSeven) {
  struct Case {
    std::uint32_t status;
    TileException exception;
    const char* name;
  };
  const Case cases[] = {
      {0x1A5, TileException::InvalidProgramCounter, "TEXCPT_INVALID_PC"},
      {0x0F, TileException::None, "TEXCPT_NONE"},
      {0x10, TileException::RetirementBreak, "TEXCPT_RBRK"},
      {0x80, TileException::InvalidMemoryAddress, "TEXCPT_INVALID_ADDR"},
      {0xFFFFFFFF, TileException::InstructionBreak, "TEXCPT_IBRK"},
  };
  for (const auto& c : cases) {
    const auto exception = TileException::from_status(c.status);
    // The status is streamed on failure so the failing case can be told apart.
    EXPECT_EQ(exception, c.exception) << c.status;
    EXPECT_EQ(exception.architecture_name(), c.name);
    EXPECT_EQ(exception.message(), c.name);
  }
  // code() returns the extracted four-bit value, not the whole status.
  EXPECT_EQ(TileException::from_status(0x1A5).code(), 0xA);
}

TEST(TileExceptionTest, EveryCodeHasItsArchitectureName) {
  const char* names[] = {"TEXCPT_NONE",          "TEXCPT_RBRK",        "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
                         "TEXCPT_BOS",           "TEXCPT_FP",          "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
                         "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP",  "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
                         "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",       "TEXCPT_MEMERR",     "TEXCPT_IBRK"};
  // code << 4 puts each code into bits four to seven, so names must stay in code order from 0 to
  // 15.
  for (std::uint32_t code = 0; code < 16; ++code) {
    EXPECT_EQ(TileException::from_status(code << 4).architecture_name(), names[code]);
  }
}

}  // namespace
}  // namespace vrk_driver
