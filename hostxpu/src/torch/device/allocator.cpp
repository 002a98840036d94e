// XPU allocator. Memory is host memory, 64-byte aligned. A freed block may
// still be read or written by kernels queued before the free, so it is kept
// until the last events that all queues had at the time of the free have
// completed. In guard-page mode (HOSTXPU_GUARD_PAGES=1) each block ends
// within 15 bytes of an inaccessible page and released blocks stay mapped
// without access for a while, so over-reads and late reads fault at once.
#include "allocator.hpp"

#include <c10/util/Exception.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "../../core/forked_child.hpp"
#include "../../core/guard_page.hpp"
#include "../../core/settings.hpp"
#include "hostxpu/device.hpp"
#include "streams.hpp"

namespace hostxpu {
namespace detail {
namespace {

constexpr size_t alignment = 64;
constexpr size_t guard_alignment = 16;
// Released guarded blocks kept inaccessible before their addresses are given back.
constexpr size_t quarantine_blocks = 4096;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

size_t page_size() {
  static const size_t size = size_t(sysconf(_SC_PAGESIZE));
  return size;
}

struct block {
  void* base = nullptr;  // what malloc or mmap returned; null for adopted memory
  size_t mapped = 0;     // guard-page mode: bytes mapped from base, guard page included
  c10::Storage adopted;  // CPU storage whose memory this block is
};

struct quarantine {
  std::mutex mutex;
  std::deque<std::pair<void*, size_t>> regions;
};

quarantine& released_regions() {
  static auto* q = new quarantine;
  return *q;
}

// Unmapping part of a mapping that merged with its neighbours splits it, and
// that can fail when no mapping is left: the region then waits in the
// quarantine for another try.
void unmap_or_keep(std::pair<void*, size_t> region) {
  if (munmap(region.first, region.second) == 0) return;
  quarantine& q = released_regions();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.regions.push_back(region);
}

// Gives every quarantined region back; in address order, so that each one
// begins whatever mapping it has merged into and none is split.
bool drain_quarantine() {
  std::deque<std::pair<void*, size_t>> regions;
  {
    quarantine& q = released_regions();
    std::lock_guard<std::mutex> lock(q.mutex);
    regions.swap(q.regions);
  }
  std::sort(regions.begin(), regions.end());
  for (const auto& region : regions) unmap_or_keep(region);
  return !regions.empty();
}

// Guard-page mode: the block's pages, then one inaccessible page. Each block
// costs memory mappings (see core/guard_page.hpp); when none is left, the
// quarantine gives its mappings back and the allocation tries once more. A
// block never goes out without its guard page.
void* map_guarded(size_t data_bytes, size_t mapped, int& error) {
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    error = errno;
    return nullptr;
  }
  error = make_inaccessible(static_cast<char*>(base) + data_bytes, page_size());
  if (error == 0) return base;
  unmap_or_keep({base, mapped});
  return nullptr;
}

[[noreturn]] void guarded_allocation_failed(size_t bytes, int error) {
  // Short of mappings, not of memory: the limit is what to raise.
  const long limit = mapping_limit();
  if (error == ENOMEM && limit > 0 && mappings_in_use() + 16 >= limit)
    TORCH_CHECK(false, "XPU allocation of ", bytes,
                " bytes failed in guard-page mode: no memory mapping is left for the buffer and its "
                "guard page (", mapping_usage(), "; each live guarded buffer can take two). "
                "Release tensors, raise vm.max_map_count, or unset HOSTXPU_GUARD_PAGES");
  TORCH_CHECK_WITH(OutOfMemoryError, false, "XPU out of memory: tried to allocate ", bytes, " bytes (",
                   std::strerror(error), ")");
}

block* allocate_block(size_t bytes, void** data) {
  auto* b = new block;
  if (!guard_pages_enabled()) {
    if (posix_memalign(&b->base, alignment, round_up(bytes, alignment)) != 0) {
      delete b;
      TORCH_CHECK_WITH(OutOfMemoryError, false, "XPU out of memory: tried to allocate ", bytes,
                       " bytes");
    }
    *data = b->base;
    return b;
  }
  const size_t span = round_up(bytes, guard_alignment);
  const size_t data_bytes = round_up(span, page_size());
  b->mapped = data_bytes + page_size();
  int error = 0;
  b->base = map_guarded(data_bytes, b->mapped, error);
  if (b->base == nullptr && error == ENOMEM && drain_quarantine())
    b->base = map_guarded(data_bytes, b->mapped, error);
  if (b->base == nullptr) {
    delete b;
    guarded_allocation_failed(bytes, error);
  }
  *data = static_cast<char*>(b->base) + data_bytes - span;
  return b;
}

void release_block(block* b) {
  if (b->mapped != 0) {
    // Drop the pages but keep the addresses, without access. Without a
    // mapping left for that, the addresses go back at once.
    if (mmap(b->base, b->mapped, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) ==
        MAP_FAILED) {
      unmap_or_keep({b->base, b->mapped});
    } else {
      quarantine& q = released_regions();
      std::pair<void*, size_t> oldest{nullptr, 0};
      {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.regions.emplace_back(b->base, b->mapped);
        if (q.regions.size() > quarantine_blocks) {
          oldest = q.regions.front();
          q.regions.pop_front();
        }
      }
      if (oldest.first != nullptr) unmap_or_keep(oldest);
    }
  } else {
    std::free(b->base);
  }
  delete b;  // releases an adopted CPU storage
}

struct pending_free {
  block* b;
  std::vector<sycl::event> events;
};

struct free_list {
  std::mutex mutex;
  // Oldest first. Each entry waits for the queues' last events at its free,
  // which are never earlier than those of the entries before it, so entries
  // complete in order.
  std::deque<pending_free> pending;
};

free_list& frees() {
  static auto* list = new free_list;
  return *list;
}

// Made at load, and their locks held across fork(): a child frees memory
// whatever its parent was doing.
const bool free_locks_held_across_fork = [] {
  hold_across_fork(frees().mutex, "pending frees");
  hold_across_fork(released_regions().mutex, "guard-page quarantine");
  return true;
}();

bool all_complete(const std::vector<sycl::event>& events) {
  for (const sycl::event& e : events)
    if (!e.is_complete()) return false;
  return true;
}

// Takes the completed entries off the front of the list.
void take_completed(std::deque<pending_free>& pending, std::vector<block*>& done) {
  while (!pending.empty() && all_complete(pending.front().events)) {
    done.push_back(pending.front().b);
    pending.pop_front();
  }
}

void free_block(void* context) {
  auto* b = static_cast<block*>(context);
  // In a forked child no queued work runs that could still use it.
  if (in_forked_child()) return release_block(b);
  std::vector<sycl::event> events = last_events_of_all_queues();
  events.erase(std::remove_if(events.begin(), events.end(),
                              [](const sycl::event& e) { return e.is_complete(); }),
               events.end());
  std::vector<block*> done;
  {
    free_list& list = frees();
    std::lock_guard<std::mutex> lock(list.mutex);
    take_completed(list.pending, done);
    if (events.empty())
      done.push_back(b);
    else
      list.pending.push_back({b, std::move(events)});
  }
  // Outside the lock: an adopted storage may own further XPU memory.
  for (block* d : done) release_block(d);
}

class xpu_device_allocator final : public c10::Allocator {
 public:
  explicit xpu_device_allocator(c10::DeviceIndex device) : device_(device) {}

