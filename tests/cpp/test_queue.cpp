// The in-order asynchronous queue and its events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sycl/sycl.hpp>

namespace {

// A kernel's items hold here until the test opens the gate.
struct gate {
  std::atomic<bool> open{false};
  // Yielding in the loop gives the core to other threads while items are held. The gate is never
  // closed again, so items that arrive after the store pass on their first load.
  void pass() const {
    while (!open.load()) std::this_thread::yield();
  }
};

TEST(Queue, SubmitReturnsBeforeTheKernelEndsAndCommandsRunInOrder) {
  gate g;
  std::mutex m;
  std::vector<int> log;
  sycl::queue q;
  sycl::event first = q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(32, 8), [&](sycl::nd_item<1>) {
      g.pass();
      std::lock_guard<std::mutex> lock(m);
      log.push_back(1);
    });
  });
  sycl::event second = q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(1, 1), [&](sycl::nd_item<1>) {
      std::lock_guard<std::mutex> lock(m);
      log.push_back(2);
    });
  });
  // The closed gate makes these checks independent of timing: no item of the first command can
  // finish, and the second is queued behind it. A fatal assertion here would return with the gate
  // still shut and the items held.
  EXPECT_FALSE(first.is_complete());
  EXPECT_FALSE(second.is_complete());
  EXPECT_EQ(second.end_time_ns(), 0u);
  g.open = true;
  // Waiting for the second command alone is enough, since an in-order queue must have ended the
  // first one before it. After that no item touches the log, so it is read without the lock.
  second.wait();
  EXPECT_TRUE(first.is_complete());
  // The first launch has 32 items in 4 groups of 8, each logging a 1 in any order among
  // themselves. The single 2 must come last.
  std::vector<int> want(32, 1);
  want.push_back(2);
  EXPECT_EQ(log, want);
  EXPECT_GT(first.start_time_ns(), 0u);
  EXPECT_LE(first.start_time_ns(), first.end_time_ns());
  EXPECT_LE(first.end_time_ns(), second.start_time_ns());
  EXPECT_LE(second.start_time_ns(), second.end_time_ns());
}

TEST(Queue, WaitDrainsEverythingSubmitted) {
  constexpr int commands = 200;
  std::vector<int> position(commands, -1);
  std::atomic<int> next{0};
  sycl::queue q;
  EXPECT_TRUE(q.ext_oneapi_get_last_event().is_complete());  // nothing submitted yet
  sycl::event last;
  for (int i = 0; i < commands; ++i)
    last = q.submit([&, i](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(4, 4), [&, i](sycl::nd_item<1> it) {
        // Each command is one group of 4 items, and only local item 0 draws a number, so next
        // rises by one per command. Command 7 gets position 7 only if exactly 7 commands ran
        // before it.
        if (it.get_local_id(0) == 0) position[i] = next++;
      });
    });
  q.wait();
  for (int i = 0; i < commands; ++i) ASSERT_EQ(position[i], i);
  EXPECT_EQ(q.ext_oneapi_get_last_event().impl(), last.impl());
  EXPECT_TRUE(last.is_complete());
}

TEST(Queue, EventOfADestroyedQueueCompletesAndTheCommandKeepsItsKernel) {
  gate g;
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  sycl::event e;
  {
    sycl::queue q;
    e = q.submit([&](sycl::handler& h) {
      // The token is captured by value, so the kernel object owns a reference, while the gate is
      // captured by reference and must outlive the launch.
      h.parallel_for(sycl::nd_range<1>(8, 4), [&g, token](sycl::nd_item<1>) { g.pass(); });
    });
  }
  // With the test's own reference dropped, watch stays alive only through the kernel's copy. The
  // queue is already gone and the gate still shut, so its destructor cannot have waited for the
  // kernel.
  token.reset();
  EXPECT_FALSE(watch.expired());  // the pending command holds the kernel object
  EXPECT_FALSE(e.is_complete());
  g.open = true;
  e.wait();
  EXPECT_TRUE(e.is_complete());
  EXPECT_TRUE(watch.expired());  // released before the event completed
}

TEST(Queue, QueuesDoNotWaitForEachOther) {
  gate g;
  std::atomic<int> runs{0};
  sycl::queue stuck, free_running;
  sycl::event held = stuck.submit(
      [&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(1, 1), [&](sycl::nd_item<1>) { g.pass(); }); });
  free_running.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(64 * 16, 16), [&](sycl::nd_item<1>) { ++runs; });
  });
  free_running.wait();
  EXPECT_EQ(runs.load(), 64 * 16);
  EXPECT_FALSE(held.is_complete());
  // The gate must open before the wait on stuck, which would otherwise never return.
  g.open = true;
  stuck.wait();
}

TEST(Queue, SubmissionsFromManyThreadsEachKeepTheirOrder) {
  constexpr int threads = 4, per_thread = 100;
  std::mutex m;
  std::vector<std::vector<int>> ran(threads);
  sycl::queue q;
  std::vector<std::thread> submitters;
  for (int t = 0; t < threads; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        q.submit([&, t, i](sycl::handler& h) {
          h.parallel_for(sycl::nd_range<1>(1, 1), [&, t, i](sycl::nd_item<1>) {
            std::lock_guard<std::mutex> lock(m);
            ran[t].push_back(i);
          });
        });
    });
  // Joining first ensures that all 400 submissions are made before the wait that has to cover
  // them.
  for (std::thread& s : submitters) s.join();
  q.wait();
  std::vector<int> in_order(per_thread);
  for (int i = 0; i < per_thread; ++i) in_order[i] = i;
  for (int t = 0; t < threads; ++t) EXPECT_EQ(ran[t], in_order) << "thread " << t;
}

TEST(Event, DefaultEventIsComplete) {
  sycl::event e;
  EXPECT_TRUE(e.is_complete());
  e.wait();
  EXPECT_EQ(e.kernel_name(), "");
}

}  // namespace

// A thread waiting for a launch runs some of its groups instead of only
// polling, and only those of the launch it waits for. The items run elsewhere
// hold their threads until the waiting thread has run one (or 10 s have
// passed), so that the launch has groups left whenever the waiter comes.
TEST(Event, TheWaitingThreadRunsGroupsOfItsLaunch) {
  sycl::queue q, other;
  const std::thread::id waiter = std::this_thread::get_id();
  std::atomic<bool> waiting_for_q{false};
  std::atomic<int> by_waiter{0}, other_by_waiter{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  other.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(64 * 16, 16), [&](sycl::nd_item<1>) {
      // The flag limits the count to the time spent waiting for q.
      if (std::this_thread::get_id() == waiter && waiting_for_q.load()) ++other_by_waiter;
    });
  });
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(256 * 16, 16), [&](sycl::nd_item<1>) {
      if (std::this_thread::get_id() == waiter) {
        ++by_waiter;
        return;
      }
      while (by_waiter.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    });
  });
  waiting_for_q = true;
  q.wait();
  // Cleared before the next wait, in which this thread may rightly run groups of the other launch.
  waiting_for_q = false;
  other.wait();
  EXPECT_GT(by_waiter.load(), 0);
  EXPECT_EQ(other_by_waiter.load(), 0);
}
