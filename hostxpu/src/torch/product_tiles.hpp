// The device's matrix products, tile by tile: out = alpha * a @ b + beta * input,
// batched, over strided operands of one element type (half, bfloat16, float or
// double). Each tile of the result is one work-group of a launch; its sums run
// in an order fixed by the operands' sizes alone, so every tile gives the same
// bits on whichever thread, and with however many threads, it runs.
#pragma once
#include <c10/core/ScalarType.h>

#include <cstddef>
#include <cstdint>

namespace hostxpu {
namespace detail {

// A strided view of `batch` matrices: element (b, row, column) at
// data + b * batch_stride + row * row_stride + column * column_stride.
struct matrix_view {
  const void* data = nullptr;
  int64_t batch_stride = 0;
  int64_t row_stride = 0;
  int64_t column_stride = 0;
};

struct matrix_product {
  c10::ScalarType type = c10::ScalarType::Float;  // of every operand and the result
  int64_t batch = 1, rows = 0, columns = 0, depth = 0;  // M x K by K x N, `batch` times
  matrix_view a;                                     // batch x rows x depth
  matrix_view b;                                     // batch x depth x columns
  matrix_view input;  // batch x rows x columns, broadcast strides 0; data null for none
  matrix_view out;    // batch x rows x columns; data is written
  double alpha = 1;
  double beta = 0;  // 0: the input is not read, as the framework's addmm ignores it
};

// How the result is cut into tiles, from its sizes alone.
struct tiling {
  int64_t rows, columns;  // of a tile
  int64_t depth;          // of one BLAS call
  int64_t panel_depth;    // of one conversion into panels: a multiple of depth, or all of it
  int64_t row_tiles, column_tiles;
  bool few_rows;  // summed by the device's own loop for a few rows, not the BLAS library
  int64_t tiles() const { return row_tiles * column_tiles; }
};
tiling tiling_of(const matrix_product& product);

// The product's work-groups: batch x tiles.
int64_t tile_count(const matrix_product& product);

// Computes tile `tile` (0 to tile_count - 1) of the result.
void compute_tile(const matrix_product& product, int64_t tile);

}  // namespace detail
}  // namespace hostxpu
