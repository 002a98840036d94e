// Dispatch of `forward`: the framework's linear for M != 1, one GEMV kernel
// launch on the input's XPU stream for a single row.
#include <ATen/ATen.h>
#include <ATen/Dispatch.h>
#include <c10/core/DeviceGuard.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>

#include <cstdint>
#include <string>
#include <sycl/sycl.hpp>
#include <xpu/profiler.hpp>
#include <xpu/stream.hpp>

#include "linear_xpu_forward.hpp"
#include "qlinear_kernel_11008.hpp"
#include "qlinear_kernel_4096.hpp"
#include "qlinear_kernel_args.hpp"

at::Tensor linear_xpu_forward(at::Tensor input, at::Tensor weights) {
  const int64_t M = input.size(0);
  const int64_t K = input.size(1);
  int64_t N = weights.size(0);
  // Feature-blocked weights [N/16, K, 16] hold N = size 0 x size 2 features. Sizes whose
  // product overflows belong to a tensor without elements; wrapped to 0, such an N would pass
  // the single-row checks and return an empty result.
  if (weights.dim() >= 3 && __builtin_mul_overflow(weights.size(0), weights.size(2), &N))
    TORCH_CHECK(M != 1, "weights of shape ", weights.sizes(),
                " give more output features than a 64-bit count holds");
  return xpu_forward_fp16(input, weights, M, K, N);
}

namespace {

// FEATURE_BLOCK outputs per work-group of WG_SIZE items. The global size is
// formed in 32-bit signed arithmetic and widened with its sign: exact below
// N = 2^28; above, a wrapped size with its sign bit set is refused by the
// launch's range check (weights of such an N would need terabytes).
sycl::nd_range<1> launch_range(size_t N) {
  const int32_t groups = static_cast<int32_t>(N / FEATURE_BLOCK);
  const int32_t global = static_cast<int32_t>(static_cast<uint32_t>(groups) * uint32_t(WG_SIZE));
  return sycl::nd_range<1>(sycl::range<1>(static_cast<size_t>(static_cast<int64_t>(global))),
                           sycl::range<1>(WG_SIZE));
}

sycl::queue& current_xpu_queue() {
  const c10::impl::DeviceGuardImplInterface* xpu =
      c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU);
  return xpu::get_queue_from_stream(xpu->getStream(xpu->getDevice()));
}

// The kernels move 32-bit words, so every operand must start on a 4-byte boundary.
void check_word_aligned(const void* data, const char* name) {
  TORCH_CHECK(reinterpret_cast<uintptr_t>(data) % 4 == 0, name,
              " must start at a 4-byte aligned address for the single-row kernels (a view "
              "starting at an odd half-precision element is not)");
}

// The shapes the single-row kernels compute; anything else would leave
// outputs unwritten or read past the weights.
void check_single_row_shapes(const at::Tensor& input, const at::Tensor& weights, int64_t K,
                             int64_t N) {
  TORCH_CHECK(K == 4096 || K == 11008, "single-row input has K = ", K,
              "; only K = 4096 and K = 11008 are supported");
  // The kernels read K input elements whatever the input's shape.
  TORCH_CHECK(input.numel() == K, "single-row input must hold K = ", K, " elements, got ",
              input.numel());
  TORCH_CHECK(N % FEATURE_BLOCK == 0, "single-row call has N = ", N,
              " output features; N must be a multiple of ", FEATURE_BLOCK);
  // N x K can pass 2^63 for weights without elements; wrapped, it could equal their count.
  int64_t elements = 0;
  const bool representable = !__builtin_mul_overflow(N, K, &elements);
  TORCH_CHECK(representable && weights.numel() == elements, "weights must hold N x K = ", N, " x ",
              K, " = ", representable ? c10::str(elements) : std::string("2^63 or more"),
              " elements, got ", weights.numel());
  TORCH_CHECK(weights.device() == input.device(), "weights must be on the same XPU device as input (input on ",
              input.device(), ", weights on ", weights.device(), ")");
}

}  // namespace

// Its name, parameters and the order of its command groups make the kernel
// names, and "dpcpp_kernel" is a fixed label: see linear_xpu_forward.hpp.
template <typename T>
void qlinear_xpu_kernel_fp16(const T* weights, const T* input, T* output, size_t N, size_t K,
                             size_t M) {
  check_word_aligned(input, "input");
  check_word_aligned(weights, "weights");
  check_word_aligned(output, "output");
  const sycl::nd_range<1> range = launch_range(N);
  sycl::queue& queue = current_xpu_queue();
  sycl::event event;
  if (K == 4096) {
    event = queue.submit([&](sycl::handler& h) {
      const qlinear_kernel_args<T> args{weights, input, output, N, K, M};
      h.parallel_for(range, [args](sycl::nd_item<1> item) { qlinear_kernel_4096(args, item); });
    });
  } else if (K == 11008) {
    event = queue.submit([&](sycl::handler& h) {
      const qlinear_kernel_args<T> args{weights, input, output, N, K, M};
      h.parallel_for(range, [args](sycl::nd_item<1> item) { qlinear_kernel_11008(args, item); });
    });
  } else {
    // check_single_row_shapes lets no other K through.
    TORCH_INTERNAL_ASSERT(false, "no single-row kernel for K = ", K);
  }
  xpu::profiler_record("dpcpp_kernel", event);
}

at::Tensor xpu_forward_fp16(at::Tensor input, at::Tensor weights, int64_t M, int64_t K,
                            int64_t N) {
  if (M != 1) return at::linear(input, weights);

  check_single_row_shapes(input, weights, K, N);
  // The kernel runs on the input's device: output there, queue of its stream.
  const c10::DeviceGuard device_guard(input.device());
  at::Tensor output = at::empty({1, N}, input.options().dtype(input.scalar_type()));
  AT_DISPATCH_FLOATING_TYPES_AND_HALF(input.scalar_type(), "qlinear_forward_xpu", [&] {
    const scalar_t* input_data = input.data_ptr<scalar_t>();
    const scalar_t* weights_data = weights.data_ptr<scalar_t>();
    scalar_t* output_data = output.data_ptr<scalar_t>();
    qlinear_xpu_kernel_fp16<scalar_t>(weights_data, input_data, output_data, size_t(N), size_t(K),
                                      size_t(M));
  });
  return output;
}
