// A folder mirrored through bench/delayfs, a FUSE file system that holds every request for a fixed
// delay and lets the kernel cache nothing, as a network share would: where listings and lookups
// are round trips, the tool overlaps them (it lists sub-folders ahead of the walk and looks up
// dates ahead of their judgement). The tests build delayfs when pkg-config finds fuse3.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "temp_tree.h"
#include "tool_runner.h"

namespace oldsweep::e2e {

/// Why no delayed mount can be made here: a reason to skip, not a failure.
class DelayedMountUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DelayedMount {
 public:
  /// Mounts delayfs, holding each request for `delayMicroseconds`, on a fresh temporary folder,
  /// mirroring another fresh one. Throws DelayedMountUnavailable when this machine cannot (not
  /// root, no /dev/fuse, no fusermount3, delayfs not built, the mount refused), SetupError when
  /// the mount does not come up.
  explicit DelayedMount(unsigned delayMicroseconds);
  /// Unmounts it and waits for delayfs to end; the folders go with it.
  ~DelayedMount();
  DelayedMount(const DelayedMount&) = delete;
  DelayedMount& operator=(const DelayedMount&) = delete;

  /// The folder mirrored, reached directly: past the delays.
  const fs::path& Backing() const { return backing_; }
  /// The same folder through delayfs.
  const fs::path& Mounted() const { return mounted_; }

 private:
  void Unmount() noexcept;

  TempTree tree_;  // holds both folders; goes last
  fs::path backing_;
  fs::path mounted_;
  pid_t daemon_ = -1;
};

/// A test whose trees lie behind a DelayedMount, skipped with the reason where none can be made.
/// `Base` is testing::Test or a testing::TestWithParam.
template <typename Base = testing::Test>
class BehindDelayedMount : public Base {
 protected:
  explicit BehindDelayedMount(unsigned delayMicroseconds) : delay_(delayMicroseconds) {}

  void SetUp() override {
    SKIP_UNLESS_NATIVE_LINUX("FUSE");
    try {
      mount_.emplace(delay_);
    } catch (const DelayedMountUnavailable& why) {
      GTEST_SKIP() << why.what();
    }
  }
  void TearDown() override { mount_.reset(); }

  const DelayedMount& Mount() const { return *mount_; }

 private:
  unsigned delay_;
  std::optional<DelayedMount> mount_;
};

}  // namespace oldsweep::e2e
