// Failures of a launch after submit() has returned: kept on the queue and
// raised by the waits that cover the launch, in each thread once, while the
// process and the queue go on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <hostxpu/executor_threads.hpp>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

namespace {

using sycl::ext::intel::esimd::barrier;

// Items of group `failing` throw before any barrier, on a worker thread or the
// queue's own: either way the launch fails.
sycl::event launch_throwing(sycl::queue& q, size_t groups, size_t failing) {
  return q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(groups * 4, 4), [=](sycl::nd_item<1> item) {
      if (item.get_group(0) == failing) throw std::runtime_error("item failed");
    });
  });
}

sycl::event launch_counting(sycl::queue& q, std::atomic<int>& items) {
  return q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(64, 8), [&items](sycl::nd_item<1>) { ++items; });
  });
}

void expect_raised(sycl::queue& q, const char* text, int code) {
  try {
    q.wait();
    ADD_FAILURE() << "the wait raised nothing";
  } catch (const sycl::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    EXPECT_EQ(e.get_cl_code(), code);
  }
}

struct failing_group {
  size_t groups, failing;
};

class QueueErrors : public testing::TestWithParam<failing_group> {};

TEST_P(QueueErrors, AreRaisedOnceByTheNextWaitAndLaterCommandsRun) {
  sycl::queue q;
  std::atomic<int> before{0}, after{0};
  sycl::event first = launch_counting(q, before);
  sycl::event failed = launch_throwing(q, GetParam().groups, GetParam().failing);
  sycl::event later = launch_counting(q, after);
  first.wait();  // the failure is of a later command
  expect_raised(q, "item failed", sycl::detail::out_of_resources);
  q.wait();  // reported already
  failed.wait();
  EXPECT_TRUE(later.is_complete());
  EXPECT_EQ(before.load(), 64);
  EXPECT_EQ(after.load(), 64);
}

TEST_P(QueueErrors, AreRaisedByTheWaitOnTheFailedEvent) {
  sycl::queue q;
  sycl::event failed = launch_throwing(q, GetParam().groups, GetParam().failing);
  EXPECT_THROW(failed.wait(), sycl::runtime_error);
  q.wait();
}

INSTANTIATE_TEST_SUITE_P(OnTheQueueThreadOrAWorker, QueueErrors,
                         testing::Values(failing_group{1, 0}, failing_group{64, 0}, failing_group{64, 63}),
                         [](const testing::TestParamInfo<failing_group>& info) {
                           return "group" + std::to_string(info.param.failing) + "of" +
                                  std::to_string(info.param.groups);
                         });

TEST(QueueErrors, StayWithTheirQueue) {
  sycl::queue failing, other;
  std::atomic<int> items{0};
  launch_throwing(failing, 1, 0);
  launch_counting(other, items);
  other.wait();
  EXPECT_EQ(items.load(), 64);
  EXPECT_THROW(failing.wait(), sycl::runtime_error);
}

std::string raised_by(const std::function<void()>& wait) {
  try {
    wait();
    return "";
  } catch (const sycl::runtime_error& e) {
    return e.what();
  }
}

sycl::event launch_failing_with(sycl::queue& q, std::string what) {
  return q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(8, 4), [what](sycl::nd_item<1>) { throw std::runtime_error(what); });
  });
}

// Each wait that covers a failure raises it in each thread once; the
// submitting thread learns of it whichever thread waited first, and once it
// has, the failure is forgotten.
TEST(QueueErrors, AreRaisedInEachThreadOnceUntilTheSubmittingThreadHasSeenThem) {
  sycl::queue q;
  launch_failing_with(q, "main's launch failed");
  const auto in_thread = [&q] {
    std::string raised;
    std::thread([&] {
      raised = raised_by([&] { q.wait(); });
      raised += "|" + raised_by([&] { q.wait(); });
    }).join();
    return raised;
  };
  const std::string first_wait_only = "main's launch failed|";
  EXPECT_NE(in_thread().find(first_wait_only), std::string::npos);
  EXPECT_NE(in_thread().find(first_wait_only), std::string::npos);
  EXPECT_NE(raised_by([&] { q.wait(); }).find("main's launch failed"), std::string::npos);
  EXPECT_EQ(raised_by([&] { q.wait(); }), "");
  EXPECT_EQ(in_thread(), "|");  // forgotten
  std::atomic<int> items{0};
  launch_counting(q, items);
  q.wait();
  EXPECT_EQ(items.load(), 64);
}

