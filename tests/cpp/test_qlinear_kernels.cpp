// The two GEMV kernels driven directly through a queue, in both forms of their work-item body
// (each work-item its own dot product, and the host form's reducer computing the group's): the
// fixed order of the binary16 operations, the outputs each work-group writes, element
// conversion for float and double, and reads that stay inside operands ending at an
// inaccessible page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

#include "korvane/qlinear_kernel_11008.hpp"
#include "korvane/qlinear_kernel_4096.hpp"

namespace {

using sycl::half;

// An operand problem in plain numbers: input row x[k] and weights w[f][k] (row f = feature f).
struct problem {
  int K = 0;
  size_t N = 0;
  std::vector<double> x;
  std::vector<double> w;  // N x K
  double& weight(size_t f, int k) { return w[f * K + k]; }
};

problem make_problem(int K, size_t N, double x_value = 0.0, double w_value = 0.0) {
  return {K, N, std::vector<double>(K, x_value), std::vector<double>(N * K, w_value)};
}

// The kernels' layout: feature 16b+n, input k at b*16*K + 16k + n.
template <typename T>
std::vector<T> feature_blocked(const problem& p) {
  std::vector<T> blocked(p.N * p.K);
  for (size_t f = 0; f < p.N; ++f)
    for (int k = 0; k < p.K; ++k)
      blocked[(f / 16) * 16 * p.K + size_t(k) * 16 + f % 16] = T(p.w[f * p.K + k]);
  return blocked;
}

using qlinear_detail::body_form;
constexpr body_form FORMS[] = {body_form::device, body_form::host};
const char* name_of(body_form form) { return form == body_form::host ? "host form" : "device form"; }

template <typename Shape, typename T>
void run_item(const qlinear_kernel_args<T>& args, const sycl::nd_item<1>& item, body_form form) {
  if (form == body_form::host)
    qlinear_detail::gemv_work_item_as<Shape, body_form::host>(args, item);
  else
    qlinear_detail::gemv_work_item_as<Shape, body_form::device>(args, item);
}

template <typename T>
void launch(int K, const T* weights, const T* input, T* output, size_t N, body_form form) {
  sycl::queue queue;
  queue.submit([&](sycl::handler& h) {
    const qlinear_kernel_args<T> args{weights, input, output, N, size_t(K), 1};
    const sycl::nd_range<1> range(N / 16 * 128, 128);
    if (K == 4096)
      h.parallel_for(range, [=](sycl::nd_item<1> item) { run_item<qlinear_detail::shape_4096>(args, item, form); });
    else
      h.parallel_for(range, [=](sycl::nd_item<1> item) { run_item<qlinear_detail::shape_11008>(args, item, form); });
  });
  queue.wait();
}

constexpr size_t GUARD = 16;  // sentinel elements on each side of the output
constexpr double SENTINEL = -12344.0;

// Runs the kernel for T on the problem in the given form and returns the N outputs as doubles;
// fails the test if an element outside outputs 0..N-1 changed.
template <typename T>
std::vector<double> run(const problem& p, body_form form) {
  const std::vector<T> w = feature_blocked<T>(p);
  std::vector<T> x(p.x.begin(), p.x.end());
  std::vector<T> out(p.N + 2 * GUARD, T(SENTINEL));
  launch<T>(p.K, w.data(), x.data(), out.data() + GUARD, p.N, form);
  std::vector<double> result;
  for (size_t i = 0; i < out.size(); ++i) {
    const double v = double(out[i]);
    if (i >= GUARD && i < GUARD + p.N)
      result.push_back(v);
    else
      EXPECT_EQ(v, SENTINEL) << "output element " << long(i) - long(GUARD) << " was written";
  }
  return result;
}

uint16_t bits_of(double v) { return half(v).bits(); }

// Same values, and the same sign of zero; NaN matches NaN.
void expect_outputs(const std::vector<double>& got, const std::function<double(size_t)>& want,
                    const std::string& what) {
  for (size_t f = 0; f < got.size(); ++f) {
    const double expected = want(f);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got[f])) << what << ", feature " << f << ": " << got[f];
    } else {
      EXPECT_EQ(bits_of(got[f]), bits_of(expected)) << what << ", feature " << f << ": got "
                                                   << got[f] << ", want " << expected;
    }
  }
}

template <typename F>
void for_each_element_type(F&& f) {
  f(half(), "half");
  f(float(), "float");
  f(double(), "double");
}

