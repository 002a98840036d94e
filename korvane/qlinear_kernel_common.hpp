// The work-item body that both GEMV kernels share, and the steps it is made of.
//
// Work-group g computes output features 16g .. 16g+15. Each of its WG_SIZE work-items
// multiplies a K_SLICE-long slice of the input row with the matching weights of the 16
// features, in binary16, and leaves its 16 partial sums in the group's shared local memory;
// after the barrier REDUCER_LANE adds them up in a fixed order and stores the results. (On
// the host platform the reducer computes the 128 partial sums itself: see "the host
// platform's form" below.)
//
// Every binary16 operation is rounded on its own and the order of the additions is fixed, so
// the results are reproducible bit for bit:
//   partial sum of item l, lane n: (...((0 + w0*x0) + w1*x1) + ...) + w(K_SLICE-1)*x(K_SLICE-1)
//   even chain E_h = (...(P(64h) + P(64h+2)) + ...) + P(64h+62), odd chain O_h likewise
//   from P(64h+1); half sum S_h = E_h + O_h; result = S_0 + S_1.
//
// Element types: a 2-byte T (c10::Half, sycl::half) is binary16 storage and moves as 32-bit
// words, unconverted. float and double elements are converted to binary16 (round to nearest
// even; double directly, not through float) as they are loaded, and each result is converted
// back to T when it is stored. No torch header is needed here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>
#if !defined(__SYCL_DEVICE_ONLY__)
#include <hostxpu/executor_threads.hpp>
#endif

#include "qlinear_kernel_args.hpp"

