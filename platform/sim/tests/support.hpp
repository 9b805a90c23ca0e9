#pragma once

// Host matrices, their device byte images and float64 references for the
// kernel-model and interpreter tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_sim/layouts.hpp"
#include "vrk_sim/schedule_interpreter.hpp"

namespace vrk_sim::testing {

struct Matrix {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<double> values;

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c) : rows(r), columns(c), values(r * c, 0.0) {}
  double& at(std::size_t r, std::size_t c) { return values[r * columns + c]; }
  double at(std::size_t r, std::size_t c) const { return values[r * columns + c]; }
};

inline double f16_round(double value) { return f16_to_f32(f32_to_f16(static_cast<float>(value))); }

// Uniform values in [-scale, scale], each exactly representable in FP16.
inline Matrix random_matrix(std::size_t rows, std::size_t columns, std::uint64_t seed, double scale = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(-scale, scale);
  Matrix m(rows, columns);
  for (double& v : m.values) v = f16_round(uniform(rng));
  return m;
}

inline Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix out(a.rows, b.columns);
  for (std::size_t r = 0; r < a.rows; ++r) {
    for (std::size_t k = 0; k < a.columns; ++k) {
      const double x = a.at(r, k);
      for (std::size_t c = 0; c < b.columns; ++c) out.at(r, c) += x * b.at(k, c);
    }
  }
  return out;
}

// A rectangle of a matrix: what one block or shard holds.
struct Region {
  std::size_t row_start = 0;
  std::size_t rows = 0;
  std::size_t column_start = 0;
  std::size_t columns = 0;
};

inline Region region_of(const vrk_compiler::BlockPlacement& b) {
  return Region{b.row_start, b.rows, b.column_start, b.columns};
}
inline Region region_of(const vrk_compiler::rowwise::RowShardPlacement& s) {
  return Region{s.row_start, s.rows, 0, s.columns};
}