// --- the fixed order --------------------------------------------------------------------

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct order_case {
  std::string name;
  int K;
  std::function<void(problem&)> fill;  // on a problem of zeros, N = 32
  std::function<double(size_t)> expected;
};

void set_inputs(problem& p, std::initializer_list<std::pair<int, double>> values) {
  for (const auto& [k, v] : values) p.x[k] = v;
}
void all_weights(problem& p, double v) { std::fill(p.w.begin(), p.w.end(), v); }
std::function<double(size_t)> every(double v) {
  return [v](size_t) { return v; };
}

void all_ones(problem& p) {
  all_weights(p, 1);
  std::fill(p.x.begin(), p.x.end(), 1.0);
}

// K = 4096, unit weights: work-item 0's partial sums are 2048, and work-items first, first +
// step, ..., last add 1 each.
std::function<void(problem&)> ones_after_2048(int first, int last, int step) {
  return [=](problem& p) {
    all_weights(p, 1);
    std::fill(p.x.begin(), p.x.begin() + 32, 64.0);
    for (int l = first; l <= last; l += step) p.x[32 * l] = 1;
  };
}

// K = 11008, unit weights: the partial sums are 1, except 2048 in work-item `item`.
std::function<void(problem&)> one_partial_sum_2048(int item) {
  return [=](problem& p) {
    all_weights(p, 1);
    for (int l = 0; l < 128; ++l) p.x[86 * l] = l == item ? 2048 : 1;
  };
}

// K = 4096: work-item l holds inputs 32l .. 32l+31; K = 11008: inputs 86l .. 86l+85.
const std::vector<order_case> ORDER_CASES = {
    {"AllOnes4096", 4096, all_ones, every(4096)},
    {"AllOnes11008", 11008, all_ones, every(11008)},
    // Ones in the odd items add up in the odd chain before they meet 2048 ...
    {"OnesOfOddItemsJoinTheOddChain", 4096, ones_after_2048(1, 63, 2), every(2080)},
    // ... in the even items they meet 2048 one at a time and are lost in ties.
    {"OnesOfEvenItemsAreAbsorbedOneAtATime", 4096, ones_after_2048(2, 62, 2), every(2048)},
    {"PartialSumsOfItems2And4AreAbsorbed", 4096, ones_after_2048(2, 4, 2), every(2048)},
    {"PartialSumsOfItems1And3AddUpFirst", 4096, ones_after_2048(1, 3, 2), every(2050)},
    // 65504 + 16 rounds to infinity, which a later -65504 does not bring back.
    {"ChainOverflowStaysInfinite", 4096,
     [](problem& p) { all_weights(p, 1); set_inputs(p, {{0, 65504}, {64, 16}, {128, -65504}}); }, every(INF)},
    {"ChainBelowOverflowStaysFinite", 4096,
     [](problem& p) { all_weights(p, 1); set_inputs(p, {{0, 65504}, {64, 8}, {128, -65504}}); }, every(0)},
    {"DotProductOverflowStaysInfinite", 4096,
     [](problem& p) { all_weights(p, -1); set_inputs(p, {{0, 65504}, {1, 16}, {2, -65504}}); }, every(-INF)},
    {"NanWeightMakesItsLaneNan", 4096,
     [](problem& p) {
       all_weights(p, 1);
       std::fill(p.x.begin(), p.x.end(), 1.0);
       p.weight(21, 1000) = NaN;
     },
     [](size_t f) { return f == 21 ? NaN : 4096.0; }},
    {"ExactCancellationInADotProductGivesPlusZero", 4096,
     [](problem& p) { all_weights(p, 1); set_inputs(p, {{0, 3}, {1, -3}}); }, every(0)},
    {"ExactCancellationOfPartialSumsGivesPlusZero", 11008,
     [](problem& p) { all_weights(p, 1); set_inputs(p, {{0, -5}, {86 * 64, 5}}); }, every(0)},
    // (1 + 2^-10)^2 rounds to 1 + 2^-9 before it meets -(1 + 2^-9); fused, 2^-20 would remain.
    {"ProductsAreRoundedBeforeTheyAreAdded", 4096,
     [](problem& p) {
       for (size_t f = 0; f < p.N; ++f) {
         p.weight(f, 0) = -(1 + std::ldexp(1.0, -9));
         p.weight(f, 1) = 1 + std::ldexp(1.0, -10);
       }
       set_inputs(p, {{0, 1}, {1, 1 + std::ldexp(1.0, -10)}});
     },
     every(0)},
    {"NegativeZeroProductsGivePlusZero", 4096, [](problem& p) { all_weights(p, -1); }, every(0)},
    // 2048 + 1 is a tie that stays 2048, 85 times over.
    {"OnesAddedTo2048InAnAccumulatorAreLost", 11008,
     [](problem& p) {
       for (size_t f = 0; f < p.N; ++f) {
         p.weight(f, 0) = 2048;
         for (int k = 1; k < 86; ++k) p.weight(f, k) = 1;
       }
       std::fill(p.x.begin(), p.x.begin() + 86, 1.0);
     },
     every(2048)},
    // 85 ones first, then 85 + 2048 = 2133, a tie that goes to 2132.
    {"OnesAddedFirstCountIn11008", 11008,
     [](problem& p) {
       all_weights(p, 1);
       std::fill(p.x.begin(), p.x.begin() + 85, 1.0);
       p.x[85] = 2048;
     },
     every(2132)},
    // Partial sums 2048 in one item and 1 in all others: with the 2048 in item 0 the 31 ones
    // of its even chain are lost; in item 127, the 31 ones before it in its odd chain count.
    {"PartialSumOrder11008", 11008, one_partial_sum_2048(0), every(2144)},
    {"PartialSumOrderWith2048InTheLastItem", 11008, one_partial_sum_2048(127), every(2176)},
    // The running sum reaches 64512 after 63 steps and overflows at the 64th.
    {"AccumulatorOverflowStaysInfinite", 11008,
     [](problem& p) {
       all_weights(p, 1024);
       std::fill(p.x.begin(), p.x.begin() + 86, 1.0);
     },
     every(INF)},
    // The last element of the row, in the last work-item's last dot step.
    {"LastInputElementCounts", 11008,
     [](problem& p) {
       for (size_t f = 0; f < p.N; ++f) p.weight(f, 11007) = double(f + 1);
       p.x[11007] = 0.5;
     },
     [](size_t f) { return double(f + 1) / 2; }},
};

