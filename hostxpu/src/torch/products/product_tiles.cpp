// One tile of a matrix product. Its rows of `a` and columns of `b` are taken
// a panel of the depth at a time into single precision (double for double),
// converted from half or bfloat16 there, in the worker's cache, and the BLAS
// library's single-threaded sgemm (dgemm) adds each panel's product to the
// tile's sums. A tile of a few rows over operands laid out along the depth is
// summed by a loop of our own instead (lane_sums), and so is every tile in a
// process with a limit on its address space (see address_space_limited).
// Then the sums are scaled, the input added, and each result rounded once to
// the element type.
// A deep product's parts of the depth are summed the same way, each into its
// own block of the part sums, which sum_parts then adds up in order.
//
// Measured here (AMD EPYC, OpenBLAS 0.3.21 with its Haswell kernels, one
// thread, operands in cache): sgemm of 64 x 64 x 64 runs at about 100 GFLOP/s,
// 128 x 64 x 32 at 108, 512^3 at 116, so tiles of 64 x 64 lose little to
// larger ones. With 8 rows (a prompt of 8 tokens) it reaches 52 GFLOP/s: 8
// rows by 4096 x 4096 half weights from memory took 0.99 ms through panels,
// 0.31 to 0.46 ms through lane_sums, against a read limit of 0.16 to 0.39
// ms for those weights (it moves from run to run on this shared machine).
#include "product_tiles.hpp"

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <c10/util/Exception.h>
#include <immintrin.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "hostxpu/half_conversion.hpp"

extern "C" {
// The Fortran BLAS interface of the framework's BLAS library (OpenBLAS).
void sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const float* alpha,
            const float* a, const int* lda, const float* b, const int* ldb, const float* beta, float* c,
            const int* ldc);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc);
}

namespace hostxpu {
namespace detail {
namespace {

// OpenBLAS computes a product of at most this many multiply-adds on the
// calling thread without asking OpenMP for threads (65536 times its
// GEMM_MULTITHREAD_THRESHOLD of 4; checked here: one more multiply-add and a
// call from an executor thread starts an OpenMP team of its own). Every call
// stays within it.
constexpr int64_t single_threaded_blas = 4 * 65536;
constexpr int64_t tile_side = 64;
// A panel holds this much of the depth (or all of it): its lines are long
// enough for the memory system to stream, and two panels stay in a core's L2.
constexpr int64_t most_depth_step = 512;
// The BLAS kernel computes 8 or more rows and columns at a time: a narrower
// side costs as much.
constexpr int64_t kernel_width = 8;
// Products of at most this many rows, both operands running along the depth,
// take lane_sums instead: OpenBLAS reaches half its speed there (52
// GFLOP/s at 8 rows, against 106 at 64, on one thread), and its panels cost a
// second pass over the weights.
constexpr int64_t few_rows = 8;
constexpr int64_t few_rows_columns_per_tile = 32;
// The few rows are converted this much of the depth at a time (a multiple of
// 8): 8 rows of it (16 KiB) stay in a core's L1 cache while every column of
// the tile is summed over it, and the columns' next block is prefetched
// meanwhile. With the whole depth at once (from L2) 8 rows by 4096 x 4096
// took 0.53 ms, with blocks of 512 0.46 ms.
constexpr int64_t few_rows_depth_block = 512;
// A product of fewer tiles than this, deep enough, is cut along the depth into
// parts until it has about this many work-groups: enough for every thread of
// the machine, whatever their number, and an even end. A part holds at least
// least_part_depth of the depth and a whole number of panel steps.
constexpr int64_t groups_wanted = 128;
constexpr int64_t least_part_depth = 4096;

// The MXCSR bits that change results: flush to zero, denormals are zero, the
// rounding direction.
constexpr unsigned float_mode_bits = 0x8000 | 0x0040 | 0x6000;

// Runs its scope in a product's floating-point mode, then gives the thread its
// own back (leaving the exception flags as they are).
class float_mode_scope {
 public:
  explicit float_mode_scope(unsigned mode) : own_(_mm_getcsr() & float_mode_bits) {
    if (mode != own_) set(mode);
  }
  ~float_mode_scope() {
    if ((_mm_getcsr() & float_mode_bits) != own_) set(own_);
  }
  float_mode_scope(const float_mode_scope&) = delete;
  float_mode_scope& operator=(const float_mode_scope&) = delete;

