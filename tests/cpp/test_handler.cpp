// The handler: kernel names, the single-action rule and the range checks with
// the runtime's messages and codes, the launch record in the trace, and the
// profiler log that xpu::profiler_record fills.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>

#include <sycl/sycl.hpp>

#include "hostxpu/profiler.hpp"
#include "hostxpu/trace.hpp"
#include "xpu/profiler.hpp"

// Nested as the module nests its kernels: the kernel lambda inside the first
// command-group lambda of a function template.
std::string kernel_name_seen;

// The function stands outside the anonymous namespace because an enclosing namespace would become
// part of the mangled kernel name the test compares. The unnamed parameters are there for the
// signature alone, which the name also encodes. The kernel captures `weights` but does not
// dereference it, so null pointers are fine.
template <typename T>
void qlinear_xpu_kernel_fp16(const T* weights, const T*, T*, size_t, size_t, size_t) {
  sycl::queue q;
  sycl::event e = q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(0, 128), [=](sycl::nd_item<1>) { (void)weights; });
  });
  e.wait();
  kernel_name_seen = e.kernel_name();
}

namespace {

TEST(KernelName, IsTheTypeNameOfTheNestedLambda) {
  hostxpu::clear_launch_trace();
  qlinear_xpu_kernel_fp16<double>(nullptr, nullptr, nullptr, 0, 0, 0);
  // The expected string spells out the whole nesting: function template, its argument and
  // parameter types, the command-group lambda, then the kernel lambda. The double and float names
  // differ in one letter, `Id` against `If`, so adding a parameter or another lambda level changes
  // both.
  const std::string for_double =
      "_ZTSZZ23qlinear_xpu_kernel_fp16IdEvPKT_S2_PS0_mmmENKUlRN4sycl3_V17handlerEE_clES7_EUlNS5_"
      "7nd_itemILi1EEEE_";
  EXPECT_EQ(kernel_name_seen, for_double);
  qlinear_xpu_kernel_fp16<float>(nullptr, nullptr, nullptr, 0, 0, 0);
  EXPECT_EQ(kernel_name_seen,
            "_ZTSZZ23qlinear_xpu_kernel_fp16IfEvPKT_S2_PS0_mmmENKUlRN4sycl3_V17handlerEE_clES7_EUlNS5_"
            "7nd_itemILi1EEEE_");
  const auto trace = hostxpu::launch_trace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].kernel_name, for_double);
}

// The largest accepted value, so `limit + 1` is the smallest rejected one.
constexpr size_t limit = size_t(INT_MAX);  // 2^31 - 1
const char* const range_message =
    "Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable range check.";
const char* const offset_message =
    "Provided offset is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable offset check.";
const char* const shape_message = "Non-uniform work-groups are not supported by the target device";

// Rows that expect a range or offset message rely on the default code; only the work-group shape
// rows set their own.
struct range_case {
  size_t global, local, offset;
  const char* message;  // nullptr: accepted
  int code = -30;
};

std::ostream& operator<<(std::ostream& os, const range_case& c) {
  return os << "global " << c.global << ", local " << c.local << ", offset " << c.offset;
}

class RangeCheck : public ::testing::TestWithParam<range_case> {};