void PrintTo(const order_case& c, std::ostream* os) { *os << c.name; }

class OrderCase : public ::testing::TestWithParam<order_case> {};

TEST_P(OrderCase, EveryElementTypeGivesTheBinary16Result) {
  const order_case& c = GetParam();
  problem p = make_problem(c.K, 32);
  c.fill(p);
  for (body_form form : FORMS)
    for_each_element_type([&](auto type, const char* type_name) {
      expect_outputs(run<decltype(type)>(p, form), c.expected, std::string(type_name) + ", " + name_of(form));
    });
}

INSTANTIATE_TEST_SUITE_P(Kernels, OrderCase, ::testing::ValuesIn(ORDER_CASES),
                         [](const auto& info) { return info.param.name; });

// --- what each work-group writes -------------------------------------------------------------

struct geometry {
  int K;
  size_t N;
};

void PrintTo(const geometry& g, std::ostream* os) { *os << "K " << g.K << ", N " << g.N; }

class GroupOutputs : public ::testing::TestWithParam<geometry> {};

// Feature f picks one input element, a different one for every feature, so an output that
// lands in another feature's place, or a weight read from another block, row or lane, shows.
TEST_P(GroupOutputs, GroupGWritesExactlyFeatures16GTo16GPlus15) {
  const auto [K, N] = GetParam();
  problem p = make_problem(K, N);
  for (int k = 0; k < K; ++k) p.x[k] = double(k % 1999 + 1);
  auto pick = [K = K](size_t f) { return int((f * 131 + 7) % K); };
  for (size_t f = 0; f < N; ++f) p.weight(f, pick(f)) = 1;
  const auto picked = [&](size_t f) { return p.x[pick(f)]; };
  for (body_form form : FORMS) {
    expect_outputs(run<half>(p, form), picked, std::string("half, ") + name_of(form));
    expect_outputs(run<double>(p, form), picked, std::string("double, ") + name_of(form));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, GroupOutputs,
                         ::testing::Values(geometry{4096, 16}, geometry{4096, 48}, geometry{11008, 16},
                                           geometry{11008, 48}),
                         [](const auto& info) {
                           return "K" + std::to_string(info.param.K) + "N" + std::to_string(info.param.N);
                         });

// --- float and double elements -----------------------------------------------------------------

// Random operands, not on the binary16 grid: small weights, inputs near 1, a share of binary16
// subnormals and a few weights on either side of the point where rounding overflows.
problem random_problem(int K, size_t N, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto value = [&](double scale, double overflow_share) {
    const double u = unit(rng);
    const double sign = unit(rng) < 0.5 ? -1.0 : 1.0;
    if (u < 0.03) return sign * std::ldexp(unit(rng), -14);  // binary16 subnormal
    if (u < 0.03 + overflow_share) return sign * (65500.0 + 40.0 * unit(rng));  // 65504 or infinity
    return scale * normal(rng);
  };
  problem p = make_problem(K, N);
  for (double& v : p.x) v = value(1.0, 0.0);
  for (double& v : p.w) v = value(0.05, 1e-4);
  return p;
}

problem rounded_to_half(problem p) {
  for (double& v : p.x) v = double(half(v));
  for (double& v : p.w) v = double(half(v));
  return p;
}

TEST(ElementTypes, FloatAndDoubleGiveTheBinary16ProductOfTheRoundedOperands) {
  for (body_form form : FORMS) {
    for (int K : {4096, 11008}) {
      const std::string what = std::string(", K ") + std::to_string(K) + ", " + name_of(form);
      const problem p = random_problem(K, 32, 7 + K);
      const std::vector<double> from_half = run<half>(rounded_to_half(p), form);
      const auto want = [&](size_t f) { return from_half[f]; };
      expect_outputs(run<double>(p, form), want, "double" + what);
      problem as_float = p;
      for (double& v : as_float.x) v = double(float(v));
      for (double& v : as_float.w) v = double(float(v));
      const std::vector<double> from_float_half = run<half>(rounded_to_half(as_float), form);
      expect_outputs(run<float>(as_float, form), [&](size_t f) { return from_float_half[f]; }, "float" + what);
    }
  }
}

// 1 + 2^-11 + 2^-40 lies just above a binary16 tie; through float it would be the tie itself
// and round down to 1.
TEST(ElementTypes, DoubleOperandsAreRoundedToBinary16Directly) {
  problem p = make_problem(4096, 16);
  p.x[0] = 1 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
  for (size_t f = 0; f < p.N; ++f) p.weight(f, 0) = 1;
  for (body_form form : FORMS) {
    expect_outputs(run<double>(p, form), every(1 + std::ldexp(1.0, -10)), std::string("double, ") + name_of(form));
    expect_outputs(run<float>(p, form), every(1), std::string("float, ") + name_of(form));
  }
}

// --- the two forms ------------------------------------------------------------------------------

// The host form computes every item's partial sums on the reducer, several items at a time: on
// random operands, whose sums the fixed order rounds differently when any partial sum lands in
// another item's place, it gives the device form's bits.
TEST(BodyForms, HostFormGivesTheDeviceFormsResults) {
  for (int K : {4096, 11008}) {
    const problem p = random_problem(K, 48, 3 + K);
    for_each_element_type([&](auto type, const char* type_name) {
      using T = decltype(type);
      const std::vector<double> device = run<T>(p, body_form::device);
      expect_outputs(run<T>(p, body_form::host), [&](size_t f) { return device[f]; },
                     std::string(type_name) + ", K " + std::to_string(K));
    });
  }
}

// --- operands that end at an inaccessible page ---------------------------------------------------

// Memory whose last byte is followed by a page that faults on any access.
class guarded_buffer {
 public:
  explicit guarded_buffer(size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (bytes + page - 1) / page;
    size_ = (data_pages + 1) * page;
    base_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    if (mprotect(base_ + data_pages * page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    data_ = base_ + data_pages * page - bytes;
  }
  ~guarded_buffer() { munmap(base_, size_); }
  guarded_buffer(const guarded_buffer&) = delete;
  guarded_buffer& operator=(const guarded_buffer&) = delete;
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(data_);
  }

 private:
  char* base_;
  char* data_;
  size_t size_;
};

template <typename T>
void run_guarded(int K, size_t N, body_form form) {
  guarded_buffer x(K * sizeof(T)), w(N * K * sizeof(T)), out(N * sizeof(T));
  std::fill_n(x.as<T>(), K, T(1.0));
  std::fill_n(w.as<T>(), N * K, T(1.0));
  launch<T>(K, w.as<T>(), x.as<T>(), out.as<T>(), N, form);
  for (size_t f = 0; f < N; ++f) ASSERT_EQ(double(out.as<T>()[f]), double(K)) << "feature " << f << ", " << name_of(form);
}

TEST(GuardedOperands, NoReadOrWritePassesTheEndOfAnOperand) {
  for (body_form form : FORMS) {
    for (int K : {4096, 11008}) {
      run_guarded<half>(K, 32, form);
      run_guarded<float>(K, 32, form);
      run_guarded<double>(K, 32, form);
    }
  }
}

}  // namespace
