/*
 * Tests for opening safetensors files through TensorArchive and for the errors it reports. Each
 * test writes a hand-made file into a fresh scratch directory and then opens it. The file-level
 * cases compare three things: the error kind, the top message, and the chain of causes, which
 * starts with the file and ends with the reader's own text. The remaining tests read values,
 * shapes and in-place views from one opened archive. They also show that the archive keeps working
 * after a failed lookup, after being moved and after its file is deleted.
 */
#include "vrk_models/tensor_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_files.hpp"
#include "vrk_base/error.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_models {
namespace {

using vrk_testing::ErrorIs;
using vrk_testing::IsOk;
using testing::FakeTensor;
using testing::safetensors_raw;
using testing::safetensors_zero;
using testing::scratch_dir;
using testing::write_file;

// Copies the floats' in-memory bytes as they are, 4 per value in host byte order, so {2.5F} yields
// a 4-byte string and {1.0F, -0.5F, 3e-8F, 1e30F} yields 16.
std::string f32_bytes(std::initializer_list<float> values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// One bad-file case: the label becomes the test name through the instantiation's name lambda, the
// bytes are written as the whole file, and the message is the full expected top-level text.
struct BadFile {
  const char* label;
  std::string bytes;
  std::string message;
};

class BadFileTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadFileTest, OpenFailsWithTheReadersText) {
  // scratch_dir returns a new directory on each call, so every case can reuse the same file name
  // without seeing another case's file.
  auto path = scratch_dir() / "bad.safetensors";
  write_file(path, GetParam().bytes);
  auto archive = TensorArchive::open(path);
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error().kind(), ModelError::Kind::SafeTensors);
  EXPECT_THAT(archive, ErrorIs(GetParam().message));
  // The first cause names the file, the last is the reader's text.
  const std::vector<std::string> chain = archive.error().source_chain();
  // At least two causes are needed so that the front (the file) and the back (the reader's text)
  // are distinct entries.
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain.front(), "read \"" + path.string() + "\"");
  // The top message is the reader's text with the "SafeTensors error: " prefix, so the last cause
  // must match it once that prefix is added.
  EXPECT_EQ("SafeTensors error: " + chain.back(), GetParam().message);
}

// One F32 element at bytes [0,4]. In the cases: 100000001 is just past the accepted header length,
// and 100000000 passes that check but is still longer than the 2-byte "{}". In gap, b starts at 8
// while a ends at 4. The overflow case is 2^32·2^32 = 2^64 elements. The size_overflow case is
// 2^62 elements · 4 bytes = 2^64 bytes. In not_covered, 8 data bytes sit behind 4 bytes of
// tensors.
const std::string kA4 = R"("a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]})";