// The exception is caught inside the command group, so the handler can still be inspected and
// `submit` returns normally with no action set.
TEST_P(RangeCheck, RaisesBeforeTheHandlerChanges) {
  const range_case c = GetParam();
  hostxpu::clear_launch_trace();
  // Atomic because work-items may run concurrently. Capturing it by reference works because the
  // queue is waited on before the test reads it or returns.
  std::atomic<size_t> runs{0};
  std::string message;
  int code = 0;
  // Starts as true so that a rejected row also fails when no exception arrives; only the catch
  // block can clear it.
  bool recorded_after_error = true;
  sycl::queue q;
  q.submit([&](sycl::handler& h) {
     try {
       h.parallel_for(sycl::nd_range<1>(c.global, c.local, c.offset), [&](sycl::nd_item<1>) { ++runs; });
     } catch (const sycl::exception& e) {
       message = e.what();
       code = e.get_cl_code();
       recorded_after_error = h.has_command();
     }
   }).wait();
  const auto trace = hostxpu::launch_trace();
  // A rejected row must leave no launch in the trace, while an accepted one leaves exactly one,
  // even when its global size is 0 and the kernel body never runs.
  if (c.message) {
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(code, c.code);
    EXPECT_FALSE(recorded_after_error);
    EXPECT_TRUE(trace.empty());
  } else {
    EXPECT_EQ(message, "");
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].global_size, c.global);
    EXPECT_EQ(trace[0].local_size, c.local);
    EXPECT_EQ(trace[0].offset, c.offset);
    EXPECT_EQ(runs.load(), c.global);
  }
}

// The sum rows sit on both sides of the limit: 128 + (2^31 - 1 - 127) = 2^31 is refused, while 128
// + (2^31 - 1 - 128) = 2^31 - 1 passes. Rows that break two rules pin the order of the checks:
// 2^31 is not a multiple of 3, yet the range message is expected. A local size of 0 is refused for
// 128 work-items but accepted for an empty launch.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeCheck,
    ::testing::Values(range_case{limit + 1, 128, 0, range_message},            // global 2^31
                      range_case{0, limit + 1, 0, range_message},              // local 2^31
                      range_case{128, 128, limit + 1, offset_message},         // offset 2^31
                      range_case{128, 128, limit - 127, range_message},        // global + offset = 2^31
                      range_case{limit + 1, 128, limit + 1, range_message},    // sizes are checked first
                      range_case{~size_t(0), 128, ~size_t(0), range_message},
                      range_case{300, 128, 0, shape_message, -54},             // not whole groups
                      range_case{128, 0, 0, shape_message, -54},
                      range_case{limit + 1, 3, 0, range_message},              // the range comes first
                      range_case{0, 0, 0, nullptr},
                      range_case{0, limit, 0, nullptr},                        // empty launch, largest local
                      range_case{0, 128, limit, nullptr},                      // largest offset
                      range_case{128, 128, limit - 128, nullptr},              // sum 2^31 - 1
                      range_case{0, 128, 0, nullptr}));

// Both later launches are caught inside the command group, so the first one is still submitted and
// runs to the end.
TEST(SingleAction, SecondLaunchRaisesAndLeavesTheFirst) {
  hostxpu::clear_launch_trace();
  std::atomic<size_t> first_runs{0}, second_runs{0};
  std::string message;
  int code = 0;
  size_t kept_global = 0;
  sycl::queue q;
  q.submit([&](sycl::handler& h) {
     h.parallel_for(sycl::nd_range<1>(256, 128), [&](sycl::nd_item<1>) { ++first_runs; });
     // Even a bad range gives the single-action error: that rule comes first.
     for (size_t offset : {size_t(0), limit + 1}) {
       // The second offset, 2^31, would give the offset message on a fresh handler, so seeing the
       // single-action message here proves which check runs first.
       try {
         h.parallel_for(sycl::nd_range<1>(512, 64, offset), [&](sycl::nd_item<1>) { ++second_runs; });
       } catch (const sycl::exception& e) {
         message = e.what();
         code = e.get_cl_code();
         EXPECT_EQ(message,
                   "Attempt to set multiple actions for the command group. Command group must consist of a "
                   "single kernel or explicit memory operation.");
         EXPECT_EQ(code, -59);
       }
     }
     // Read after the failed calls: 256 rather than 512 shows that they did not overwrite the
     // stored launch.
     kept_global = h.command()->global_size;
   }).wait();
  EXPECT_EQ(code, -59);
  EXPECT_EQ(kept_global, 256u);
  EXPECT_EQ(first_runs.load(), 256u);
  EXPECT_EQ(second_runs.load(), 0u);
  EXPECT_EQ(hostxpu::launch_trace().size(), 1u);
}

