// Listings that give no entry type, as on XFS without ftype and on some FUSE and network file
// systems: the tool looks each entry up instead, and must sweep as it does where types are given.
// A library preloaded into the tool takes the types out (untyped_listing.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "delayed_mount.h"
#include "setup_error.h"
#include "spawn.h"
#include "temp_tree.h"
#include "tool_runner.h"
#include "unix_fixture.h"

namespace oldsweep::e2e {
namespace {

constexpr int kOld = 100;
const std::string kDays = "30";
// Past the 50 microseconds from which the tool takes a listing for a round trip.
constexpr unsigned kDelayMicroseconds = 100;
// The tool times about ten listings before it reads any ahead; the rest of these are read ahead.
constexpr int kMirroredFolders = 16;

// Paths relative to the tree's root: what the run must remove, and what it must leave.
struct Sweep {
  std::vector<fs::path> Removed;
  std::vector<fs::path> Left;
};

void MakeFile(const fs::path& path, time_t written) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << path.filename().string() << '\n';
  Require(fs::is_regular_file(path), "create file " + path.string());
  SetWriteTime(path, written);
}

void MakeLink(const fs::path& path, const fs::path& target, time_t written) {
  fs::create_directories(path.parent_path());
  RequireCall(symlink(target.c_str(), path.c_str()) == 0, "create link " + path.string());
  SetWriteTime(path, written);
}

// kept/ beside the start folder: what the links below lead to.
void MakeLinkTargets(const fs::path& root, Sweep& sweep) {
  for (const char* name : {"kept/linked.log", "kept/folder/old.log"}) {
    MakeFile(root / name, RealDaysAgo(kOld));
    sweep.Left.emplace_back(name);
  }
}

// In `folder`: old and new files on three levels, a link to an old file and one to a folder of
// old files, and an old FIFO whose name matches.
void MakeMixedFolder(const fs::path& root, const fs::path& folder, Sweep& sweep) {
  const time_t old = RealDaysAgo(kOld);
  for (const char* name : {"old.log", "sub/old.log", "sub/deeper/old.log"}) {
    MakeFile(root / folder / name, old);
    sweep.Removed.push_back(folder / name);
  }
  for (const char* name : {"new.log", "sub/new.log"}) {
    MakeFile(root / folder / name, time(nullptr));
    sweep.Left.push_back(folder / name);
  }
  const fs::path kept = fs::path("kept").lexically_relative(folder);
  MakeLink(root / folder / "file-link.log", kept / "linked.log", old);
  MakeLink(root / folder / "folder-link", kept / "folder", old);
  RequireCall(mkfifo((root / folder / "pipe.log").c_str(), 0644) == 0, "create a FIFO");
  SetWriteTime(root / folder / "pipe.log", old);
  for (const char* name : {"file-link.log", "folder-link", "pipe.log"}) {
    sweep.Left.push_back(folder / name);
  }
}

RunResult RunUntyped(const fs::path& start, const fs::path& marks, bool keepFolderTypes) {
  std::vector<std::string> environment{
      "TZ=UTC", "LD_PRELOAD=" + Preloadable(OLDSWEEP_UNTYPED_LISTING_LIBRARY),
      "OLDSWEEP_E2E_UNTYPED_MARKS=" + marks.string()};
  if (keepFolderTypes) environment.emplace_back("OLDSWEEP_E2E_KEEP_FOLDER_TYPE=1");
  return Spawn({.Argv = {OLDSWEEP_DYNAMIC_BINARY, ToolPath(start), "*.log", kDays, "/s"},
                .Environment = std::move(environment)});
}

// `seenAs` is the tree's root as the run saw it; `root` is where it can be checked.
void ExpectSwept(const RunResult& result, const Sweep& sweep, const fs::path& seenAs,
                 const fs::path& root) {
  std::vector<std::string> expected;
  for (const fs::path& file : sweep.Removed) {
    expected.push_back(DeletedLine(ToolPath(seenAs / file)));
  }
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(SortedLines(result.Out), Sorted(expected));
  for (const fs::path& file : sweep.Removed) EXPECT_FALSE(Exists(root / file)) << file;
  for (const fs::path& entry : sweep.Left) EXPECT_TRUE(Exists(root / entry)) << entry;
}

TEST(LinuxHostUntypedListing, EveryEntryIsLookedUpAndSweptAsATypedOneIs) {
  SKIP_UNLESS_NATIVE_LINUX("a library preloaded into the tool");
  TempTree tree;
  Sweep sweep;
  MakeLinkTargets(tree.Root(), sweep);
  MakeMixedFolder(tree.Root(), "start", sweep);
  const fs::path marks = tree.Folder("marks");

  const RunResult result = RunUntyped(tree.Root() / "start", marks, false);

  Require(Exists(marks / "listed"), "the run listed no folder through the preloaded library");
  ExpectSwept(result, sweep, tree.Root(), tree.Root());
}

class LinuxHostUntypedListingBehindDelayedMount : public BehindDelayedMount<> {
 protected:
  LinuxHostUntypedListingBehindDelayedMount() : BehindDelayedMount(kDelayMicroseconds) {}
};

// Only entries listed as folders are read ahead, so with no type given none would be: here folders
// keep theirs, and the files in them are looked up from listings the walk takes over from a worker.
TEST_F(LinuxHostUntypedListingBehindDelayedMount, FilesInFoldersReadAheadAreLookedUpToo) {
  Sweep sweep;
  MakeLinkTargets(Mount().Backing(), sweep);
  for (int i = 0; i < kMirroredFolders; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%02d", i);
    MakeMixedFolder(Mount().Backing(), fs::path("start") / name, sweep);
  }
  const TempTree marks;

  const RunResult result = RunUntyped(Mount().Mounted() / "start", marks.Root(), true);

  Require(Exists(marks.Root() / "listed"),
          "the run listed no folder through the preloaded library");
  Require(Exists(marks.Root() / "listed-on-a-worker"), "the run read no folder ahead of the walk");
  ExpectSwept(result, sweep, Mount().Mounted(), Mount().Backing());
}

}  // namespace
}  // namespace oldsweep::e2e
