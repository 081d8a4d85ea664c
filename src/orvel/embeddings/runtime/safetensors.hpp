#pragma once
// Reader of the safetensors format: an 8-byte little-endian header length, a
// JSON header mapping tensor names to {dtype, shape, data_offsets}, then the
// data. Every offset, length and shape is checked against the file when it is
// opened, and against the caller's expected shape when a tensor is read, so a
// malformed or truncated file gives ModelFormatError and never a bad read.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvel::embeddings::runtime {

struct TensorInfo {
  std::string dtype;                // "F32", "F16", "BF16", "I64", ...
  std::vector<std::int64_t> shape;  // empty for a scalar
  std::uint64_t begin = 0;          // byte offsets into the data section
  std::uint64_t end = 0;
  std::int64_t element_count() const;
};

class SafetensorsFile {
 public:
  // Opens and validates the header. Throws ModelFormatError on a malformed
  // file and orvel::base::Error when it cannot be opened.
  static SafetensorsFile open(const std::filesystem::path& path);

  SafetensorsFile(SafetensorsFile&&) noexcept = default;
  SafetensorsFile& operator=(SafetensorsFile&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  bool contains(std::string_view name) const;
  // nullptr when absent.
  const TensorInfo* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Reads tensor `name` (F32, F16 or BF16) as float32 into `out`, whose size
  // must equal the element count. The tensor's shape must equal `shape`.
  // Throws ModelFormatError when the tensor is missing, has another shape or
  // an unsupported dtype.
  void read_f32(std::string_view name, std::span<const std::int64_t> shape, std::span<float> out);
  std::vector<float> read_f32(std::string_view name, std::span<const std::int64_t> shape);

 private:
  SafetensorsFile() = default;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::filesystem::path path_;
  std::ifstream in_;
  std::uint64_t data_start_ = 0;
  std::unordered_map<std::string, TensorInfo, Hash, std::equal_to<>> tensors_;
};

// Half-precision conversions used by the reader (exposed for tests).
float f16_to_f32(std::uint16_t h);
float bf16_to_f32(std::uint16_t h);

}  // namespace orvel::embeddings::runtime