INSTANTIATE_TEST_SUITE_P(
    Headers, BadFileTest,
    ::testing::Values(
        BadFile{"empty", "", "SafeTensors error: header too small"},
        BadFile{"seven_bytes", std::string(7, '\0'), "SafeTensors error: header too small"},
        BadFile{"too_large", safetensors_raw("{}", "", 100'000'001), "SafeTensors error: header too large"},
        BadFile{"beyond_file", safetensors_raw("{}", "", 3), "SafeTensors error: invalid header length"},
        BadFile{"largest_length_beyond_file", safetensors_raw("{}", "", 100'000'000),
                "SafeTensors error: invalid header length"},
        BadFile{"bad_utf8", safetensors_raw("{\"\xff\":1}", ""),
                "SafeTensors error: invalid UTF-8 in header: invalid utf-8 sequence of 1 bytes from index 2"},
        BadFile{"cut_utf8", safetensors_raw("{\"\xe2\x82", ""),
                "SafeTensors error: invalid UTF-8 in header: incomplete utf-8 byte sequence from index 2"},
        BadFile{"not_an_object", safetensors_raw("[]", ""),
                "SafeTensors error: invalid JSON in header: invalid type: sequence, expected a map of tensors"},
        BadFile{"unknown_dtype", safetensors_raw(R"({"a":{"dtype":"F99","shape":[],"data_offsets":[0,0]}})", ""),
                "SafeTensors error: invalid JSON in header: tensor `a`: unknown variant `F99`"},
        BadFile{"missing_offsets", safetensors_raw(R"({"a":{"dtype":"F32","shape":[]}})", ""),
                "SafeTensors error: invalid JSON in header: tensor `a`: missing field `data_offsets`"},
        BadFile{"info_not_object", safetensors_raw(R"({"a":[1]})", ""),
                "SafeTensors error: invalid JSON in header: tensor `a`: invalid type: sequence, expected struct "
                "TensorInfo"},
        BadFile{"negative_dimension", safetensors_raw(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,0]}})", ""),
                "SafeTensors error: invalid JSON in header: tensor `a`: invalid shape entry integer `-1`, expected "
                "usize"},
        BadFile{"three_offsets", safetensors_raw(R"({"a":{"dtype":"F32","shape":[],"data_offsets":[0,4,8]}})", ""),
                "SafeTensors error: invalid JSON in header: tensor `a`: data_offsets must hold two unsigned integers"},
        BadFile{"metadata_not_text", safetensors_raw(R"({"__metadata__":{"n":1}})", ""),
                "SafeTensors error: invalid JSON in header: `__metadata__` must map texts to texts"},
        BadFile{"duplicate_field",
                safetensors_raw(R"({"a":{"dtype":"F32","dtype":"F16","shape":[],"data_offsets":[0,4]}})", ""),
                "SafeTensors error: invalid JSON in header: tensor `a`: duplicate field `dtype`"},
        BadFile{"syntax", safetensors_raw(R"({"a":})", ""),
                "SafeTensors error: invalid JSON in header: parse error at line 1, column 6: syntax error while "
                "parsing value - unexpected '}'; expected '[', '{', or a literal"},
        BadFile{"duplicate_tensor", safetensors_raw("{" + kA4 + "," + kA4 + "}", std::string(4, '\0')),
                "SafeTensors error: invalid JSON in header: duplicate field `a`"},
        BadFile{"gap",
                safetensors_raw("{" + kA4 + R"(,"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
                                std::string(12, '\0')),
                "SafeTensors error: invalid offset for tensor `b`"},
        BadFile{"end_before_start",
                safetensors_raw("{" + kA4 + R"(,"b":{"dtype":"F32","shape":[0],"data_offsets":[4,2]}})",
                                std::string(4, '\0')),
                "SafeTensors error: invalid offset for tensor `b`"},
        BadFile{"overflow",
                safetensors_raw(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", ""),
                "SafeTensors error: overflow computing buffer size from shape and/or element type"},
        BadFile{"size_overflow",
                safetensors_raw(R"({"a":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0]}})", ""),
                "SafeTensors error: overflow computing buffer size from shape and/or element type"},
        BadFile{"wrong_length",
                safetensors_raw(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", std::string(4, '\0')),
                "SafeTensors error: invalid shape, data type, or offset for tensor"},
        BadFile{"not_covered", safetensors_raw("{" + kA4 + "}", std::string(8, '\0')),
                "SafeTensors error: incomplete metadata, file not fully covered"}),
    [](const auto& info) { return std::string(info.param.label); });

// The top message carries only the system's text, while the last cause adds the OS error number, 2
// for a missing file.
TEST(TensorArchiveTest, MissingFileIsAnIoError) {
  auto archive = TensorArchive::open(scratch_dir() / "absent.safetensors");
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error().kind(), ModelError::Kind::Io);
  EXPECT_THAT(archive, ErrorIs("I/O error: No such file or directory"));
  EXPECT_EQ(archive.error().source_chain().back(), "No such file or directory (os error 2)");
}

// The causes name the file and end in the system's error; an input that is
// not a regular file is refused at once, a FIFO without waiting for a writer.
TEST(TensorArchiveTest, InputsThatAreNotRegularFilesAreRefusedWithTheirPath) {
  const auto dir = scratch_dir();
  const auto absent = dir / "absent.safetensors";
  auto missing = TensorArchive::open(absent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().source_chain(),
            (std::vector<std::string>{"read \"" + absent.string() + "\"", "No such file or directory (os error 2)"}));
  const auto fifo = dir / "fifo.safetensors";
  // The directory is fresh, so mkfifo should not find an existing entry; the FIFO never gets a
  // writer, so a blocking open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero is a character device that never ends; both it and the FIFO must give the same
  // refusal and the same two causes.
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    auto refused = TensorArchive::open(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "I/O error: not a regular file");
    EXPECT_EQ(refused.error().source_chain(),
              (std::vector<std::string>{"read \"" + path.string() + "\"", "not a regular file"}));
  }
}

// The reader's text stays the first line; the tensor comes first among the
// causes.
TEST(TensorArchiveTest, AnInconsistentEntryNamesItsTensor) {
  const auto path = scratch_dir() / "wrong.safetensors";
  write_file(path, safetensors_raw(R"({"a.weight":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})",
                                   std::string(4, '\0')));
  auto archive = TensorArchive::open(path);
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error().message(), "SafeTensors error: invalid shape, data type, or offset for tensor");
  // Three causes in order: the file, then the tensor by its name, then the reader's text.
  EXPECT_EQ(archive.error().source_chain(),
            (std::vector<std::string>{"read \"" + path.string() + "\"", "tensor \"a.weight\"",
                                      "invalid shape, data type, or offset for tensor"}));
}

