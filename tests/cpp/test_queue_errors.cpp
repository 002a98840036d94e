// Failures of a launch after submit() has returned: raised to the submitting
// thread by its first wait that covers the launch, and by every wait on the
// failed command's event, while the process and the queue go on; other
// threads' waits on the queue raise nothing.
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

#include "controlled_allocations.hpp"
#include "hostxpu/src/core/testing_hooks.hpp"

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

TEST_P(QueueErrors, AreRaisedOnceByTheQueuesNextWaitAndByEveryWaitOnTheirEvent) {
  sycl::queue q;
  std::atomic<int> before{0}, after{0};
  sycl::event first = launch_counting(q, before);
  sycl::event failed = launch_throwing(q, GetParam().groups, GetParam().failing);
  sycl::event later = launch_counting(q, after);
  first.wait();  // the failure is of a later command
  expect_raised(q, "item failed", sycl::detail::out_of_resources);
  q.wait();  // reported already
  EXPECT_THROW(failed.wait(), sycl::runtime_error);
  EXPECT_THROW(failed.wait(), sycl::runtime_error);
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

std::string in_another_thread(const std::function<std::string()>& f) {
  std::string got;
  std::thread([&] { got = f(); }).join();
  return got;
}

// Another thread's waits on the queue raise nothing, before the submitting
// thread has seen the failure or after; waits on the failed event raise it in
// any thread, each time.
TEST(QueueErrors, AreRaisedToTheSubmittingThreadAndByWaitsOnTheirEvent) {
  sycl::queue q;
  sycl::event failed = launch_failing_with(q, "main's launch failed");
  const auto queue_wait = [&q] { return raised_by([&] { q.wait(); }); };
  const auto event_waits = [&failed] {
    return raised_by([&] { failed.wait(); }) + "|" + raised_by([&] { failed.wait(); });
  };
  EXPECT_EQ(in_another_thread(queue_wait), "");
  EXPECT_NE(in_another_thread(event_waits).find("main's launch failed|hostxpu: kernel"), std::string::npos);
  EXPECT_NE(queue_wait().find("main's launch failed"), std::string::npos);
  EXPECT_EQ(queue_wait(), "");
  EXPECT_EQ(in_another_thread(queue_wait), "");
  EXPECT_NE(raised_by([&] { failed.wait(); }).find("main's launch failed"), std::string::npos);
  EXPECT_NE(in_another_thread(event_waits).find("main's launch failed|hostxpu: kernel"), std::string::npos);
  std::atomic<int> items{0};
  launch_counting(q, items);
  q.wait();
  EXPECT_EQ(items.load(), 64);
}

// The error names the kernel by its SYCL name, which the launch trace holds,
// and as C++ spells it.
TEST(QueueErrors, NameTheKernelAsTheTraceDoesAndReadably) {
  sycl::queue q;
  sycl::event failed = launch_failing_with(q, "failed");
  const std::string raised = raised_by([&] { q.wait(); });
  EXPECT_NE(raised.find("hostxpu: kernel " + failed.kernel_name() +
                        " ((anonymous namespace)::launch_failing_with(sycl::queue&, std::string)::"
                        "{lambda(sycl::handler&)#1}::operator()(sycl::handler&) const::"
                        "{lambda(sycl::nd_item<1>)#1}) could not run: failed"),
            std::string::npos)
      << raised;
}

// One wait that covers another thread's failure and then one of this
// thread's raises this thread's, and leaves the other's to its submitter.
TEST(QueueErrors, AWaitRaisesItsThreadsOwnFailurePastAnotherThreadsEarlierOne) {
  sycl::queue q;
  std::atomic<int> step{0};
  std::string others;
  std::thread other([&] {
    launch_failing_with(q, "the other thread's launch failed");
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    others = raised_by([&] { q.wait(); });
  });
  while (step.load() != 1) std::this_thread::yield();
  launch_failing_with(q, "main's launch failed");
  const std::string mine = raised_by([&] { q.wait(); });
  step = 2;
  other.join();
  EXPECT_NE(mine.find("main's launch failed"), std::string::npos) << mine;
  EXPECT_EQ(mine.find("the other thread's"), std::string::npos) << mine;
  EXPECT_NE(others.find("the other thread's launch failed"), std::string::npos) << others;
  EXPECT_EQ(others.find("main's"), std::string::npos) << others;
}

// A thread that submitted failing launches and ended without waiting: its
// failures reach no other thread's wait, and from the next wait on the queue
// keeps nothing of them (the test build counts what it keeps); their events
// still raise them.
TEST(QueueErrors, OfAThreadThatEndedWithoutWaitingReachNoOtherThread) {
  sycl::queue q;
  std::vector<sycl::event> failed;
  size_t kept_before_the_end = 0;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) failed.push_back(launch_failing_with(q, "an ended thread's launch failed"));
    for (const sycl::event& e : failed)
      while (!e.is_complete()) std::this_thread::yield();
#if defined(HOSTXPU_TESTING)
    kept_before_the_end = hostxpu::testing::kept_failures(q);
#endif
  }).join();
  for (int t = 0; t < 40; ++t) EXPECT_EQ(in_another_thread([&] { return raised_by([&] { q.wait(); }); }), "") << t;
  EXPECT_EQ(raised_by([&] { q.wait(); }), "");
