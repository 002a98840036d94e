// The device's matrix products, tile by tile: out = alpha * a @ b + beta * input,
// batched, over strided operands of one element type (half, bfloat16, float or
// double). Each tile of the result is one work-group of a launch; a deep
// product's tiles are cut along the depth into parts, one work-group each,
// whose sums a second launch adds up. The order of every sum is fixed by the
// operands' sizes and layouts alone, and each tile runs in the floating-point
// mode of the thread that submitted the product, so every tile gives the same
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
  // The submitting thread's flush-to-zero, denormals-are-zero and rounding
  // bits of MXCSR (float_mode_of_this_thread), which every tile runs under.
  unsigned float_mode = 0;
  // Whether the tiles do without OpenBLAS (address_space_limited), read once
  // when the product is submitted: a system call a tile would cost a small
  // product more than its arithmetic.
  bool own_loops_only = false;
};

// The bits of the calling thread's floating-point mode that change results
// (what torch.set_flush_denormal sets), for matrix_product::float_mode.
unsigned float_mode_of_this_thread();

// Whether the process has a limit on its address space (RLIMIT_AS). OpenBLAS
// (0.3.21) takes a buffer of 128 MiB of address space for each call in flight,
// and when it cannot map one it tries again forever; so under a limit the
// products take the device's own loops, and raise where their memory runs out.
bool address_space_limited();

// How the result is cut into tiles, and a deep product's tiles into parts of
// the depth, from its sizes and layouts alone.
struct tiling {
  int64_t rows, columns;  // of a tile
  int64_t depth;          // of one BLAS call
  int64_t panel_depth;    // of one conversion into panels: a multiple of depth, or all of it
  int64_t row_tiles, column_tiles;
  int64_t parts;       // of the depth, each its own work-group; 1: the tile is summed whole
  int64_t part_depth;  // of each part but the last
  bool few_rows;  // summed by the device's own loop for a few rows, not the BLAS library
  int64_t tiles() const { return row_tiles * column_tiles; }
};
tiling tiling_of(const matrix_product& product);

// The result's tiles: batch x tiles.
int64_t tile_count(const matrix_product& product);
// The work-groups of the first launch: tile_count x parts.
int64_t group_count(const matrix_product& product);
// Bytes of the parts' sums, which the groups write and sum_parts reads: 0
// when the product has no parts.
size_t part_sums_bytes(const matrix_product& product);

// Computes work-group `group` (0 to group_count - 1): the whole of a tile, or,
// with parts, one part of one into `part_sums`.
void compute_group(const matrix_product& product, int64_t group, void* part_sums);

// With parts: adds up the parts of tile `tile` (0 to tile_count - 1) in their
// order and writes the tile, once every group has run.
void sum_parts(const matrix_product& product, int64_t tile, const void* part_sums);

}  // namespace detail
}  // namespace hostxpu