 private:
  static void set(unsigned mode) { _mm_setcsr((_mm_getcsr() & ~float_mode_bits) | mode); }
  unsigned own_;
};

void gemm(const char* ta, const char* tb, int m, int n, int k, const float* a, int lda, const float* b, int ldb,
          bool accumulate, float* c, int ldc) {
  const float one = 1, beta = accumulate ? 1.0f : 0.0f;
  sgemm_(ta, tb, &m, &n, &k, &one, a, &lda, b, &ldb, &beta, c, &ldc);
}
void gemm(const char* ta, const char* tb, int m, int n, int k, const double* a, int lda, const double* b, int ldb,
          bool accumulate, double* c, int ldc) {
  const double one = 1, beta = accumulate ? 1.0 : 0.0;
  dgemm_(ta, tb, &m, &n, &k, &one, a, &lda, b, &ldb, &beta, c, &ldc);
}

// Eight consecutive elements as floats.
inline __m256 load8(const float* from) { return _mm256_loadu_ps(from); }
inline __m256 load8(const c10::Half* from) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}
inline __m256 load8(const c10::BFloat16* from) {
  const __m256i bits = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(bits, 16));
}

// One contiguous run of `count` elements into the panel's type.
void widen(const c10::Half* from, float* to, int64_t count) { widen_half(from, to, size_t(count)); }
void widen(const c10::BFloat16* from, float* to, int64_t count) {
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(to + i, load8(from + i));
  for (; i < count; ++i) to[i] = static_cast<float>(from[i]);
}
template <typename T>
void widen(const T* from, T* to, int64_t count) {
  std::memcpy(to, from, size_t(count) * sizeof(T));
}

// One result row from the panel's type.
void narrow(const float* from, c10::Half* to, int64_t count) { round_to_half(from, to, size_t(count)); }
void narrow(const float* from, c10::BFloat16* to, int64_t count) {
  for (int64_t i = 0; i < count; ++i) to[i] = c10::BFloat16(from[i]);  // to nearest, ties to even
}
template <typename T>
void narrow(const T* from, T* to, int64_t count) {
  std::memcpy(to, from, size_t(count) * sizeof(T));
}

// The panel type of each element type.
template <typename T>
struct panel_of {
  using type = float;
};
template <>
struct panel_of<double> {
  using type = double;
};

// Copies lines x length elements of a strided view into a dense panel, line
// after line: element (line, i) from source[line * line_stride + i * stride].
template <typename T, typename P>
void fill_panel(const T* source, int64_t line_stride, int64_t stride, int64_t lines, int64_t length, P* panel) {
  for (int64_t line = 0; line < lines; ++line) {
    const T* from = source + line * line_stride;
    P* to = panel + line * length;
    if (stride == 1) {
      widen(from, to, length);
    } else {
      for (int64_t i = 0; i < length; ++i) to[i] = static_cast<P>(from[i * stride]);
    }
  }
}

// A worker's buffers, reused by every tile it runs, one for each use.
enum class scratch_use {
  sums,           // the tile's sums (panel type)
  a_panel,        // a's rows of a panel step (panel type)
  b_panel,        // b's columns of a panel step (panel type)
  lane_rows,      // the own loop's rows of a, widened to float
  lane_columns,   // the own loop's columns of b, widened to float where they cross the depth
  lanes,          // the own loop's eight lanes of each sum
  rounded_row,    // a result row in the element type, for a strided output
  uses
};

// A thread's buffers of one element type. They hang on a pthread key, freed
// when the thread ends, and not on a thread_local with a destructor: glibc
// aborts the process when it cannot register such a destructor, at a thread's
// first product, where a short address space may have run out; a key's slot
// fails with an error instead, and the launch raises it.
template <typename E>
struct scratch_buffers {
  std::unique_ptr<E[]> data[size_t(scratch_use::uses)];
  size_t size[size_t(scratch_use::uses)] = {};
  static void release(void* buffers) { delete static_cast<scratch_buffers*>(buffers); }
};

template <typename E>
E* scratch(scratch_use use, size_t elements) {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    if (pthread_key_create(&made, &scratch_buffers<E>::release) != 0) throw std::bad_alloc();
    return made;
  }();
  auto* own = static_cast<scratch_buffers<E>*>(pthread_getspecific(key));
  if (own == nullptr) {
    auto made = std::make_unique<scratch_buffers<E>>();
    if (pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
    own = made.release();
  }
  const size_t which = size_t(use);
  if (own->size[which] < elements) {
    own->data[which].reset(new E[elements]);
    own->size[which] = elements;
  }
  return own->data[which].get();
}

// One operand's part of a panel step, as the BLAS calls take it: a panel that
// fill_panel made, or, for float and double laid out as BLAS reads them, the
// operand itself. Element k of the depth starts at data + k * depth_step.
template <typename P>
struct step_operand {
  const P* data;
  int ld;
  int64_t depth_step;
  const char* transpose;
};

// An operand of `lines` lines (rows of a, columns of b) whose elements along
// the depth are `depth_stride` apart and whose lines are `line_stride` apart.
// `along_depth` is the BLAS transpose flag when a line is one of the panel's
// columns of depth elements, `across` when the panel runs line by line across.
template <typename T, typename P>
step_operand<P> take_step(const T* origin, int64_t line_stride, int64_t depth_stride, int64_t lines,
                          int64_t depth, const char* along_depth, const char* across, P* panel) {
  constexpr bool same_type = std::is_same<T, P>::value;
  if (depth_stride == 1 || line_stride != 1) {
    if (same_type && depth_stride == 1 && line_stride >= std::max<int64_t>(depth, 1) && line_stride <= INT_MAX)
      return {reinterpret_cast<const P*>(origin), int(line_stride), 1, along_depth};
    fill_panel(origin, line_stride, depth_stride, lines, depth, panel);
    return {panel, int(depth), 1, along_depth};
  }
  if (same_type && depth_stride >= std::max<int64_t>(lines, 1) && depth_stride <= INT_MAX)
    return {reinterpret_cast<const P*>(origin), int(depth_stride), depth_stride, across};
  fill_panel(origin, depth_stride, line_stride, depth, lines, panel);
  return {panel, int(lines), lines, across};
}

// Asks for the next depth step's lines of an operand while this one is
// computed: a tile's lines are rows of the operand far apart in memory, more
// than the hardware's prefetchers follow at once.
template <typename T>
void prefetch_lines(const T* origin, int64_t line_stride, int64_t depth_stride, int64_t lines, int64_t depth) {
  if (depth_stride != 1) return;
  const int64_t bytes = depth * int64_t(sizeof(T));
  for (int64_t line = 0; line < lines; ++line) {
    const char* from = reinterpret_cast<const char*>(origin + line * line_stride);
    for (int64_t offset = 0; offset < bytes; offset += 64) _mm_prefetch(from + offset, _MM_HINT_T1);
  }
}

// The sums of a tile over the depth from `begin` to `end` through the BLAS
// library, a panel step at a time. sum(row, column) is at column + row *
// columns: the row-major tile, which BLAS, column-major, sees as its
// transpose (C^T = B^T A^T).
template <typename T, typename P>
void blas_sums(const matrix_product& p, const tiling& t, const T* a, const T* b, int64_t rows, int64_t columns,
               int64_t begin, int64_t end, P* sums) {
  P* a_panel = scratch<P>(scratch_use::a_panel, size_t(rows * t.panel_depth));
  P* b_panel = scratch<P>(scratch_use::b_panel, size_t(columns * t.panel_depth));
  for (int64_t k0 = begin; k0 < end; k0 += t.panel_depth) {
    const int64_t depth = std::min(t.panel_depth, end - k0);
    // BLAS's A is b's part (columns x depth), its B is a's (depth x rows).
    const step_operand<P> bs = take_step(b + k0 * p.b.row_stride, p.b.column_stride, p.b.row_stride, columns,
                                         depth, "T", "N", b_panel);
    const step_operand<P> as = take_step(a + k0 * p.a.column_stride, p.a.row_stride, p.a.column_stride, rows,
                                         depth, "N", "T", a_panel);
    if (k0 + depth < end) {
      const int64_t next = std::min(t.panel_depth, end - k0 - depth);
      prefetch_lines(b + (k0 + depth) * p.b.row_stride, p.b.column_stride, p.b.row_stride, columns, next);
      prefetch_lines(a + (k0 + depth) * p.a.column_stride, p.a.row_stride, p.a.column_stride, rows, next);
    }
    for (int64_t k = 0; k < depth; k += t.depth)
      gemm(bs.transpose, as.transpose, int(columns), int(rows), int(std::min(t.depth, depth - k)),
           bs.data + k * bs.depth_step, bs.ld, as.data + k * as.depth_step, as.ld, k0 + k > begin, sums,
           int(columns));
  }
}

// The lanes' sum in a fixed order: (0+4, 1+5, 2+6, 3+7), then pairs of those.
inline float lane_sum(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// R rows of `x` (floats, `depth` apart) by C columns of b (lines of `depth`
// elements, `line_stride` apart), one block of the depth: each sum in eight
// lanes, lane l taking the elements k = l mod 8 in order, carried in `state`
// from block to block. After the last block the lanes are added as lane_sum
// adds them, then the tail past the last multiple of 8, in order. So the
// blocks' length changes no bit.
template <int R, int C, typename T>
void lane_block(const float* x, const T* b, int64_t line_stride, int64_t depth, bool first, bool last,
                float* state, float* sums, int64_t sum_stride) {
  __m256 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(state + (r * C + c) * 8);
  const int64_t vector_depth = depth / 8 * 8;
  for (int64_t k = 0; k < vector_depth; k += 8) {
    __m256 w[C];
    for (int c = 0; c < C; ++c) w[c] = load8(b + c * line_stride + k);
    for (int r = 0; r < R; ++r) {
      __m256 xv = _mm256_loadu_ps(x + r * depth + k);
      asm("" : "+x"(xv));  // one load for the C columns, not one each
      for (int c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_ps(xv, w[c], acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      if (!last) {
        _mm256_storeu_ps(state + (r * C + c) * 8, acc[r][c]);
        continue;
      }
      float sum = lane_sum(acc[r][c]);
      for (int64_t k = vector_depth; k < depth; ++k)
        sum = std::fma(x[r * depth + k], static_cast<float>(b[c * line_stride + k]), sum);
      sums[r * sum_stride + c] = sum;
    }
}

// Calls f(std::integral_constant<int, W>(), i) for blocks [i, i + W) that
// cover 0 to `count`: W = Most while that fits, then one narrower block.
template <int Most, typename F>
void in_blocks(int64_t count, F f) {
  int64_t i = 0;
  for (; i + Most <= count; i += Most) f(std::integral_constant<int, Most>(), i);
  if constexpr (Most > 1) {
    if (i < count) in_blocks<Most - 1>(count - i, [&](auto width, int64_t j) { f(width, i + j); });
  }
}

// The sums of a tile by the device's own loop, over the depth from `begin` to
// `end`, a block of the depth at a time: a's rows widened to float (they stay
// in the cache), by b's columns, which are read straight from memory and
// converted in registers where they run along the depth (a layer's weights
// [N, K]: they stream through once), else widened to float lines first.
template <typename T>
void lane_sums(const matrix_product& p, const T* a, const T* b, int64_t rows, int64_t columns, int64_t begin,
               int64_t end, float* sums) {
  const int64_t block = std::min(end - begin, few_rows_depth_block);
  const bool b_along_depth = p.b.row_stride == 1;
  float* x = scratch<float>(scratch_use::lane_rows, size_t(rows * block));
  float* lines = b_along_depth ? nullptr : scratch<float>(scratch_use::lane_columns, size_t(columns * block));
  float* lanes = scratch<float>(scratch_use::lanes, size_t(rows * columns * 8));
  for (int64_t k0 = begin; k0 < end; k0 += block) {
    const int64_t depth = std::min(block, end - k0);
    const bool first = k0 == begin, last = k0 + depth == end;
    fill_panel(a + k0 * p.a.column_stride, p.a.row_stride, p.a.column_stride, rows, depth, x);
    if (!b_along_depth) {
      fill_panel(b + k0 * p.b.row_stride, p.b.column_stride, p.b.row_stride, columns, depth, lines);
    } else if (!last) {  // the columns' next block, while this one is summed
      prefetch_lines(b + k0 + depth, p.b.column_stride, 1, columns, std::min(block, end - k0 - depth));
    }
    // Blocks of 4 rows by 3 columns: 12 sums, 3 columns and a row fill the 16
    // vector registers. On one thread, in cache, 8 rows by 4096 x 4096 took
    // 2.0 ms so against 2.5 ms with blocks of 4 by 2.
    const auto sum_blocks = [&](const auto* from, int64_t line_stride) {
      in_blocks<3>(columns, [&](auto width, int64_t c) {
        constexpr int C = decltype(width)::value;
        const auto* line = from + c * line_stride;
        in_blocks<4>(rows, [&](auto height, int64_t r) {
          lane_block<decltype(height)::value, C>(x + r * depth, line, line_stride, depth, first, last,
                                                     lanes + (c * rows + r * C) * 8, sums + r * columns + c,
                                                     columns);
        });
      });
    };
    if (b_along_depth)
      sum_blocks(b + k0, p.b.column_stride);
    else
      sum_blocks(static_cast<const float*>(lines), depth);
  }
}

// Double sums by a plain loop, each in the order of the depth: for a process
// with a limit on its address space, where the BLAS library is not called.
template <typename T>
void plain_sums(const matrix_product& p, const T* a, const T* b, int64_t rows, int64_t columns, int64_t begin,
                int64_t end, double* sums) {
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < columns; ++c) {
      double sum = 0;
      for (int64_t k = begin; k < end; ++k)
        sum = std::fma(double(a[r * p.a.row_stride + k * p.a.column_stride]),
                       double(b[k * p.b.row_stride + c * p.b.column_stride]), sum);
      sums[r * columns + c] = sum;
    }
}

}  // namespace

bool address_space_limited() {
  rlimit r;
  return getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY;
}

namespace {

// Scales a tile's sums, adds the input, rounds each result once.
template <typename T, typename P>
void write_tile(const matrix_product& p, int64_t batch, int64_t row0, int64_t column0, int64_t rows,
                int64_t columns, P* sums) {
  const P alpha = P(p.alpha), beta = P(p.beta);
  const T* input = p.beta != 0 && p.input.data != nullptr
                       ? static_cast<const T*>(p.input.data) + batch * p.input.batch_stride +
                             row0 * p.input.row_stride + column0 * p.input.column_stride
                       : nullptr;
  T* out = static_cast<T*>(const_cast<void*>(p.out.data)) + batch * p.out.batch_stride + row0 * p.out.row_stride +
           column0 * p.out.column_stride;
  T* rounded = p.out.column_stride == 1 ? nullptr : scratch<T>(scratch_use::rounded_row, size_t(columns));
  for (int64_t r = 0; r < rows; ++r) {
    P* sum = sums + r * columns;
    if (alpha != P(1))
      for (int64_t c = 0; c < columns; ++c) sum[c] *= alpha;
    if (input != nullptr) {
      const T* in = input + r * p.input.row_stride;
      for (int64_t c = 0; c < columns; ++c) sum[c] += beta * static_cast<P>(in[c * p.input.column_stride]);
    }
    T* to = out + r * p.out.row_stride;
    if (rounded == nullptr) {
      narrow(sum, to, columns);
    } else {
      narrow(sum, rounded, columns);
      for (int64_t c = 0; c < columns; ++c) to[c * p.out.column_stride] = rounded[c];
    }
  }
}

// Where tile `tile` (of batch x tiles) lies in the result.
struct tile_place {
  int64_t batch, row0, column0, rows, columns;
};
tile_place place_of(const matrix_product& p, const tiling& t, int64_t tile) {
  const int64_t tiles = t.tiles();
  tile_place at;
  at.batch = tile / tiles;
  at.row0 = (tile % tiles) / t.column_tiles * t.rows;
  at.column0 = (tile % tiles) % t.column_tiles * t.columns;
  at.rows = std::min(t.rows, p.rows - at.row0);
  at.columns = std::min(t.columns, p.columns - at.column0);
  return at;
}

// The parts' sums: a block of the tile's size for each part of each tile.
template <typename P>
P* part_block(const tiling& t, void* part_sums, int64_t tile, int64_t part) {
  return static_cast<P*>(part_sums) + (tile * t.parts + part) * t.rows * t.columns;
}

template <typename T>
void compute_group_of(const matrix_product& p, const tiling& t, int64_t group, void* part_sums) {
  using P = typename panel_of<T>::type;
  const int64_t tile = group / t.parts, part = group % t.parts;
  const tile_place at = place_of(p, t, tile);
  const T* a = static_cast<const T*>(p.a.data) + at.batch * p.a.batch_stride + at.row0 * p.a.row_stride;
  const T* b = static_cast<const T*>(p.b.data) + at.batch * p.b.batch_stride + at.column0 * p.b.column_stride;
  const int64_t begin = part * t.part_depth, end = std::min(p.depth, begin + t.part_depth);

  P* sums = t.parts > 1 ? part_block<P>(t, part_sums, tile, part)
                        : scratch<P>(scratch_use::sums, size_t(at.rows * at.columns));
  if (begin >= end) {  // a sum of no terms
    std::fill(sums, sums + at.rows * at.columns, P(0));
  } else if constexpr (std::is_same<P, float>::value) {
    if (t.few_rows || p.own_loops_only)
      lane_sums(p, a, b, at.rows, at.columns, begin, end, sums);
    else
      blas_sums(p, t, a, b, at.rows, at.columns, begin, end, sums);
  } else {
    if (p.own_loops_only)
      plain_sums(p, a, b, at.rows, at.columns, begin, end, sums);
    else
      blas_sums(p, t, a, b, at.rows, at.columns, begin, end, sums);
  }
  if (t.parts == 1) write_tile<T>(p, at.batch, at.row0, at.column0, at.rows, at.columns, sums);
}

template <typename T>
void sum_parts_of(const matrix_product& p, const tiling& t, int64_t tile, const void* part_sums) {
  using P = typename panel_of<T>::type;
  const tile_place at = place_of(p, t, tile);
  const int64_t count = at.rows * at.columns;
  P* sums = scratch<P>(scratch_use::sums, size_t(count));
  void* parts = const_cast<void*>(part_sums);
  std::copy(part_block<P>(t, parts, tile, 0), part_block<P>(t, parts, tile, 0) + count, sums);
  for (int64_t part = 1; part < t.parts; ++part) {
    const P* add = part_block<P>(t, parts, tile, part);
    for (int64_t i = 0; i < count; ++i) sums[i] += add[i];
  }
  write_tile<T>(p, at.batch, at.row0, at.column0, at.rows, at.columns, sums);
}

template <template <typename> class Op, typename... Args>
void of_type(c10::ScalarType type, Args&&... args) {
  switch (type) {
    case c10::ScalarType::Half:
      return Op<c10::Half>::run(std::forward<Args>(args)...);
    case c10::ScalarType::BFloat16:
      return Op<c10::BFloat16>::run(std::forward<Args>(args)...);
    case c10::ScalarType::Float:
      return Op<float>::run(std::forward<Args>(args)...);
    case c10::ScalarType::Double:
      return Op<double>::run(std::forward<Args>(args)...);
    default:
      TORCH_INTERNAL_ASSERT(false, "matrix product of an element type without tiles: ", type);
  }
}

template <typename T>
struct group_op {
  static void run(const matrix_product& p, const tiling& t, int64_t group, void* part_sums) {
    compute_group_of<T>(p, t, group, part_sums);
  }
};
template <typename T>
struct sum_op {
  static void run(const matrix_product& p, const tiling& t, int64_t tile, const void* part_sums) {
    sum_parts_of<T>(p, t, tile, part_sums);
  }
};

}  // namespace

unsigned float_mode_of_this_thread() { return _mm_getcsr() & float_mode_bits; }

tiling tiling_of(const matrix_product& p) {
  tiling t{};
  if (p.rows <= few_rows && p.type != c10::ScalarType::Double && p.a.column_stride == 1 && p.b.row_stride == 1) {
    t.few_rows = true;
    t.rows = std::max<int64_t>(1, p.rows);
    t.columns = std::max<int64_t>(1, std::min(p.columns, few_rows_columns_per_tile));
    t.row_tiles = p.rows == 0 ? 0 : 1;
  } else {
    t.rows = std::max<int64_t>(1, std::min(p.rows, tile_side));
    t.columns = std::max<int64_t>(1, std::min(p.columns, tile_side));
    const int64_t per_depth = std::max(t.rows, kernel_width) * std::max(t.columns, kernel_width);
    int64_t depth = most_depth_step;
    while (depth > kernel_width && depth * per_depth > single_threaded_blas) depth /= 2;
    t.depth = std::max<int64_t>(1, std::min(depth, p.depth));
    t.panel_depth = std::max<int64_t>(1, std::min(most_depth_step / t.depth * t.depth, p.depth));
    t.row_tiles = (p.rows + t.rows - 1) / t.rows;
  }
  t.column_tiles = (p.columns + t.columns - 1) / t.columns;
  t.parts = 1;
  t.part_depth = p.depth;
  const int64_t groups = p.batch * t.tiles();
  if (groups > 0 && groups < groups_wanted && p.depth >= 2 * least_part_depth) {
    const int64_t parts = std::min((groups_wanted + groups - 1) / groups, p.depth / least_part_depth);
    t.part_depth = ((p.depth + parts - 1) / parts + most_depth_step - 1) / most_depth_step * most_depth_step;
    t.parts = (p.depth + t.part_depth - 1) / t.part_depth;
  }
  return t;
}

int64_t tile_count(const matrix_product& p) { return p.batch * tiling_of(p).tiles(); }

int64_t group_count(const matrix_product& p) {
  const tiling t = tiling_of(p);
  return p.batch * t.tiles() * t.parts;
}

size_t part_sums_bytes(const matrix_product& p) {
  const tiling t = tiling_of(p);
  if (t.parts == 1) return 0;
  const size_t element = p.type == c10::ScalarType::Double ? sizeof(double) : sizeof(float);
  return size_t(p.batch * t.tiles() * t.parts * t.rows * t.columns) * element;
}

void compute_group(const matrix_product& p, int64_t group, void* part_sums) {
  const float_mode_scope mode(p.float_mode);
  of_type<group_op>(p.type, p, tiling_of(p), group, part_sums);
}

void sum_parts(const matrix_product& p, int64_t tile, const void* part_sums) {
  const float_mode_scope mode(p.float_mode);
  of_type<sum_op>(p.type, p, tiling_of(p), tile, part_sums);
}

}  // namespace detail
}  // namespace hostxpu
