// A forked child never hangs: it is refused the device (its parent had started
// the runtime's threads) whatever another thread of the parent was doing at
// the fork. Each child runs with a time limit; the runtime's test points
// (HOSTXPU_TESTING) hold the parent's thread where the fork is to find it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>

#include <hostxpu/executor_threads.hpp>
#include <hostxpu/profiler.hpp>
#include <hostxpu/trace.hpp>
#include <sycl/sycl.hpp>
#include <xpu/profiler.hpp>

#include "controlled_allocations.hpp"
#include "hostxpu/src/core/testing_hooks.hpp"

namespace {

// What a child's use of the device came to, as its exit status.
enum outcome { refused = 0, ran = 1, other_error = 2, hung = 3, crashed = 4 };

const char* name_of(int o) {
  static const char* const names[] = {"refused", "ran", "another error", "hung", "crashed"};
  return o >= 0 && o <= crashed ? names[o] : "?";
}

// Runs `use` in a forked child; a child that has not ended within the limit
// is killed and counts as hung.
int in_child(const std::function<outcome()>& use) {
  const pid_t child = fork();
  if (child == 0) _exit(use());
  if (child < 0) return crashed;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return hung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : crashed;
}

void launch(sycl::queue& q) {
  q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(64, 8), [](sycl::nd_item<1>) {}); });
}

outcome outcome_of(const std::function<void()>& use) {
  try {
    use();
    return ran;
  } catch (const sycl::runtime_error& e) {
    return std::string(e.what()).find("forked child") != std::string::npos ? refused : other_error;
  }
}

// A launch and a wait, then the executor's thread count.
outcome use_the_device() {
  return outcome_of([] {
    sycl::queue q;
    launch(q);
    q.wait();
    hostxpu::executor_thread_count();
  });
}

// Warms the runtime up in this process: its threads exist from here on.
void start_the_runtime() {
  sycl::queue q;
  launch(q);
  q.wait();
}

#if defined(HOSTXPU_TESTING)

// A fresh process (a death test's), whose one thread makes the executor while
// the other forks: the child finds the pool's initialisation under way.
TEST(ForkedChildDeathTest, IsRefusedWhileAnotherThreadStartsTheExecutor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hostxpu::testing::hold_pool_start();
        std::thread starter([] { hostxpu::executor_thread_count(); });
        if (!hostxpu::testing::wait_for_held_pool_start()) {
          std::fprintf(stderr, "the pool's start was not reached\n");
          std::exit(1);
        }
        const int got = in_child(use_the_device);
        hostxpu::testing::open_pool_start();
        starter.join();
        std::fprintf(stderr, "child: %s\n", name_of(got));
        std::exit(got == refused ? 0 : 1);
      },
      testing::ExitedWithCode(0), "child: refused");
}

// Another thread holds a log's lock at the fork: the child reads and writes
// the logs and is refused the device.
TEST(ForkedChild, NeverInheritsALogsLockHeld) {
  start_the_runtime();
  for (const char* held : {"launch trace", "profiler log"}) {
    SCOPED_TRACE(held);
    ASSERT_TRUE(hostxpu::testing::hold_lock_across_next_fork(held));
    const int got = in_child([] {
      sycl::event completed;
      xpu::profiler_record("in the child", completed);
      hostxpu::profiler_log();
      hostxpu::launch_trace();
      hostxpu::clear_launch_trace();
      return use_the_device();
    });
    EXPECT_EQ(got, refused) << name_of(got);
  }
}

// Refused before the trace's lock is taken: here the child holds it itself.
TEST(ForkedChild, IsRefusedASubmitBeforeAnyLock) {
  start_the_runtime();
  const int got = in_child([] {
    outcome o = ran;
    if (!hostxpu::testing::with_lock_held("launch trace", [&] { o = use_the_device(); })) o = other_error;
    return o;
  });
  EXPECT_EQ(got, refused) << name_of(got);
}

#endif

// A kernel that no other test launches: its name is first made in the test
// below.
const auto named_while_forking = [](sycl::nd_item<1>) {};

// Another thread is stopped while it makes a kernel's name (at its allocation)
// when the process forks: the child's launch of that kernel is refused, not
// held.
TEST(ForkedChild, IsRefusedWhileAnotherThreadNamesTheKernel) {
  start_the_runtime();
  std::thread naming([] {
    allocations::hold_next_of_this_thread();
    sycl::detail::kernel_name_of<std::decay_t<decltype(named_while_forking)>>();
  });
  const bool held = allocations::wait_for_held();
  int got = other_error;
  if (held)
    got = in_child([] {
      return outcome_of([] {
        sycl::queue q;
        q.submit([](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(8, 8), named_while_forking); });
      });
    });
  allocations::let_held_go();
  naming.join();
  ASSERT_TRUE(held) << "the thread making the name was not stopped";
  EXPECT_EQ(got, refused) << name_of(got);
}

// Every way into the device, in a child of a parent that has run work.
TEST(ForkedChild, IsRefusedEveryUseOfTheDevice) {
  sycl::queue parents;
  launch(parents);
  parents.wait();
  const sycl::event parents_event = parents.ext_oneapi_get_last_event();
  const std::pair<const char*, std::function<void()>> uses[] = {
      {"a new queue's submit", [] { sycl::queue q; launch(q); }},
      {"the parent's queue's submit", [&] { launch(parents); }},
      {"the parent's queue's wait", [&] { parents.wait(); }},
      {"its last event's wait", [&] { parents.ext_oneapi_get_last_event().wait(); }},
      {"the wait of an event the parent had", [&] { parents_event.wait(); }},
      {"the executor's thread count", [] { hostxpu::executor_thread_count(); }},
  };
  for (const auto& use : uses) {
    const int got = in_child([&] { return outcome_of(use.second); });
    EXPECT_EQ(got, refused) << use.first << ": " << name_of(got);
  }
}

}  // namespace
