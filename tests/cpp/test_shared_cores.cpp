// Sharing the cores with another pool: while the window is open, launches run
// on that many fewer executor threads, and on all of them again once it has
// closed; and idle threads told to stop spinning sleep at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <hostxpu/executor_threads.hpp>
#include <hostxpu/shared_cores.hpp>
#include <sycl/sycl.hpp>

#include "hostxpu/src/core/wait_point.hpp"
#include "tests/cpp/run_kernel.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// How many threads ran groups of one launch of many groups, leaving out
// `uncounted`. Each group holds its thread until `wanted` threads have taken
// part or `limit` has passed, so that every thread free to join does.
size_t threads_running_a_launch(size_t wanted, std::chrono::seconds limit,
                                std::thread::id uncounted = std::thread::id()) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  const auto give_up = clock_type::now() + limit;
  run_kernel(16 * hostxpu::executor_thread_count(), 8, [&](sycl::nd_item<1> item) {
    if (item.get_local_id(0) != 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (std::this_thread::get_id() != uncounted) seen.insert(std::this_thread::get_id());
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (seen.size() >= wanted || clock_type::now() > give_up) return;
      }
      std::this_thread::yield();
    }
  });
  return seen.size();
}

class SharedCores : public ::testing::Test {
 protected:
  void TearDown() override { hostxpu::leave_cores_until(clock_type::now(), 0); }
};

TEST_F(SharedCores, LaunchesLeaveCoresWhileTheWindowIsOpenAndTakeThemBackAfter) {
  const unsigned threads = hostxpu::executor_thread_count();
  if (threads < 4) GTEST_SKIP() << "fewer than four executor threads";
  const unsigned left = threads / 2;
  // The workers that stay, the queue's thread and the thread waiting for the launch.
  const size_t most = threads - left + 1;

  hostxpu::leave_cores_until(clock_type::now() + std::chrono::hours(1), left);
  // Asks for more threads than may come: the launch ends at the time limit.
  EXPECT_LE(threads_running_a_launch(most + 1, std::chrono::seconds(2)), most);

  hostxpu::leave_cores_until(clock_type::now(), left);
  EXPECT_GT(threads_running_a_launch(most + 1, std::chrono::seconds(60)), most);
}

// The queue's thread, which runs the launch and waits for its end, keeps a
// worker beside it; the test's thread, waiting on the queue, may help too
// and is not counted.
TEST_F(SharedCores, ALaunchStillRunsWhenMoreCoresAreAskedForThanThereAre) {
  if (hostxpu::executor_thread_count() < 2) GTEST_SKIP() << "no worker besides the queue's thread";
  hostxpu::leave_cores_until(clock_type::now() + std::chrono::hours(1), 1000);
  EXPECT_GE(threads_running_a_launch(2, std::chrono::seconds(60), std::this_thread::get_id()), 2u);
}

// What lets the executor's idle threads give their cores away at once: a
// waiter told to stop spinning sleeps, and still wakes for what it waits for.
TEST(WaitPoint, AWaiterToldToStopSpinningSleepsUntilNotified) {
  hostxpu::detail::wait_point point;
  std::atomic<bool> ready{false};
  std::thread waiter([&] { point.wait([&] { return ready.load(); }, std::chrono::hours(1)); });
  const auto give_up = clock_type::now() + std::chrono::seconds(60);
  while (point.sleepers() == 0 && clock_type::now() < give_up) {
    point.cut_spins();
    std::this_thread::yield();
  }
  EXPECT_EQ(point.sleepers(), 1);
  ready.store(true);
  point.notify_all();
  waiter.join();
}

}  // namespace