  c10::DataPtr allocate(size_t bytes) const override {
    check_not_forked_child();
    release_completed_frees();
    const c10::Device device(c10::DeviceType::XPU, device_);
    if (bytes == 0) return c10::DataPtr(nullptr, device);
    void* data = nullptr;
    block* b = allocate_block(bytes, &data);
    return c10::DataPtr(data, b, &free_block, device);
  }

  c10::DeleterFnPtr raw_deleter() const override { return nullptr; }

 private:
  c10::DeviceIndex device_;
};

// What the framework finds under the device type: allocates on the current device.
class xpu_current_device_allocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(size_t bytes) const override {
    return device_allocator(current_device_index())->allocate(bytes);
  }
  c10::DeleterFnPtr raw_deleter() const override { return nullptr; }
};

xpu_current_device_allocator* registered_allocator() {
  static auto* allocator = new xpu_current_device_allocator;
  return allocator;
}

const bool registered = [] {
  c10::SetAllocator(c10::DeviceType::XPU, registered_allocator());
  return true;
}();

}  // namespace

c10::Allocator* device_allocator(c10::DeviceIndex device) {
  static xpu_device_allocator** table = [] {
    auto** t = new xpu_device_allocator*[max_devices];
    for (int i = 0; i < max_devices; ++i) t[i] = new xpu_device_allocator(c10::DeviceIndex(i));
    return t;
  }();
  return table[device];
}

c10::DataPtr adopt_cpu_storage(const c10::Storage& cpu, c10::DeviceIndex device) {
  const c10::Device xpu(c10::DeviceType::XPU, device);
  const size_t bytes = cpu.nbytes();
  if (cpu.data() == nullptr || bytes == 0) return c10::DataPtr(nullptr, xpu);
  if (guard_pages_enabled()) {
    c10::DataPtr copy = device_allocator(device)->allocate(bytes);
    std::memcpy(copy.get(), cpu.data(), bytes);
    return copy;
  }
  auto* b = new block;
  b->adopted = cpu;
  return c10::DataPtr(cpu.data(), b, &free_block, xpu);
}

void release_completed_frees() {
  std::vector<block*> done;
  {
    free_list& list = frees();
    std::lock_guard<std::mutex> lock(list.mutex);
    take_completed(list.pending, done);
  }
  for (block* d : done) release_block(d);
}

namespace {
// Made at load, as the locks above: a child forked while another thread made
// one of them would wait for that thread forever.
const bool allocator_statics_made = [] {
  page_size();
  device_allocator(0);
  guard_pages_enabled();
  return true;
}();
}  // namespace

}  // namespace detail

bool guard_pages_enabled() {
  static const bool enabled = detail::integer_setting("HOSTXPU_GUARD_PAGES", 0, 1, 0, "0 or 1") == 1;
  return enabled;
}

}  // namespace hostxpu