// The header also carries __metadata__ and an unknown "extra" object inside half; open accepts
// both. The data offsets tile 24 bytes without a gap: half [0,4], scalar [4,8], empty [8,8], m
// [8,24].
TEST(TensorArchiveTest, ReadsValuesShapesAndRefusesOtherTypes) {
  // Header of odd length: the data area starts at an unaligned offset.
  std::string header = R"({"__metadata__":{"format":"pt"},)"
                       R"("half":{"dtype":"F16","extra":{"x":[1,{"y":2}]},"shape":[2],"data_offsets":[0,4]},)"
                       R"("scalar":{"dtype":"F32","shape":[],"data_offsets":[4,8]},)"
                       R"("empty":{"dtype":"F32","shape":[3,0],"data_offsets":[8,8]},)"
                       R"("m":{"dtype":"F32","shape":[2,2],"data_offsets":[8,24]}})";
  // Data starts after the 8-byte length and the header. If 8 + size is even, one trailing space
  // (valid JSON whitespace) makes it odd: a 300-byte header would put data at 308, the padded
  // 301-byte one at 309, which is unaligned for floats.
  if ((8 + header.size()) % 2 == 0) header += " ";
  // Four bytes for the two F16 values of half, then scalar's 2.5, then the four values of m; the
  // empty tensor takes no bytes.
  std::string data = std::string("\x00\x3c\x00\xc0", 4) + f32_bytes({2.5F}) + f32_bytes({1.0F, -0.5F, 3e-8F, 1e30F});
  auto path = scratch_dir() / "t.safetensors";
  write_file(path, safetensors_raw(header, data));

  auto archive = TensorArchive::open(path);
  ASSERT_THAT(archive, IsOk());
  EXPECT_EQ(archive->tensor_f32("m").value(), (std::vector<float>{1.0F, -0.5F, 3e-8F, 1e30F}));
  EXPECT_EQ(archive->tensor_shape("m").value(), (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(archive->tensor_f32("scalar").value(), std::vector<float>{2.5F});
  // A shape of [] is a scalar: its shape is empty, yet it holds one value.
  EXPECT_TRUE(archive->tensor_shape("scalar").value().empty());
  // Shape [3,0] has zero elements, so its [8,8] range is empty and it reads as an empty vector.
  EXPECT_TRUE(archive->tensor_f32("empty").value().empty());
  // The shape of an F16 tensor can be read even though its values cannot be read as F32.
  EXPECT_EQ(archive->tensor_shape("half").value(), std::vector<std::uint64_t>{2});

  auto half = archive->tensor_f32("half");
  ASSERT_FALSE(half.has_value());
  // A wrong dtype is an Invalid model error, not a SafeTensors error, and the message names the
  // tensor and both dtypes.
  EXPECT_EQ(half.error().kind(), ModelError::Kind::Invalid);
  EXPECT_THAT(half, ErrorIs("invalid SigLIP model: half has F16 data, expected F32"));

  auto missing = archive->tensor_shape("zz");
  ASSERT_THAT(missing, ErrorIs("SafeTensors error: tensor `zz` not found"));
  // The debug form names the variant and the missing tensor, apart from the display text.
  EXPECT_EQ(missing.error().debug(), R"(SafeTensors(TensorNotFound("zz")))");
  const std::vector<std::string> not_found{"read \"" + path.string() + "\"", "tensor `zz` not found"};
  EXPECT_EQ(missing.error().source_chain(), not_found);
  // Converting to the general vrk_base::Error keeps both the message and the whole cause chain.
  vrk_base::Error general = missing.error();
  EXPECT_EQ(general.message(), "SafeTensors error: tensor `zz` not found");
  EXPECT_EQ(general.sources(), not_found);

  // The in-place view reads the same values from the unaligned data area and
  // refuses the same tensors with the same text.
  auto view = archive->tensor_f32_view("m");
  ASSERT_THAT(view, IsOk());
  ASSERT_EQ(view->size(), 4U);
  EXPECT_EQ(view->to_vector(), archive->tensor_f32("m").value());
  std::vector<float> walked;
  // values() can be walked in a range-for and yields the same order as to_vector().
  for (const float value : view->values()) walked.push_back(value);
  EXPECT_EQ(walked, view->to_vector());
  // Indexing reads one element straight from the unaligned area; index 3 is the last of the four.
  EXPECT_EQ((*view)[3], 1e30F);
  EXPECT_TRUE(archive->tensor_f32_view("empty").value().empty());
  EXPECT_THAT(archive->tensor_f32_view("half"), ErrorIs("invalid SigLIP model: half has F16 data, expected F32"));
  EXPECT_THAT(archive->tensor_f32_view("zz"), ErrorIs("SafeTensors error: tensor `zz` not found"));

  // The archive stays usable after a failed lookup; lookups repeat exactly.
  EXPECT_EQ(archive->tensor_f32("m"), archive->tensor_f32("m"));
  // with_tensor hands the callback the raw bytes and the dtype name and returns whatever the
  // callback returns, so it reaches F16 data that tensor_f32 refuses.
  auto bytes = archive->with_tensor("half", [](const TensorView& view) -> std::expected<std::string, ModelError> {
    return std::string(reinterpret_cast<const char*>(view.data.data()), view.data.size()) + view.dtype;
  });
  EXPECT_EQ(bytes.value(), std::string("\x00\x3c\x00\xc0", 4) + "F16");
}

// 2^62 · 0 = 0 elements, so no size overflow is reported here, unlike the size_overflow case with
// the single dimension [2^62]; the large dimension is still kept in the shape.
TEST(TensorArchiveTest, ZeroDimensionIsEmptyHoweverLargeTheOthers) {
  auto path = scratch_dir() / "z.safetensors";
  write_file(path, safetensors_raw(R"({"z":{"dtype":"F32","shape":[4611686018427387904,0],"data_offsets":[0,0]}})", ""));
  auto archive = TensorArchive::open(path);
  ASSERT_THAT(archive, IsOk());
  EXPECT_TRUE(archive->tensor_f32("z").value().empty());
  EXPECT_EQ(archive->tensor_shape("z").value(), (std::vector<std::uint64_t>{4611686018427387904ULL, 0}));
}

TEST(TensorArchiveTest, ArchiveOutlivesMovesAndKeepsTheMapping) {
  auto path = scratch_dir() / "m.safetensors";
  write_file(path, safetensors_zero({FakeTensor{"z", {3}}}));
  auto archive = TensorArchive::open(path);
  ASSERT_TRUE(archive.has_value());
  // The moved-to archive keeps the mapping, so its reads still work after the file is removed.
  TensorArchive moved = std::move(*archive);
  std::filesystem::remove(path);  // the map stays valid without the file
  EXPECT_EQ(moved.tensor_f32("z").value(), std::vector<float>(3, 0.0F));
}

TEST(TensorArchiveTest, DroppedPagesReadTheSameAgain) {
  // Four pages of distinct values, the file gone before they are read again:
  // the pages come back from the mapping's file, not as zeros.
  constexpr std::size_t kValues = 4 * 4096 / sizeof(float);
  std::vector<float> values(kValues);
  // Every value is i + 0.25, so none is zero, and a page read back as zeros fails the comparison.
  for (std::size_t i = 0; i < kValues; ++i) values[i] = static_cast<float>(i) + 0.25F;
  std::string data(kValues * sizeof(float), '\0');
  std::memcpy(data.data(), values.data(), data.size());
  auto path = scratch_dir() / "d.safetensors";
  write_file(path, safetensors_raw(R"({"w":{"dtype":"F32","shape":[4096],"data_offsets":[0,16384]}})", data));
  auto archive = TensorArchive::open(path);
  ASSERT_THAT(archive, IsOk());
  ASSERT_EQ(archive->tensor_f32("w").value(), values);
  // The resident pages are dropped first and the file removed second, so the next read must refill
  // the pages from the mapped file.
  archive->mapping().drop_resident_pages();
  std::filesystem::remove(path);
  EXPECT_EQ(archive->tensor_f32("w").value(), values);
  TensorArchive moved = std::move(*archive);
  archive->mapping().drop_resident_pages();  // a moved-from mapping holds nothing to drop
  EXPECT_EQ(moved.tensor_f32("w").value(), values);
}

TEST(ModelErrorTest, DisplayAndDebugForms) {
  // The display form adds the "invalid SigLIP model: " prefix, and an Invalid error has no causes.
  EXPECT_EQ(ModelError::invalid("x").message(), "invalid SigLIP model: x");
  EXPECT_EQ(ModelError::invalid("x").debug(), R"(Invalid("x"))");
  EXPECT_TRUE(ModelError::invalid("x").source_chain().empty());
  // A JSON error shows its line and column after the message in the display form, and as named
  // fields in the debug form.
  ModelError json(JsonError{"missing field `a`", 2, 5});
  EXPECT_EQ(json.message(), "model metadata error: missing field `a` at line 2 column 5");
  EXPECT_EQ(json.debug(), R"(Json(Error("missing field `a`", line: 2, column: 5)))");
  // An IoError holding only code 2 gets its message from the system's text for that code in the
  // debug form.
  ModelError io(IoError{2, {}, {}});
  EXPECT_EQ(io.debug(), R"(Io(Os { code: 2, message: "No such file or directory" }))");
  EXPECT_EQ(ModelError(SafeTensorError(SafeTensorError::Kind::HeaderTooSmall)).debug(), "SafeTensors(HeaderTooSmall)");
}

}  // namespace
}  // namespace vrk_models