#if defined(HOSTXPU_TESTING)
  EXPECT_EQ(kept_before_the_end, 3u);
  EXPECT_EQ(hostxpu::testing::kept_failures(q), 0u);
#endif
  for (const sycl::event& e : failed) EXPECT_THROW(e.wait(), sycl::runtime_error);
}

// Past as many later failures as a queue keeps of one thread: the failed
// event still raises its own, and the submitter's wait the later ones.
TEST(QueueErrors, AFailedEventRaisesItsFailureWhateverFailedAfterIt) {
  sycl::queue q;
  sycl::event first = launch_failing_with(q, "the first launch failed");
  for (int i = 0; i < 300; ++i) launch_failing_with(q, "a later launch failed");
  std::thread([&] {
    for (int i = 0; i < 300; ++i) launch_failing_with(q, "another thread's launch failed");
    raised_by([&] { q.wait(); });
  }).join();
  const std::string raised = raised_by([&] { q.wait(); });
  EXPECT_NE(raised.find("a later launch failed"), std::string::npos) << raised;
  EXPECT_EQ(raised.find("another thread's"), std::string::npos) << raised;
  EXPECT_NE(raised_by([&] { first.wait(); }).find("the first launch failed"), std::string::npos);
  EXPECT_NE(in_another_thread([&] { return raised_by([&] { first.wait(); }); }).find("the first launch failed"),
            std::string::npos);
}

// Threads with a queue each, whose launches all fail, then each wait for
// every queue, as a device-wide synchronisation does, their own last: each
// thread learns of its own failure, whichever threads waited for it first, and
// of no other; later waits raise nothing and later launches run.
TEST(QueueErrors, EveryThreadLearnsOfItsOwnFailureAndOfNoOther) {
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
      if (of == t)
        EXPECT_NE(got.find("failure " + std::to_string(of)), std::string::npos) << "queue " << of << ": " << got;
      else
        EXPECT_EQ(got, "") << "queue " << of;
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

// Runs `check` in a fresh process (a death test's), which passes if `check`
// reports no problems.
void expect_no_problems_in_a_fresh_process(std::string (*check)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problems = check();
        std::fprintf(stderr, "%s\n", problems.empty() ? "as expected" : problems.c_str());
        std::exit(problems.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "as expected");
}

// A launch fails for want of memory, and no allocation succeeds while the
// queue's thread records the failure: the process goes on, the submitter's
// next wait and every wait on the event raise it, and later launches run. In
// a fresh process (a death test's), which the recording ends if it needs
// memory, with a time limit.
std::string failure_recorded_without_memory() {
  alarm(60);
  sycl::queue q;
  std::atomic<int> items{0};
  launch_counting(q, items);  // the queue's thread and the executor exist
  q.wait();
  sycl::event failed = q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(4, 4), [](sycl::nd_item<1> item) {
      if (item.get_local_id(0) != 0) return;
      allocations::failing = true;
      throw std::bad_alloc();
    });
  });
  while (!failed.is_complete()) std::this_thread::yield();
  allocations::failing = false;
  std::string problems;
  const std::pair<const char*, std::function<void()>> waits[] = {
      {"the queue's wait", [&] { q.wait(); }},
      {"the event's wait", [&] { failed.wait(); }},
      {"the event's next wait", [&] { failed.wait(); }},
  };
  for (const auto& [wait, f] : waits) {
    try {
      f();
      problems += std::string(wait) + " raised nothing; ";
    } catch (const sycl::runtime_error& e) {
      if (std::string(e.what()).find("could not run") == std::string::npos ||
          e.get_cl_code() != sycl::detail::out_of_host_memory)
        problems += std::string(wait) + " raised " + e.what() + "; ";
    }
  }
  items = 0;
  launch_counting(q, items);
  q.wait();
  if (items.load() != 64) problems += "ran " + std::to_string(items.load()) + " of 64 items";
  alarm(0);
  return problems;
}

TEST(QueueErrorsDeathTest, AFailureIsRecordedWithoutMemory) {
  expect_no_problems_in_a_fresh_process(failure_recorded_without_memory);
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
  expect_no_problems_in_a_fresh_process(stacks_without_room_then_with_room);
}
#endif

}  // namespace