namespace qlinear_detail {

// The steps of a work-item up to the barrier are forced inline: the dot product is unrolled
// past the compiler's own inlining limits, and a call between its blocks would pass the
// running sums through memory.
#define QLINEAR_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace esimd = sycl::ext::intel::esimd;
using esimd::simd;
using half = sycl::half;

template <typename T>
constexpr bool is_half_storage = sizeof(T) == 2;

template <typename T>
constexpr void check_element_type() {
  static_assert(is_half_storage<T> || std::is_same_v<T, float> || std::is_same_v<T, double>,
                "the GEMV kernels take binary16 (any 2-byte type), float or double elements");
}

// Partial-sum area: work-item l's 16 binary16 sums at byte 32l; the reducer reads it as two
// halves of 64 items, 128 halves per block read.
constexpr uint32_t PARTIAL_SUM_BYTES = FEATURE_BLOCK * sizeof(half);
constexpr uint32_t AREA_HALF_BYTES = SLM_BYTES / 2;
constexpr int AREA_HALF_LANES = AREA_HALF_BYTES / sizeof(half);
constexpr int SLM_READ_LANES = 128;
constexpr int CHAIN_PAIR_LANES = 2 * FEATURE_BLOCK;  // an even item and the odd one after it
static_assert(SLM_BYTES == WG_SIZE * PARTIAL_SUM_BYTES, "one partial sum per work-item");
static_assert(REDUCER_LANE == WG_SIZE - 1, "the reducer is the group's last work-item");

// Where a work-item stands: its local id and the group's first output feature.
struct work_item {
  uint32_t local_id;
  uint32_t feature_base;
};

QLINEAR_ALWAYS_INLINE work_item work_item_of(const sycl::nd_item<1>& item) {
  // The launch has offset 0 and WG_SIZE items per group, so this is 16 x group id.
  const uint32_t global_id = static_cast<uint32_t>(item.get_global_id(0));
  return {static_cast<uint32_t>(item.get_local_id(0)), (global_id >> 3) & 0x0FFFFFF0u};
}

// Element offsets of a work-item's slices. The weight offset is formed in 64 bits, so that
// blocks beyond 4 GiB of weights are addressed correctly.
template <int K>
QLINEAR_ALWAYS_INLINE uint64_t weight_slice_offset(const work_item& wi) {
  constexpr uint64_t slice_elements = uint64_t(K / WG_SIZE) * FEATURE_BLOCK;
  return uint64_t(wi.feature_base) * K + uint64_t(wi.local_id) * slice_elements;
}

template <int K>
QLINEAR_ALWAYS_INLINE uint64_t input_slice_offset(const work_item& wi) {
  return uint64_t(wi.local_id) * (K / WG_SIZE);
}

// The largest block (in elements of E, at most 256 bytes) that a block load or prefetch of
// at most `remaining` elements can move.
template <typename E>
constexpr int block_elements(int remaining) {
  constexpr int largest = 256 / int(sizeof(E));
  for (int n : {64, 32, 16, 8, 4, 3, 2, 1})
    if (n <= largest && n <= remaining) return n;
  return 0;
}

constexpr auto load_l1 = esimd::cache_hint::cached;
constexpr auto load_l3 = esimd::cache_hint::cached;
constexpr auto store_l1 = esimd::cache_hint::write_back;
constexpr auto store_l3 = esimd::cache_hint::write_back;

// Reads elements [Offset, N) of p with block loads, widest first, and places each block,
// passed through `convert`, at the same lanes of dst.
template <typename E, int N, int Offset = 0, typename Dst, typename Convert>
QLINEAR_ALWAYS_INLINE void load_blocks(Dst& dst, const E* p, Convert convert) {
  if constexpr (Offset < N) {
    constexpr int n = block_elements<E>(N - Offset);
    dst.template select<n, 1>(Offset) =
        convert(esimd::lsc_block_load<E, n, esimd::lsc_data_size::default_size, load_l1, load_l3>(
            p + Offset));
    load_blocks<E, N, Offset + n>(dst, p, convert);
  }
}

template <typename E, int N, int Offset = 0>
QLINEAR_ALWAYS_INLINE void prefetch_blocks(const E* p) {
  if constexpr (Offset < N) {
    constexpr int n = block_elements<E>(N - Offset);
    esimd::lsc_prefetch<E, n, esimd::lsc_data_size::default_size, load_l1, load_l3>(p + Offset);
    prefetch_blocks<E, N, Offset + n>(p);
  }
}

// The word type in which an operand of T moves: 32-bit words for binary16 storage (two
// elements a word), T itself otherwise.
template <typename T>
using memory_word = std::conditional_t<is_half_storage<T>, uint32_t, T>;

template <typename T>
constexpr int words_of(int elements) {
  return is_half_storage<T> ? elements / 2 : elements;
}

template <typename T>
const memory_word<T>* as_words(const T* p) {
  return reinterpret_cast<const memory_word<T>*>(p);
}

// N consecutive elements of T from p, as binary16. Reads exactly those elements.
template <typename T, int N>
QLINEAR_ALWAYS_INLINE simd<half, N> load_as_half(const T* p) {
  simd<half, N> values;
  if constexpr (is_half_storage<T>) {
    static_assert(N % 2 == 0, "binary16 operands move as whole 32-bit words");
    auto words = values.template bit_cast_view<uint32_t>();
    load_blocks<uint32_t, N / 2>(words, as_words(p), [](const auto& block) -> const auto& { return block; });
  } else {
    load_blocks<T, N>(values, p, [](const auto& block) {
      return simd<half, std::decay_t<decltype(block)>::length>(block);
    });
  }
  return values;
}

// Asks the caches for the first N elements of T from p; changes no value.
template <typename T, int N>
QLINEAR_ALWAYS_INLINE void prefetch_elements(const T* p) {
  prefetch_blocks<memory_word<T>, words_of<T>(N)>(as_words(p));
}

// Dot steps J0, J0+1, ... over one vector of weights w (16 a step), continuing acc: lane n
// adds w[16s + n] * x[J0 + s], every product and every sum rounded to binary16.
template <int STEPS, int J0, typename W, int X>
QLINEAR_ALWAYS_INLINE void dot_steps(simd<half, FEATURE_BLOCK>& acc, const W& w, const simd<half, X>& x) {
#pragma GCC unroll 128
  for (int s = 0; s < STEPS; ++s) acc += w.template select<FEATURE_BLOCK, 1>(FEATURE_BLOCK * s) * x[J0 + s];
}

// A binary16 weight slice of Words 32-bit words, read block by block as the dot product
// reaches it: each 256-byte block load is followed by its own dot steps, so that the next
// block's load overlaps the current block's additions instead of all loads standing in
// line before the first one. The weights are read-only while the kernel runs, so when a
// block is read changes no value; every block has the first one's alignment, so a
// misaligned operand stops the kernel at the first load, before any arithmetic.
template <int Words, int Offset = 0>
struct weight_blocks {
  static constexpr int n = block_elements<uint32_t>(Words - Offset);
  static_assert(n % 8 == 0, "a dot step's 16 weights lie in one block");
  const uint32_t* p;

