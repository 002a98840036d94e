// This machine's read limit for a byte count: the median time a plain read of that many bytes
// takes, split over the executor's thread count, with 32-byte vector loads. Each timed read
// goes to the next of several copies whose total exceeds 512 MiB, so the bytes come from memory
// as the weights of a model with many layers do. Prints only.
//
//   bench_read_limit [--threads T] [--repeats R] BYTES...
//
// One line per byte count: "<bytes> <median ms> <min ms>". T defaults to the executor's own
// thread count (HOSTXPU_THREADS or one fewer than the cores); the calling thread is one of them.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostxpu/executor_threads.hpp"

namespace {

constexpr size_t min_pool_bytes = size_t(512) << 20;
constexpr size_t chunk_bytes = 64 * 1024;  // what a thread takes at a time

struct free_deleter {
  void operator()(unsigned char* p) const noexcept { std::free(p); }
};
using buffer = std::unique_ptr<unsigned char, free_deleter>;

// Sums 32-byte words of [begin, end) in four independent chains, so loads, not adds, bind.
__attribute__((noinline)) __m256i read_range(const unsigned char* begin, const unsigned char* end) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (const unsigned char* p = begin; p < end; p += 128) {
    a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
    b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 32)));
    c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 64)));
    d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 96)));
  }
  return _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
}

// Threads that read a buffer together, taking 64 KiB chunks in turn as the executor's workers
// take work-groups, started and awaited by spinning, as those workers spin between back-to-back
// launches. A read ends when its chunks are done, whoever read them: a thread the scheduler
// holds back (this machine is shared) delays at most the chunk it holds.
class readers {
 public:
  explicit readers(unsigned threads) {
    for (unsigned t = 1; t < threads; ++t) helpers_.emplace_back([this] { serve(); });
  }
  ~readers() {
    stop_.store(true);
    round_.fetch_add(1);
    for (std::thread& h : helpers_) h.join();
  }

  // Reads `bytes` (whole chunks) at p once, all threads together; returns the seconds it took.
  double read(const unsigned char* p, size_t bytes) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t round = round_.load() + 1;
    ticket_.store(closed);  // a late thread of the last read takes nothing of this one
    source_.store(p);
    chunks_.store(bytes / chunk_bytes);
    done_.store(0);
    ticket_.store(round << 32);
    round_.store(round);
    read_chunks(round);
    while (done_.load() != chunks_.load()) _mm_pause();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  uint64_t checksum() const { return checksum_.load(); }

 private:
  static constexpr uint64_t closed = ~uint64_t(0);

  void serve() {
    uint64_t seen = 0;
    for (;;) {
      uint64_t now;
      while ((now = round_.load()) == seen) _mm_pause();
      seen = now;
      if (stop_.load()) return;
      read_chunks(now);
    }
  }

  // Takes chunks of `round` until none is left; a ticket is only taken while its round's
  // chunk count and source stand.
  void read_chunks(uint64_t round) {
    __m256i sum = _mm256_setzero_si256();
    for (;;) {
      uint64_t t = ticket_.load();
      if (t >> 32 != round || (t & 0xFFFFFFFFu) >= chunks_.load()) break;
      if (!ticket_.compare_exchange_weak(t, t + 1)) continue;
      const unsigned char* chunk = source_.load() + (t & 0xFFFFFFFFu) * chunk_bytes;
      sum = _mm256_add_epi64(sum, read_range(chunk, chunk + chunk_bytes));
      done_.fetch_add(1);
    }
    checksum_.fetch_add(uint64_t(_mm256_extract_epi64(sum, 0)), std::memory_order_relaxed);
  }

  std::vector<std::thread> helpers_;
  std::atomic<uint64_t> round_{0};
  std::atomic<uint64_t> ticket_{closed};  // round << 32 | next chunk
  std::atomic<const unsigned char*> source_{nullptr};
  std::atomic<size_t> chunks_{0};
  std::atomic<size_t> done_{0};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> checksum_{0};
};

struct timing {
  double median, min;
};

timing time_reads(readers& r, size_t bytes, int repeats) {
  const size_t rounded = bytes / chunk_bytes * chunk_bytes;
  const size_t count = std::max<size_t>(2, (min_pool_bytes + rounded - 1) / rounded + 1);
  std::vector<buffer> copies;
  for (size_t i = 0; i < count; ++i) {
    copies.emplace_back(static_cast<unsigned char*>(std::aligned_alloc(4096, rounded)));
    if (!copies.back()) {
      std::fprintf(stderr, "bench_read_limit: cannot allocate %zu bytes\n", rounded);
      std::exit(1);
    }
    std::memset(copies.back().get(), int(i + 1), rounded);  // every page mapped before timing
  }
  for (size_t i = 0; i < std::max<size_t>(count, 20); ++i) r.read(copies[i % count].get(), rounded);
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) times.push_back(r.read(copies[size_t(i) % count].get(), rounded));
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_read_limit [--threads T] [--repeats R] BYTES...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 0;
  int repeats = 50;
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--threads" || arg == "--repeats") && i + 1 < argc) {
      const long value = std::strtol(argv[++i], nullptr, 10);
      if (value < 1) usage();
      if (arg == "--threads")
        threads = unsigned(value);
      else
        repeats = int(value);
    } else {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(arg.c_str(), &end, 10);
      if (!end || *end || value < chunk_bytes) usage();
      sizes.push_back(size_t(value));
    }
  }
  if (sizes.empty()) usage();
  if (threads == 0) threads = hostxpu::executor_thread_count();

  readers r(threads);
  std::printf("# read limit: %u threads, 32-byte loads, copies of at least %zu MiB in all\n", threads,
              min_pool_bytes >> 20);
  for (size_t bytes : sizes) {
    const timing t = time_reads(r, bytes, repeats);
    std::printf("%zu %.4f %.4f\n", bytes, t.median * 1e3, t.min * 1e3);
    std::fflush(stdout);
  }
  if (r.checksum() == 42) std::printf("#\n");  // keeps the reads
  return 0;
}
