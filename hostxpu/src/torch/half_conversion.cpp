#include "hostxpu/half_conversion.hpp"

#include <ATen/core/Tensor.h>

#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "../core/forked_child.hpp"
#include "hostxpu/executor_threads.hpp"

namespace hostxpu {
namespace detail {
namespace {

// Elements per piece handed to a thread, and the size below which the calling
// thread converts alone (waking the others would cost more than it saves).
constexpr size_t piece = 64 * 1024;
constexpr size_t alone_below = 2 * piece;
// Float copies from this size on are written past the caches: a layer's
// weights, which the matrix product then reads from memory anyway, and the
// conversion saves reading every line before writing it (measured: a multi-row
// half forward of a 4096 x 11008 layer about 10 % faster).
constexpr size_t stream_from_bytes = 16 << 20;

// Stores to `to` bypass the caches where `streaming` (for copies too large to
// stay in them: the lines need not be read before they are written).
template <bool streaming>
void to_float(const c10::Half* from, float* to, size_t count) {
  size_t i = 0;
  if (streaming)
    for (; i < count && reinterpret_cast<uintptr_t>(to + i) % 32 != 0; ++i) to[i] = static_cast<float>(from[i]);
  for (; i + 8 <= count; i += 8) {
    const __m256 f = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    if (streaming)
      _mm256_stream_ps(to + i, f);
    else
      _mm256_storeu_ps(to + i, f);
  }
  if (streaming) _mm_sfence();
  for (; i < count; ++i) to[i] = static_cast<float>(from[i]);
}

void to_half(const float* from, c10::Half* to, size_t count) {
  // The instruction keeps a NaN's sign and leading payload bits; the framework
  // gives the quiet NaN of the sign.
  const __m128i magnitude = _mm_set1_epi16(0x7FFF);
  const __m128i infinity = _mm_set1_epi16(0x7C00);
  const __m128i quiet_nan = _mm_set1_epi16(0x7E00);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(from + i), _MM_FROUND_TO_NEAREST_INT);
    const __m128i nan = _mm_cmpgt_epi16(_mm_and_si128(h, magnitude), infinity);
    h = _mm_blendv_epi8(h, _mm_or_si128(_mm_andnot_si128(magnitude, h), quiet_nan), nan);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), h);
  }
  for (; i < count; ++i) to[i] = static_cast<c10::Half>(from[i]);
}

// Threads that run one conversion at a time and block on a condition variable
// between conversions (no spinning). A conversion is done when its pieces
// are: a thread woken too late to find one goes back to sleep without being
// waited for, so a busy machine delays the caller only by the pieces running.
// A conversion that finds the pool in use, or a process forked from the one
// that started it, converts on its own thread.
class conversion_pool {
 public:
  static conversion_pool& instance() {
    note_runtime_thread();  // before the initialisation, as the executor's pool (see forked_child.hpp)
    // Leaked on purpose: the threads never end, and operators may run at exit.
    static conversion_pool* const pool = new conversion_pool;
    return *pool;
  }

  template <typename From, typename To>
  void run(void (*convert)(const From*, To*, size_t), const From* from, To* to, size_t count) {
    std::unique_lock<std::mutex> caller(caller_, std::try_to_lock);
    if (!caller.owns_lock() || getpid() != owner_ || workers_.empty()) {
      convert(from, to, count);
      return;
    }
    job j;
    j.count = count;
    j.task = [convert, from, to, count](size_t begin) {
      convert(from + begin, to + begin, std::min(piece, count - begin));
    };
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_ = &j;
      ++generation_;
    }
    wake_.notify_all();
    take_pieces(j);
    std::unique_lock<std::mutex> lock(mutex_);
    current_ = nullptr;  // threads that come later find no job
    done_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  struct job {
    std::function<void(size_t)> task;
    size_t count = 0;
    std::atomic<size_t> next{0};
  };

  conversion_pool() : owner_(getpid()) {
    // As many as the executor's, which follow HOSTXPU_THREADS and the machine's limits.
    const unsigned threads = executor_thread_count();
    for (unsigned i = 1; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // converts with the threads it could start
      }
    }
  }

  static void take_pieces(job& j) {
    for (;;) {
      const size_t begin = j.next.fetch_add(piece);
      if (begin >= j.count) return;
      j.task(begin);
    }
  }

  void work() {
    uint64_t seen = 0;
    for (;;) {
      job* j;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen && current_ != nullptr; });
        seen = generation_;
        j = current_;
        ++inside_;
      }
      take_pieces(*j);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--inside_ == 0) done_.notify_one();
    }
  }

  const pid_t owner_;
  std::vector<std::thread> workers_;
  std::mutex caller_;  // one conversion at a time
  std::mutex mutex_;   // guards what follows
  std::condition_variable wake_;
  std::condition_variable done_;
  uint64_t generation_ = 0;
  job* current_ = nullptr;
  unsigned inside_ = 0;  // threads taking pieces of the current job
};

template <typename From, typename To>
void convert(void (*convert)(const From*, To*, size_t), const From* from, To* to, size_t count) {
  if (count < alone_below)
    convert(from, to, count);
  else
    conversion_pool::instance().run(convert, from, to, count);
}

}  // namespace

void convert_half_to_float(const c10::Half* from, float* to, size_t count) {
  if (count * sizeof(float) >= stream_from_bytes)
    convert(&to_float<true>, from, to, count);
  else
    convert(&to_float<false>, from, to, count);
}
void convert_float_to_half(const float* from, c10::Half* to, size_t count) { convert(&to_half, from, to, count); }

bool convert_elements(const at::Tensor& from, const at::Tensor& to) {
  if (!from.is_non_overlapping_and_dense() || from.sizes() != to.sizes() || from.strides() != to.strides() ||
      from.is_neg() || to.is_neg())
    return false;
  const size_t count = static_cast<size_t>(from.numel());
  if (from.scalar_type() == at::kHalf && to.scalar_type() == at::kFloat)
    convert_half_to_float(from.data_ptr<c10::Half>(), to.data_ptr<float>(), count);
  else if (from.scalar_type() == at::kFloat && to.scalar_type() == at::kHalf)
    convert_float_to_half(from.data_ptr<float>(), to.data_ptr<c10::Half>(), count);
  else
    return false;
  return true;
}

}  // namespace detail
}  // namespace hostxpu