  template <int X>
  QLINEAR_ALWAYS_INLINE void dot(simd<half, FEATURE_BLOCK>& acc, const simd<half, X>& x) const {
    {  // the block ends here, so that all blocks can share one place on the stack
      const simd<uint32_t, n> block =
          esimd::lsc_block_load<uint32_t, n, esimd::lsc_data_size::default_size, load_l1, load_l3>(p + Offset);
      dot_steps<n / 8, Offset / 8>(acc, block.template bit_cast_view<half>(), x);
    }
    weight_blocks<Words, Offset + n>{p}.dot(acc, x);
  }
};
template <int Words>
struct weight_blocks<Words, Words> {
  const uint32_t* p;
  template <int X>
  QLINEAR_ALWAYS_INLINE void dot(simd<half, FEATURE_BLOCK>&, const simd<half, X>&) const {}
};

// A converted weight slice: one binary16 vector.
template <int Elements>
struct converted_weights {
  simd<half, Elements> w;
  template <int X>
  QLINEAR_ALWAYS_INLINE void dot(simd<half, FEATURE_BLOCK>& acc, const simd<half, X>& x) const {
    dot_steps<Elements / FEATURE_BLOCK, 0>(acc, w, x);
  }
};

// The weight slice of K_SLICE dot steps as the dot product reads it: binary16 storage block by
// block as the steps reach it, float and double converted in full first.
template <typename T, int K_SLICE>
QLINEAR_ALWAYS_INLINE auto load_weights(const T* p) {
  if constexpr (is_half_storage<T>)
    return weight_blocks<K_SLICE * FEATURE_BLOCK / 2>{as_words(p)};
  else
    return converted_weights<K_SLICE * FEATURE_BLOCK>{load_as_half<T, K_SLICE * FEATURE_BLOCK>(p)};
}

// Dot product of one work-item's slices: lane n sums w[16j + n] * x[j] for j = 0, 1, ... in
// this order, every product and every sum rounded to binary16.
template <int K_SLICE, typename Weights, int X>
QLINEAR_ALWAYS_INLINE simd<half, FEATURE_BLOCK> dot_product(const Weights& w, const simd<half, X>& x) {
  static_assert(X >= K_SLICE, "one input element per dot step");
  simd<half, FEATURE_BLOCK> acc(half(0.0f));
  w.dot(acc, x);
  return acc;
}

// Leaves the work-item's partial sums in the group's area and waits for the whole group.
QLINEAR_ALWAYS_INLINE void publish_partial_sums(const work_item& wi, const simd<half, FEATURE_BLOCK>& acc) {
  esimd::slm_block_store<half, FEATURE_BLOCK>(wi.local_id * PARTIAL_SUM_BYTES, acc);
  esimd::fence<esimd::fence_mask::global_coherent_fence | esimd::fence_mask::local_barrier>();
  esimd::barrier();
}

// REDUCER_LANE's sum of the group's 128 partial sums, in the fixed order: for each area half,
// lanes 0..15 of the running sum gather the even items and lanes 16..31 the odd ones.
inline simd<half, FEATURE_BLOCK> reduce_partial_sums() {
  simd<half, AREA_HALF_LANES> r;
  simd<half, FEATURE_BLOCK> half_sum[2];
  for (int h = 0; h < 2; ++h) {
#pragma GCC unroll 8
    for (int i = 0; i < AREA_HALF_LANES / SLM_READ_LANES; ++i)
      r.select<SLM_READ_LANES, 1>(SLM_READ_LANES * i) = esimd::slm_block_load<half, SLM_READ_LANES>(
          h * AREA_HALF_BYTES + i * SLM_READ_LANES * uint32_t(sizeof(half)));
#pragma GCC unroll 32
    for (int i = 1; i < AREA_HALF_LANES / CHAIN_PAIR_LANES; ++i)
      r.select<CHAIN_PAIR_LANES, 1>(0) += r.select<CHAIN_PAIR_LANES, 1>(CHAIN_PAIR_LANES * i);
    half_sum[h] = r.select<FEATURE_BLOCK, 1>(0) + r.select<FEATURE_BLOCK, 1>(FEATURE_BLOCK);
  }
  return half_sum[0] + half_sum[1];
}

// Stores the group's 16 results, converted to T, at output features feature_base.. +15.
template <typename T>
QLINEAR_ALWAYS_INLINE void store_results(T* output, const work_item& wi, simd<half, FEATURE_BLOCK> results) {
  T* block = output + size_t(wi.feature_base);
  if constexpr (is_half_storage<T>) {
    esimd::lsc_block_store<uint32_t, FEATURE_BLOCK / 2, esimd::lsc_data_size::default_size, store_l1,
                           store_l3>(reinterpret_cast<uint32_t*>(block),
                                     results.template bit_cast_view<uint32_t>());
  } else {
    esimd::lsc_block_store<T, FEATURE_BLOCK, esimd::lsc_data_size::default_size, store_l1, store_l3>(
        block, simd<T, FEATURE_BLOCK>(results));
  }
}

// --- the host platform's form of a work-group ------------------------------------------
//
// On the host platform a work-group's 128 work-items run one after another on one CPU thread,
// and one item's dot product is a single dependent chain of binary16 roundings: each step
// waits for the one before it (an add and a round trip through the F16C conversions, about
// 13 cycles), while the conversion unit could serve several chains in that time. Work-items
// are separate calls on the host, each ending at a barrier, so no compiler and no executor
// interleaves the chains of two items; and parking 127 items at the barrier cost about 40 ns
// an item, a quarter of an item's time. So on the host the reducer computes the group's 128
// partial sums itself, HOST_CHAINS items' dot products at a time, interleaved step by step,
// and leaves them where the items would have, in the same order of operations; the other
// items do nothing, and no barrier is needed. The chains of one step are 128 / HOST_CHAINS
// items apart, so that their weights are HOST_CHAINS sequential streams the hardware
// prefetcher follows (the slices of neighbouring items, 1 KiB apart, defeat it), and each
// item's input slice is widened to binary32 once, not one element a step.
//
// A product w * x rounded to binary16 is the binary32 product (exact for two binary16
// operands) rounded once: what simd<half> * half computes.
constexpr int HOST_CHAINS = 4;
static_assert(WG_SIZE % HOST_CHAINS == 0, "whole rounds of chains");

template <typename Shape, typename T>
QLINEAR_ALWAYS_INLINE void host_group_partial_sums(const qlinear_kernel_args<T>& args, uint32_t feature_base) {
  constexpr int K = Shape::K, K_SLICE = K / WG_SIZE;
  constexpr uint32_t apart = WG_SIZE / HOST_CHAINS;
  for (uint32_t first = 0; first < apart; ++first) {
    simd<float, HOST_CHAINS * K_SLICE> x;
    const T* w[HOST_CHAINS];
    simd<half, FEATURE_BLOCK> acc[HOST_CHAINS] = {};
#pragma GCC unroll 8
    for (int c = 0; c < HOST_CHAINS; ++c) {
      const work_item wi{first + c * apart, feature_base};
      x.template select<K_SLICE, 1>(c * K_SLICE) = load_as_half<T, K_SLICE>(args.input + input_slice_offset<K>(wi));
      w[c] = args.weights + weight_slice_offset<K>(wi);
    }
    // A loop of steps, each of every chain: unrolled, the 86 steps of the 11008-wide kernel
    // outgrew the CPU's cache of decoded instructions and ran 10% slower, and the 32 of the
    // 4096-wide one held the inputs in registers, broadcast by two shuffles a step.
#pragma GCC unroll 1
    for (int s = 0; s < K_SLICE; ++s) {
#pragma GCC unroll 8
      for (int c = 0; c < HOST_CHAINS; ++c) {
        const simd<float, FEATURE_BLOCK> weights = load_as_half<T, FEATURE_BLOCK>(w[c] + FEATURE_BLOCK * s);
        acc[c] += simd<half, FEATURE_BLOCK>(weights * x[c * K_SLICE + s]);
      }
    }
#pragma GCC unroll 8
    for (int c = 0; c < HOST_CHAINS; ++c)
      esimd::slm_block_store<half, FEATURE_BLOCK>((first + c * apart) * PARTIAL_SUM_BYTES, acc[c]);
  }
}

// The two forms of the work-item body: the device's, where every work-item computes its own
// partial sums and the group meets at the barrier, and the host platform's above. The tests
// run both through the host platform.
enum class body_form { device, host };

// On the host, the host form runs the binary16 launches whose groups each run on one thread,
// by the host platform's rule (hostxpu::launch_may_spread_groups): it may spread the items of
// each group over several threads when a launch has fewer groups than it has threads, and never
// for more than 16 groups (a single-row call of at most 256 features). There the device form's
// items run on several threads at once, where the host form would leave the whole group to the
// thread of its reducer. Float and double weights are two and four times the bytes, and memory
// binds: there the device form's reads, each item's whole slice at once, kept more of them in
// flight than the host form's four streams (4096 x 11008 in float: 3.3-3.5 ms against 3.6-3.7).
template <typename T>
body_form body_form_for(const sycl::nd_item<1>& item) {
#if defined(__SYCL_DEVICE_ONLY__)
  (void)item;
  return body_form::device;
#else
  return is_half_storage<T> && !hostxpu::launch_may_spread_groups(item.get_group_range(0)) ? body_form::host
                                                                                            : body_form::device;
#endif
}

// One work-item of a GEMV kernel over K-wide rows. Shape supplies K and how many elements of
// the work-item's own weight and input slices are prefetched; prefetches never reach beyond
// the slices, so no access passes the end of an operand. Inlined into the kernel's entry, so
// that an item's path to the barrier has one call level fewer.
template <typename Shape, body_form Form, typename T>
QLINEAR_ALWAYS_INLINE void gemv_work_item_as(const qlinear_kernel_args<T>& args, const sycl::nd_item<1>& item) {
  check_element_type<T>();
  constexpr int K = Shape::K;
  constexpr int K_SLICE = K / WG_SIZE;
  static_assert(K % WG_SIZE == 0 && K_SLICE % 2 == 0, "whole 32-bit words per input slice");
  static_assert(Shape::weight_prefetch <= K_SLICE * FEATURE_BLOCK && Shape::input_prefetch <= K_SLICE,
                "prefetches stay inside the work-item's slices");

  const work_item wi = work_item_of(item);
  if constexpr (Form == body_form::host) {
    if (wi.local_id != REDUCER_LANE) return;
    esimd::slm_init<SLM_BYTES>();
    host_group_partial_sums<Shape>(args, wi.feature_base);
  } else {
    esimd::slm_init<SLM_BYTES>();
    const T* weight_slice = args.weights + weight_slice_offset<K>(wi);
    const T* input_slice = args.input + input_slice_offset<K>(wi);

    const auto w = load_weights<T, K_SLICE>(weight_slice);
    const simd<half, K_SLICE> x = load_as_half<T, K_SLICE>(input_slice);
    prefetch_elements<T, Shape::weight_prefetch>(weight_slice);
    prefetch_elements<T, Shape::input_prefetch>(input_slice);

    publish_partial_sums(wi, dot_product<K_SLICE>(w, x));
    if (wi.local_id != REDUCER_LANE) return;
  }
  store_results(args.output, wi, reduce_partial_sums());
}

template <typename Shape, typename T>
QLINEAR_ALWAYS_INLINE void gemv_work_item(const qlinear_kernel_args<T>& args, const sycl::nd_item<1>& item) {
  if (body_form_for<T>(item) == body_form::host)
    gemv_work_item_as<Shape, body_form::host>(args, item);
  else
    gemv_work_item_as<Shape, body_form::device>(args, item);
}

}  // namespace qlinear_detail
