// Memory running out on the workers: in the calls they make for the walk, and in the pool's own
// keeping. The run must end with std::bad_alloc on the walk's thread, where it is reported, after
// the lines of the files removed before it; nothing may escape a worker. Allocations are made to
// fail by replacing the global operator new, so these tests have a program of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <new>

#include "purge/purge.h"
#include "tests/unit/fake_run.h"

namespace {

// While armed, every allocation fails but those of the thread that armed it.
std::atomic<bool> allocationsFail{false};
thread_local bool allocationsSpared = false;

void* Allocate(std::size_t size) {
  if (allocationsFail.load(std::memory_order_relaxed) && !allocationsSpared) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

namespace oldsweep {
namespace {

using testing::FakeEntry;
using testing::FakeHost;
using testing::IsSubsequence;
using testing::Lines;
using testing::Old;
using testing::PathReported;
using testing::StartSettings;

// Allocations fail on every other thread from here to the end of the scope.
class OnlyThisThreadAllocates {
 public:
  OnlyThisThreadAllocates() {
    allocationsSpared = true;
    allocationsFail = true;
  }
  ~OnlyThisThreadAllocates() {
    allocationsFail = false;
    allocationsSpared = false;
  }
  OnlyThisThreadAllocates(const OnlyThisThreadAllocates&) = delete;
  OnlyThisThreadAllocates& operator=(const OnlyThisThreadAllocates&) = delete;
};

// Three folders of old files, so that the workers settle the files of one while the walk lists
// the next.
FakeHost ThreeFoldersOfOldFiles() {
  FakeHost host;
  host.AddFolder("start/", {{"a", true, {}}, {"b", true, {}}, {"c", true, {}}});
  for (const char* folder : {"start/a/", "start/b/", "start/c/"}) {
    std::vector<FakeEntry> files;
    for (int i = 0; i < 200; ++i) {
      std::string name = "f";
      name += std::to_string(1000 + i);
      name += ".log";
      files.push_back(Old(name));
    }
    host.AddFolder(folder, files);
  }
  return host;
}

const RunSettings kSettings = StartSettings();

Lines ReferenceReport() {
  FakeHost host = ThreeFoldersOfOldFiles();
  Sweep sweep{host, kSettings, nullptr};
  WalkFolder(sweep, true, kSettings.StartPath);
  host.Flush();
  return host.Output;
}

TEST(OutOfMemoryOnTheWorkers, EndsTheWalkWithBadAllocAfterTheLinesOfWhatWasRemoved) {
  const Lines reference = ReferenceReport();
  ASSERT_EQ(reference.size(), 600u);
  // Quick calls hand the workers batches; slow ones give every file a worker of its own.
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow calls" : "quick calls");
    FakeHost host = ThreeFoldersOfOldFiles();
    host.HoldsFolders = true;
    // Wherever the settling runs, the run cannot go on from there.
    host.OutOfMemoryAt = {"start/b/f1100.log"};
    bool outOfMemory = false;
    {
      WorkPool workers(4);
      const OnlyThisThreadAllocates spared;
      Sweep sweep{host, kSettings, &workers};
      if (slow) {
        sweep.FileCalls.Pin(InFlightLaw::kMost);
      }
      try {
        WalkFolder(sweep, true, kSettings.StartPath);
      } catch (const std::bad_alloc&) {
        outOfMemory = true;
      }
    }
    EXPECT_TRUE(outOfMemory);
    Lines removed = host.Removed;
    std::sort(removed.begin(), removed.end());
    const auto wasRemoved = [&](const std::string& line) {
      return std::binary_search(removed.begin(), removed.end(), PathReported(line));
    };
    // Every file removed before the first that was not has its line, in order; after that, at
    // most the window of removals may lack one, and no line tells of a file still there.
    const size_t leading = static_cast<size_t>(
        std::find_if_not(reference.begin(), reference.end(), wasRemoved) - reference.begin());
    if (!slow) {
      EXPECT_GE(leading, 4u) << "the walk removes a folder's first files itself";
    }
    ASSERT_GE(host.Output.size(), leading);
    EXPECT_EQ(Lines(host.Output.begin(), host.Output.begin() + leading),
              Lines(reference.begin(), reference.begin() + leading));
    Lines expected;
    std::copy_if(reference.begin(), reference.end(), std::back_inserter(expected), wasRemoved);
    EXPECT_TRUE(IsSubsequence(host.Output, expected));
    EXPECT_LE(removed.size(), host.Output.size() + FileQueue::kRemovalWindow);
  }
}

}  // namespace
}  // namespace oldsweep
