/*
 * Opens a safetensors file, checks its header once and then reads single tensors as float32 on
 * request. open builds the table of TensorInfo entries and remembers where the data starts; both
 * read_f32 overloads rely on those checked offsets and compare only name, shape, size and dtype.
 * The stream stays open and all reads move its position, so reads on one object must not overlap.
 * The overload that returns a vector allocates it and hands over to the one that fills a span.
 */
#include "orvel/embeddings/runtime/safetensors.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/text.hpp"
#include "orvel/embeddings/runtime/errors.hpp"

namespace fs = std::filesystem;

namespace orvel::embeddings::runtime {
namespace {

// The header length is put together byte by byte, but tensor data goes straight into float and
// uint16_t buffers, so the machine's byte order has to match the file's.
static_assert(std::endian::native == std::endian::little, "safetensors data is read in place as little-endian");

// The format's own limit on the header, which keeps a hostile length from
// making us allocate gigabytes.
constexpr std::uint64_t kMaxHeader = 100u * 1024u * 1024u;

// Bytes per element of the format's dtypes; 0 for names we do not know.
std::uint64_t dtype_size(std::string_view d) {
  if (d == "F32" || d == "I32" || d == "U32") return 4;
  if (d == "F16" || d == "BF16" || d == "I16" || d == "U16") return 2;
  if (d == "F64" || d == "I64" || d == "U64") return 8;
  if (d == "BOOL" || d == "U8" || d == "I8" || d == "F8_E5M2" || d == "F8_E4M3") return 1;
  return 0;
}

std::string shape_text(std::span<const std::int64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

}  // namespace

std::int64_t TensorInfo::element_count() const {
  // An empty shape gives 1, the count of a scalar, and a zero dimension gives 0.
  std::int64_t n = 1;
  for (auto d : shape) n *= d;  // bounded at open time
  return n;
}

// Widens a half float (1 sign, 5 exponent and 10 mantissa bits): the sign moves up 16 bits, the
// mantissa 13, and the exponent changes its bias from 15 to 127. For 0x3C00 the exponent field 15
// becomes 15 + 112 = 127, which is 1.0.
float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // A subnormal has no implicit leading one. exp starts at 113, which stands for 2^-14, and
      // drops by one per shift until bit 10 is set; that bit becomes the implicit one and is
      // masked off. For 0x0001, ten shifts give 103, which is 2^-24. The loop ends because mant is
      // not zero here.
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1f) {
    // An exponent of all ones means infinity or NaN; carrying the mantissa over keeps a NaN from
    // turning into infinity.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

// A bf16 is the upper half of a float32, so zeros fill the lower 16 bits: 0x3F80 becomes
// 0x3F800000, which is 1.0.
float bf16_to_f32(std::uint16_t h) { return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16); }

SafetensorsFile SafetensorsFile::open(const fs::path& path) {
  const std::string fname = path.filename().string();
  const auto bad = [&](const std::string& what) { return ModelFormatError(fname + ": " + what); };

  SafetensorsFile f;
  f.path_ = path;
  f.in_.open(path, std::ios::binary);
  if (!f.in_) throw orvel::base::Error("cannot open " + path.string());
  f.in_.seekg(0, std::ios::end);
  const auto end_pos = f.in_.tellg();
  // tellg reports failure as -1, which has to be caught before the cast makes it a huge size.
  if (end_pos < 0) throw orvel::base::Error("cannot read " + path.string());
  const auto file_size = static_cast<std::uint64_t>(end_pos);
  f.in_.seekg(0);

  if (file_size < 8) throw bad("file too short for a safetensors header");
  unsigned char len_bytes[8];
  f.in_.read(reinterpret_cast<char*>(len_bytes), 8);
  if (!f.in_) throw bad("cannot read the header length");
  std::uint64_t header_len = 0;
  // The lowest byte comes first in the file, so the loop starts at the last one: 10 01 followed by
  // six zero bytes gives 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | len_bytes[i];
  // The subtraction cannot wrap because file_size is at least 8, whereas 8 + header_len could for
  // a length near 2^64. This test and the next come before the header buffer is allocated.
  if (header_len > file_size - 8) {
    throw bad("header length " + std::to_string(header_len) + " runs past the end of the file (" +
              std::to_string(file_size) + " bytes)");
  }
  if (header_len > kMaxHeader) throw bad("header length " + std::to_string(header_len) + " exceeds the limit");
  std::string header(header_len, '\0');
  f.in_.read(header.data(), static_cast<std::streamsize>(header_len));
  if (!f.in_) throw bad("cannot read the header");
  f.data_start_ = 8 + header_len;
  // data_offsets count from data_start_, not from the start of the file, so they are compared with
  // this size.
  const std::uint64_t data_size = file_size - f.data_start_;

  orvel::base::Json doc;
  try {
    doc = orvel::base::loads(header);
  } catch (const std::exception& e) {
    throw bad(std::string("header is not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw bad("header is not a JSON object");

  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& name = it.key();
    // The format reserves this key for free-form text about the file; it describes no tensor.
    if (name == "__metadata__") continue;
    const auto& v = it.value();
    const auto tbad = [&](const std::string& what) { return bad("tensor " + orvel::base::py_repr(name) + ": " + what); };
    if (!v.is_object()) throw tbad("entry is not an object");
    TensorInfo info;
    const auto dt = v.find("dtype");
    if (dt == v.end() || !dt->is_string()) throw tbad("missing dtype");
    info.dtype = dt->get<std::string>();
    const auto sh = v.find("shape");
    if (sh == v.end() || !sh->is_array()) throw tbad("missing shape");
    if (sh->size() > 8) throw tbad("too many dimensions");
    // Element count, refusing anything that could overflow.
    std::uint64_t count = 1;
    for (const auto& d : *sh) {
      if (!d.is_number_integer() || d.get<std::int64_t>() < 0) throw tbad("shape holds a negative or non-integer size");
      const auto dim = d.get<std::uint64_t>();
      // Keeps count within max / 16, so neither count * es below, with es at most 8, nor the
      // signed product in element_count can overflow. A zero dimension skips the test, which would
      // divide by it, and makes count 0.
      if (dim != 0 && count > std::numeric_limits<std::uint64_t>::max() / 16 / dim) throw tbad("shape too large");
      count *= dim;
      info.shape.push_back(static_cast<std::int64_t>(dim));
    }
    const auto off = v.find("data_offsets");
    if (off == v.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_integer() ||
        !(*off)[1].is_number_integer() || (*off)[0].get<std::int64_t>() < 0 || (*off)[1].get<std::int64_t>() < 0) {
      throw tbad("data_offsets must be two non-negative integers");
    }
    info.begin = (*off)[0].get<std::uint64_t>();
    info.end = (*off)[1].get<std::uint64_t>();
    if (info.begin > info.end) throw tbad("data_offsets are reversed");
    // With the test above this gives begin <= end <= data_size, which read_f32 relies on when it
    // seeks.
    if (info.end > data_size) {
      throw tbad("data_offsets [" + std::to_string(info.begin) + ", " + std::to_string(info.end) +
                 "] run past the data (" + std::to_string(data_size) + " bytes)");
    }
    // Unknown dtypes are tolerated for tensors we never read; reading one fails.
    if (const auto es = dtype_size(info.dtype); es != 0 && count * es != info.end - info.begin) {
      throw tbad("holds " + std::to_string(info.end - info.begin) + " bytes, but " + info.dtype + " " +
                 shape_text(info.shape) + " needs " + std::to_string(count * es));
    }
    f.tensors_.emplace(name, std::move(info));
  }
  return f;
}

bool SafetensorsFile::contains(std::string_view name) const { return tensors_.find(name) != tensors_.end(); }

const TensorInfo* SafetensorsFile::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::vector<std::string> SafetensorsFile::names() const {
  std::vector<std::string> out;
  out.reserve(tensors_.size());
  for (const auto& [k, v] : tensors_) out.push_back(k);
  // The hash map has no useful order, so sorting gives callers a stable list.
  std::sort(out.begin(), out.end());
  return out;
}

void SafetensorsFile::read_f32(std::string_view name, std::span<const std::int64_t> shape, std::span<float> out) {
  const std::string fname = path_.filename().string();
  const auto bad = [&](const std::string& what) {
    return ModelFormatError(fname + ": tensor " + orvel::base::py_repr(name) + ": " + what);
  };
  const TensorInfo* info = find(name);
  if (!info) throw ModelFormatError(fname + ": missing tensor " + orvel::base::py_repr(name));
  // This form of equal compares the lengths too, so [6] does not match [2, 3] although both hold
  // six values.
  if (!std::equal(info->shape.begin(), info->shape.end(), shape.begin(), shape.end())) {
    throw bad("shape " + shape_text(info->shape) + " does not match the configuration's " + shape_text(shape));
  }
  const auto count = static_cast<std::uint64_t>(info->element_count());
  if (out.size() != count) throw bad("destination holds " + std::to_string(out.size()) + " values");
  const std::uint64_t es = dtype_size(info->dtype);
  const bool f32 = info->dtype == "F32";
  if (!(f32 || info->dtype == "F16" || info->dtype == "BF16")) {
    throw bad("unsupported dtype " + info->dtype + " (F32, F16 or BF16 expected)");
  }
  // An earlier short read leaves the stream in a failed state in which seeking and reading do
  // nothing, so the state is reset first.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(data_start_ + info->begin));
  if (f32) {
    // open has proved that count * es equals end - begin, so this reads exactly the tensor's
    // bytes.
    in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * es));
    if (!in_) throw bad("short read");
    return;
  }
  // Half precision: convert through a bounded staging buffer.
  std::vector<std::uint16_t> stage(std::min<std::uint64_t>(count, 1u << 16));
  std::uint64_t done = 0;
  const bool bf16 = info->dtype == "BF16";
  while (done < count) {
    // The buffer holds at most 65536 values: a tensor of 150000 takes rounds of 65536, 65536 and
    // 18928. With a count of 0 the loop does not run.
    const std::uint64_t n = std::min<std::uint64_t>(stage.size(), count - done);
    in_.read(reinterpret_cast<char*>(stage.data()), static_cast<std::streamsize>(n * 2));
    if (!in_) throw bad("short read");
    for (std::uint64_t i = 0; i < n; ++i) out[done + i] = bf16 ? bf16_to_f32(stage[i]) : f16_to_f32(stage[i]);
    done += n;
  }
}

std::vector<float> SafetensorsFile::read_f32(std::string_view name, std::span<const std::int64_t> shape) {
  // Size the buffer from the file's own (validated) shape, and only once it
  // matches: a wrong configuration must not make us allocate its sizes.
  const TensorInfo* info = find(name);
  if (!info) throw ModelFormatError(path_.filename().string() + ": missing tensor " + orvel::base::py_repr(name));
  if (!std::equal(info->shape.begin(), info->shape.end(), shape.begin(), shape.end())) {
    throw ModelFormatError(path_.filename().string() + ": tensor " + orvel::base::py_repr(name) + ": shape " +
                           shape_text(info->shape) + " does not match the configuration's " + shape_text(shape));
  }
  std::vector<float> out(static_cast<std::size_t>(info->element_count()));
  read_f32(name, shape, out);
  return out;
}

}  // namespace orvel::embeddings::runtime