inline void put_u16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t bits) {
  bytes[offset] = static_cast<std::uint8_t>(bits & 0xFF);
  bytes[offset + 1] = static_cast<std::uint8_t>(bits >> 8);
}
inline std::uint16_t get_u16(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

enum class Layout { A16, C16, B16x16 };

// The FP16 image of a region in `layout`.
inline std::vector<std::uint8_t> f16_image(const Matrix& m, Region g, Layout layout) {
  std::vector<std::uint8_t> bytes(2 * g.rows * g.columns);
  for (std::uint32_t r = 0; r < g.rows; ++r) {
    for (std::uint32_t c = 0; c < g.columns; ++c) {
      const auto rows = static_cast<std::uint32_t>(g.rows);
      const std::uint32_t offset = layout == Layout::A16   ? a16_offset(rows, r, c)
                                   : layout == Layout::C16 ? c16_offset(rows, r, c)
                                                           : 2 * b_chunk_index(16, rows, r, c);
      put_u16(bytes, offset, f32_to_f16(static_cast<float>(m.at(g.row_start + r, g.column_start + c))));
    }
  }
  return bytes;
}

// The region read back from an FP16 image in `layout`.
inline void read_f16_image(const std::vector<std::uint8_t>& bytes, Region g, Layout layout, Matrix& out) {
  for (std::uint32_t r = 0; r < g.rows; ++r) {
    for (std::uint32_t c = 0; c < g.columns; ++c) {
      const auto rows = static_cast<std::uint32_t>(g.rows);
      const std::uint32_t offset = layout == Layout::A16 ? a16_offset(rows, r, c) : c16_offset(rows, r, c);
      out.at(g.row_start + r, g.column_start + c) = f16_to_f32(get_u16(bytes, offset));
    }
  }
}

// The block scale of 8-bit values: the smallest s with max |v| / 2^s <= 240.
inline int f143_scale_of(const Matrix& m, Region g) {
  double largest = 0;
  for (std::size_t r = 0; r < g.rows; ++r) {
    for (std::size_t c = 0; c < g.columns; ++c) largest = std::max(largest, std::fabs(m.at(g.row_start + r, g.column_start + c)));
  }
  if (largest == 0) return 0;
  return std::clamp(static_cast<int>(std::ceil(std::log2(largest / 240.0))), -32, 31);
}

// Replaces the region's values by what their f143 bytes with `scale` stand for.
inline void quantize_f143(Matrix& m, Region g, int scale) {
  for (std::size_t r = 0; r < g.rows; ++r) {
    for (std::size_t c = 0; c < g.columns; ++c) {
      double& v = m.at(g.row_start + r, g.column_start + c);
      v = std::ldexp(f143_to_f32(f143_from_f32(static_cast<float>(v), scale)), scale);
    }
  }
}

// The f143 image of a region: weights in chunks of `chunk_rows` (16 for the
// expanded GEMM, 32 for the native one) or, with chunk_rows 0, activations in
// A32 order.
inline std::vector<std::uint8_t> f143_image(const Matrix& m, Region g, int scale, std::uint32_t chunk_rows) {
  std::vector<std::uint8_t> bytes(g.rows * g.columns);
  for (std::uint32_t r = 0; r < g.rows; ++r) {
    for (std::uint32_t c = 0; c < g.columns; ++c) {
      const auto rows = static_cast<std::uint32_t>(g.rows);
      const std::uint32_t offset = chunk_rows == 0 ? a32_offset(rows, r, c) : b_chunk_index(chunk_rows, rows, r, c);
      bytes[offset] = f143_from_f32(static_cast<float>(m.at(g.row_start + r, g.column_start + c)), scale);
    }
  }
  return bytes;
}

// LayerNorm parameters (2 x K: the scale row, then the bias row) as stored:
// the bias row right behind the scale row, each in column order.
inline std::vector<std::uint8_t> affine_image(const Matrix& affine) {
  std::vector<std::uint8_t> bytes(2 * affine.values.size());
  for (std::size_t i = 0; i < affine.values.size(); ++i) {
    put_u16(bytes, 2 * i, f32_to_f16(static_cast<float>(affine.values[i])));
  }
  return bytes;
}

inline void write_bytes(ScheduleInterpreter& sim, std::uint16_t tile, std::uint32_t address,
                        const std::vector<std::uint8_t>& bytes) {
  auto done = sim.write(tile, address, bytes);
  ASSERT_TRUE(done) << done.error().message();
}

inline std::vector<std::uint8_t> read_bytes(const ScheduleInterpreter& sim, std::uint16_t tile, std::uint32_t address,
                                            std::size_t size) {
  auto bytes = sim.read(tile, address, static_cast<std::uint32_t>(size));
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : std::vector<std::uint8_t>(size);
}

// Writes the region of every placement in `layout` at its tile and address.
template <class Placements>
void write_f16(ScheduleInterpreter& sim, const Placements& placements, const Matrix& m, Layout layout) {
  for (const auto& p : placements) write_bytes(sim, p.tile, p.address, f16_image(m, region_of(p), layout));
}

// The matrix assembled from every placement's region, read in `layout`.
template <class Placements>
Matrix read_f16(const ScheduleInterpreter& sim, const Placements& placements, std::size_t rows, std::size_t columns,
                Layout layout) {
  Matrix out(rows, columns);
  for (const auto& p : placements) {
    const Region g = region_of(p);
    read_f16_image(read_bytes(sim, p.tile, p.address, 2 * g.rows * g.columns), g, layout, out);
  }
  return out;
}

// |got - want| <= absolute + relative |want| everywhere; reports the worst.
inline void expect_close(const Matrix& got, const Matrix& want, double absolute, double relative) {
  ASSERT_EQ(got.rows, want.rows);
  ASSERT_EQ(got.columns, want.columns);
  std::size_t failures = 0;
  double worst = 0;
  std::size_t worst_at = 0;
  for (std::size_t i = 0; i < want.values.size(); ++i) {
    const double error = std::fabs(got.values[i] - want.values[i]);
    const double excess = error - (absolute + relative * std::fabs(want.values[i]));
    if (excess > 0) ++failures;
    if (!(error <= worst) || std::isnan(error)) {
      worst = error;
      worst_at = i;
    }
  }
  EXPECT_EQ(failures, 0u) << "worst error " << worst << " at (" << worst_at / want.columns << ", "
                          << worst_at % want.columns << "): got " << got.values[worst_at] << ", want "
                          << want.values[worst_at];
}

inline void expect_no_bad_reads(const ScheduleInterpreter& sim) {
  EXPECT_TRUE(sim.bad_reads().empty()) << sim.bad_reads().size() << " bad reads, the first: "
                                       << sim.bad_reads().front().message();
}

}  // namespace vrk_sim::testing
