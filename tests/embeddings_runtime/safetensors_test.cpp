/*
 * Builds safetensors files in a temporary directory, opens them and checks what is refused, at
 * which step, and which values come back. Broken length fields, headers, offsets and shapes must
 * fail in open(), while a wrong shape, an absent name or a dtype with no float reading must fail
 * later, in read_f32(). Odd layouts are put together by hand with file_with(). The last test feeds
 * bit patterns straight to the two 16-bit converters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "embeddings_runtime/model_writer.hpp"
#include "orvel/embeddings/runtime/errors.hpp"
#include "orvel/embeddings/runtime/safetensors.hpp"
#include "support/temp_dir.hpp"

namespace rt = orvel::embeddings::runtime;

namespace {

// A file from a header text and `data_bytes` bytes of data.
std::string file_with(const std::string& header, std::size_t data_bytes, std::uint64_t claimed_len = 0) {
  // The length field is eight bytes, lowest first: a claimed 1000 (0x3e8) is stored as e8 03 and
  // six zeros. A claimed_len of 0 stands for the header's real size, so a length of zero cannot be
  // claimed here.
  std::string out(8, '\0');
  const std::uint64_t n = claimed_len ? claimed_len : header.size();
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + header + std::string(data_bytes, '\x01');
}

}  // namespace

TEST(SafetensorsTest, MalformedFilesAreCleanErrors) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string ok = R"({"w": {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, 24]}})";
  // The length near 2^64 is 2^64 - 4, so adding the 8 length bytes would wrap to 4 and look in
  // range. The overflowing shape has 2^68 elements, which is 0 modulo 2^64. The fractional shape
  // comes with 6 bytes, exactly 1.5 * 4, so the dimension itself has to be refused.
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"shorter than the length field", "abc"},
      {"header length past the end", file_with(ok, 24, 1000)},
      {"header length near 2^64", file_with(ok, 24, std::numeric_limits<std::uint64_t>::max() - 3)},
      {"header not JSON", file_with("{\"w\": ", 24)},
      {"header not an object", file_with("[1, 2]", 24)},
      {"entry not an object", file_with(R"({"w": 5})", 24)},
      {"offsets past the data", file_with(R"({"w": {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, 24]}})", 20)},
      {"offsets reversed", file_with(R"({"w": {"dtype": "F32", "shape": [0], "data_offsets": [8, 4]}})", 24)},
      {"offsets negative", file_with(R"({"w": {"dtype": "F32", "shape": [1], "data_offsets": [-4, 0]}})", 24)},
      {"offsets missing", file_with(R"({"w": {"dtype": "F32", "shape": [1]}})", 24)},
      {"one offset", file_with(R"({"w": {"dtype": "F32", "shape": [1], "data_offsets": [0]}})", 24)},
      {"size does not match dtype and shape",
       file_with(R"({"w": {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, 20]}})", 24)},
      {"F16 size mismatch", file_with(R"({"w": {"dtype": "F16", "shape": [2, 3], "data_offsets": [0, 24]}})", 24)},
      {"negative dimension", file_with(R"({"w": {"dtype": "F32", "shape": [-2, 3], "data_offsets": [0, 24]}})", 24)},
      {"fractional dimension", file_with(R"({"w": {"dtype": "F32", "shape": [1.5], "data_offsets": [0, 6]}})", 24)},
      {"overflowing shape",
       file_with(R"({"w": {"dtype": "F32", "shape": [4294967296, 4294967296, 16], "data_offsets": [0, 24]}})", 24)},
      {"dtype missing", file_with(R"({"w": {"shape": [6], "data_offsets": [0, 24]}})", 24)},
  };
  orvel::testing::TempDir dir;
  for (const auto& c : cases) {
    const auto p = dir.write("model.safetensors", c.bytes);
    EXPECT_THROW(rt::SafetensorsFile::open(p), rt::ModelFormatError) << c.name;
  }
  // The same header with its full 2 * 3 * 4 = 24 bytes opens, so the rows above fail by their
  // defects and not by the layout file_with() gives.
  EXPECT_NO_THROW(rt::SafetensorsFile::open(dir.write("model.safetensors", file_with(ok, 24))));
}

TEST(SafetensorsTest, ReadsF32F16AndBF16AndChecksShapes) {
  orvel::runtime_testing::Weights w;
  w["a"] = {{2, 2}, {1.5f, -2.0f, 0.25f, 1024.0f}};
  w["b"] = {{3}, {0.0f, -0.5f, 3.0f}};
  orvel::testing::TempDir dir;
  for (const std::string dtype : {"F32", "F16", "BF16"}) {
    auto f = rt::SafetensorsFile::open(dir.write("m.safetensors", orvel::runtime_testing::safetensors_bytes(w, dtype)));
    // {4} holds as many elements as {2, 2}, so read_f32 must compare dimensions and not just the
    // count.
    const std::vector<std::int64_t> sa = {2, 2}, sb = {3}, wrong = {4};
    EXPECT_EQ(f.read_f32("a", sa), w["a"].data) << dtype;  // all exactly representable
    EXPECT_EQ(f.read_f32("b", sb), w["b"].data) << dtype;
    EXPECT_EQ(f.find("a")->dtype, dtype);
    EXPECT_THROW(f.read_f32("a", wrong), rt::ModelFormatError) << dtype;
    EXPECT_THROW(f.read_f32("missing", sb), rt::ModelFormatError);
  }
}

TEST(SafetensorsTest, UnusedTensorsOfOtherTypesAreIgnoredUntilRead) {
  // position_ids (I64) sits in older checkpoints; an unknown dtype is tolerated until read.
  const std::string header =
      R"({"__metadata__": {"format": "pt"},
          "embeddings.position_ids": {"dtype": "I64", "shape": [1, 2], "data_offsets": [0, 16]},
          "future": {"dtype": "F4_NEW", "shape": [3], "data_offsets": [16, 18]},
          "w": {"dtype": "F32", "shape": [1], "data_offsets": [18, 22]}})";
  orvel::testing::TempDir dir;
  auto f = rt::SafetensorsFile::open(dir.write("m.safetensors", file_with(header, 22)));
  // The __metadata__ entry is no tensor and must not be listed.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"embeddings.position_ids", "future", "w"}));
  const std::vector<std::int64_t> s12 = {1, 2}, s3 = {3}, s1 = {1};
  // The shapes passed here match the header, so the dtype is what makes these two reads throw.
  EXPECT_THROW(f.read_f32("embeddings.position_ids", s12), rt::ModelFormatError);
  EXPECT_THROW(f.read_f32("future", s3), rt::ModelFormatError);
  EXPECT_EQ(f.read_f32("w", s1).size(), 1u);
}

TEST(SafetensorsTest, HalfPrecisionConversions) {
  EXPECT_EQ(rt::f16_to_f32(0x3c00), 1.0f);
  EXPECT_EQ(rt::f16_to_f32(0xc000), -2.0f);
  EXPECT_EQ(rt::f16_to_f32(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  // Exponent 30 less the bias of 15, with a full mantissa: (2 - 2^-10) * 2^15 = 65504, the largest
  // finite half.
  EXPECT_EQ(rt::f16_to_f32(0x7bff), 65504.0f);
  EXPECT_TRUE(std::isinf(rt::f16_to_f32(0x7c00)));
  EXPECT_TRUE(std::isnan(rt::f16_to_f32(0x7e00)));
  // A bf16 is the upper half of a float: 0xc040 below becomes 0xc0400000, which is -3.
  EXPECT_EQ(rt::bf16_to_f32(0x3f80), 1.0f);
  EXPECT_EQ(rt::bf16_to_f32(0xc040), -3.0f);
}