// Covers both sources of a launch's location: the `submit` call itself, and a location object
// alive around it.
TEST(LaunchRecord, TraceHoldsRangeNameAndSubmissionSite) {
  hostxpu::clear_launch_trace();
  sycl::queue q;
  // A named lambda lets `typeid` produce the expected kernel name from the same type that is
  // launched.
  const auto kernel = [](sycl::nd_item<1>) {};
  // The `submit` call must stay on the very next line, or the expected line number no longer
  // matches.
  const unsigned long line = __LINE__ + 1;
  q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(384, 128, 7), kernel); });
  {
    // An enclosing scope's location wins over the submission's own.
    sycl::detail::tls_code_loc_t outer(sycl::detail::code_location("outer.cpp", "caller", 12, 3));
    q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(0, 16), kernel); });
  }
  q.wait();
  const auto trace = hostxpu::launch_trace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].kernel_name, std::string("_ZTS") + typeid(kernel).name());
  EXPECT_EQ(trace[0].global_size, 384u);
  EXPECT_EQ(trace[0].local_size, 128u);
  EXPECT_EQ(trace[0].offset, 7u);
  EXPECT_EQ(trace[0].file, __FILE__);
  // GoogleTest places the test's code in a member function called `TestBody`; the location is that
  // of the `submit` call, not of the lambda passed to it.
  EXPECT_EQ(trace[0].function, "TestBody");
  EXPECT_EQ(trace[0].line, line);
  EXPECT_EQ(trace[1].file, "outer.cpp");
  EXPECT_EQ(trace[1].function, "caller");
  EXPECT_EQ(trace[1].line, 12u);
  EXPECT_EQ(trace[1].column, 3u);
}

// The offset serves as a serial number and the global size of 0 keeps each launch empty. Of 4100
// launches the first four, offsets 0 to 3, drop out, which leaves 4 to 4099.
TEST(LaunchRecord, TraceKeepsTheLatest4096OldestFirst) {
  hostxpu::clear_launch_trace();
  sycl::queue q;
  for (size_t i = 0; i < 4100; ++i)
    q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(0, 1, i), [](sycl::nd_item<1>) {}); });
  q.wait();
  const auto trace = hostxpu::launch_trace();
  ASSERT_EQ(trace.size(), 4096u);
  EXPECT_EQ(trace.front().offset, 4u);
  EXPECT_EQ(trace.back().offset, 4099u);
  hostxpu::clear_launch_trace();
  EXPECT_TRUE(hostxpu::launch_trace().empty());
}

// Each event is recorded right after its submission, before the test waits for it, so an entry's
// times may have to be filled in later.
TEST(ProfilerLog, KeepsTheLatest4096WithTheirTimesOnceComplete) {
  hostxpu::clear_profiler_log();
  sycl::queue q;
  const auto kernel = [](sycl::nd_item<1>) {};
  for (int i = 0; i < 4100; ++i) {
    sycl::event e = q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(1, 1), kernel); });
    xpu::profiler_record(std::to_string(i), e);
  }
  // Without this wait some entries could still be incomplete when the log is read.
  q.wait();
  const auto log = hostxpu::profiler_log();
  ASSERT_EQ(log.size(), 4096u);
  EXPECT_EQ(log.front().label, "4");
  EXPECT_EQ(log.back().label, "4099");
  for (const auto& entry : log) {
    ASSERT_TRUE(entry.complete);
    EXPECT_EQ(entry.kernel_name, std::string("_ZTS") + typeid(kernel).name());
    // Start and end may be equal, since a kernel with an empty body can finish within one clock
    // tick.
    EXPECT_TRUE(0 < entry.start_ns && entry.start_ns <= entry.end_ns);
  }
  hostxpu::clear_profiler_log();
  EXPECT_TRUE(hostxpu::profiler_log().empty());
}

}  // namespace
