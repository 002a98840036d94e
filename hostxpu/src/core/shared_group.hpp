// A work-group whose items several threads run at once, each taking chunks of
// consecutive local ids: what the threads share to split it and to meet at its
// barriers.
//
// A launch of fewer groups than the executor has threads would leave most
// threads idle while one thread runs a whole group item after item; splitting
// each group over several threads brings a one-group launch down to the time
// of a few items. The group's shared local memory is one area that every
// thread of the group addresses.
#pragma once
#include <atomic>
#include <cstddef>

#include "sycl/detail/group_context.hpp"

namespace hostxpu {
namespace detail {

struct shared_group {
  // Chunk c holds local ids [c x local size / chunks, (c + 1) x local size / chunks).
  size_t chunks = 1;
  std::atomic<size_t> next_chunk{0};  // the next chunk to claim

  // Items that have arrived at a barrier, summed over the group's barriers:
  // barrier b (from 1) is complete when it reaches b x local size.
  std::atomic<size_t> arrived{0};
  // Items whose thread has seen all of its items return. Any while a barrier
  // is incomplete means some item will never reach it. A thread claims chunks
  // only until its items first wait, and at a barrier waits only once no chunk
  // is left: so it never waits for items that no thread has claimed.
  std::atomic<size_t> finished{0};
  // The launch's failure flag: once set, barriers stop waiting, since items of
  // a thread that failed never arrive.
  const std::atomic<bool>* launch_failed = nullptr;
  sycl::detail::group_context context;
};

}  // namespace detail
}  // namespace hostxpu