// Threads with a queue each, whose launches all fail, then each wait for
// every queue, as a device-wide synchronisation does, their own last: each
// thread learns of its own failure, whichever threads waited for it first, and
// of another's at most once; later waits raise nothing and later launches run.
TEST(QueueErrors, EveryThreadLearnsOfItsOwnFailureWhateverTheOtherThreadsWait) {
  constexpr int threads = 6;
  std::vector<sycl::queue> queues(threads);
  std::vector<std::vector<std::string>> raised(threads), raised_later(threads);
  std::atomic<int> submitted{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      launch_failing_with(queues[t], "failure " + std::to_string(t));
      ++submitted;
      while (submitted.load() < threads) std::this_thread::yield();
      for (std::vector<std::string>* round : {&raised[t], &raised_later[t]})
        for (int k = 1; k <= threads; ++k)
          round->push_back(raised_by([&] { queues[(t + k) % threads].wait(); }));
    });
  for (std::thread& r : running) r.join();
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    for (int k = 1; k <= threads; ++k) {
      const int of = (t + k) % threads;
      const std::string& got = raised[t][size_t(k - 1)];
      if (of == t || !got.empty())
        EXPECT_NE(got.find("failure " + std::to_string(of)), std::string::npos) << "queue " << of << ": " << got;
    }
    EXPECT_EQ(raised_later[t], std::vector<std::string>(threads, ""));
  }
  for (sycl::queue& q : queues) {
    std::atomic<int> items{0};
    launch_counting(q, items);
    q.wait();
    EXPECT_EQ(items.load(), 64);
  }
}

// A one-group launch split over several threads, where the items of every
// thread but the first one's throw: the first thread's items, parked at the
// barrier, are let go instead of waiting for items that never come, and the
// launch fails. The first item holds its thread until another thread's item
// has thrown (or 20 s have passed), so that the group is split whether or not
// the other threads get a CPU in time.
TEST(QueueErrors, AFailingPartOfASplitGroupFailsTheLaunchWithoutAHang) {
  if (hostxpu::executor_thread_count() < 2) GTEST_SKIP() << "one executor thread: no group is split";
  alarm(60);  // a hang ends the process, and the test with it
  sycl::queue q;
  std::atomic<std::thread::id> first_thread{};
  std::atomic<bool> thrown{false};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(128, 128), [&](sycl::nd_item<1>) {
      const std::thread::id me = std::this_thread::get_id();
      std::thread::id none;
      if (first_thread.compare_exchange_strong(none, me)) {
        while (!thrown.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      } else if (me != first_thread.load()) {
        thrown = true;
        throw std::runtime_error("part failed");
      }
      barrier();
    });
  });
  expect_raised(q, "part failed", sycl::detail::out_of_resources);
  alarm(0);
  std::atomic<int> items{0};
  launch_counting(q, items);
  q.wait();
  EXPECT_EQ(items.load(), 64);
}

// The sanitizers' shadow memory needs more address space than any such limit.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
size_t mapped_bytes() {
  size_t pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm) {
    if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * size_t(sysconf(_SC_PAGESIZE));
}

// A group that reaches a barrier needs work-item stacks; without address space
// for them its launch fails at the wait, and once there is room it runs. In a
// fresh process (a death test's), where no thread has stacks yet and none of
// an earlier test ends meanwhile, giving address space back.
std::string stacks_without_room_then_with_room() {
  sycl::queue q;
  std::atomic<int> items{0};
  launch_counting(q, items);  // the threads exist, with no stacks yet
  q.wait();
  const auto barrier_launch = [&] {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(128, 128), [&items](sycl::nd_item<1>) {
        barrier();
        ++items;
      });
    });
  };
  rlimit saved;
  if (getrlimit(RLIMIT_AS, &saved) != 0) return "getrlimit failed";
  rlimit tight = saved;
  tight.rlim_cur = mapped_bytes() + (16u << 20);
  if (setrlimit(RLIMIT_AS, &tight) != 0) return "setrlimit failed";
  barrier_launch();
  std::string problems;
  try {
    q.wait();
    problems += "the wait raised nothing; ";
  } catch (const sycl::runtime_error& e) {
    if (std::string(e.what()).find("work-item stacks") == std::string::npos ||
        e.get_cl_code() != sycl::detail::out_of_resources)
      problems += std::string("raised ") + e.what() + "; ";
  }
  if (setrlimit(RLIMIT_AS, &saved) != 0) return problems + "setrlimit failed";
  items = 0;
  barrier_launch();
  q.wait();
  if (items.load() != 128) problems += "ran " + std::to_string(items.load()) + " of 128 items";
  return problems;
}

TEST(QueueErrorsDeathTest, StacksThatCannotBeMappedFailTheLaunchUntilThereIsRoom) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problems = stacks_without_room_then_with_room();
        std::fprintf(stderr, "%s\n", problems.empty() ? "as expected" : problems.c_str());
        std::exit(problems.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "as expected");
}
#endif

}  // namespace
