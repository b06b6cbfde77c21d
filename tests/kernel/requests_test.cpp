// Synchronize requests against the kernel's own locks: callbacks that use the kernel's services
// while the dispatch thread waits, the release of each caller, and registry changes made by a
// request served while the main thread waits.
#include <cstdlib>

#include "KernelTest.h"

namespace {

using namespace kerneltest;

// Two callers in one batch: the first is released as soon as its own callback ran, while the
// main thread is still busy with the second.
TEST_F(Kernel, EachSynchronizeCallerIsReleasedWhenItsRequestIsDone) {
  TWatchdog watchdog("two Synchronize callers");
  Make();
  std::atomic<int> queued{0};
  K->SetMainThreadWakeup([&] { ++queued; });
  TSyncProbe quick;
  auto first = std::async(std::launch::async, [&] { return K->Synchronize(quick.Method()); });
  while (queued < 1) std::this_thread::sleep_for(1ms);

  bool firstReturnedMeanwhile = false;
  std::function<void()> waitForFirst = [&] {
    firstReturnedMeanwhile = first.wait_for(5s) == std::future_status::ready;
  };
  struct TWaiter {
    static void MDCALL Run(void* data, void*) { (*static_cast<std::function<void()>*>(data))(); }
  };
  auto second = std::async(std::launch::async,
                           [&] { return K->Synchronize({&TWaiter::Run, &waitForFirst}); });
  while (queued < 2) std::this_thread::sleep_for(1ms);

  std::this_thread::sleep_for(50ms);  // both callers are waiting
  ASSERT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(K->ServeRequests());  // both, in the order they came
  EXPECT_TRUE(firstReturnedMeanwhile);
  EXPECT_EQ(first.get(), S_OK);
  EXPECT_EQ(second.get(), S_OK);
  EXPECT_EQ(quick.Runs, 1);
}

}  // namespace
