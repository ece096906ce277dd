// Trees behind a FUSE mirror that holds every request (delayed_mount.h), where the tool overlaps
// its calls: it lists sub-folders ahead of the walk and looks up dates ahead of their judgement.
// Whatever it does ahead, the run must come to what a run making one call at a time would: a
// folder is swept as it stands when the walk comes to it, a file is judged by its date when it
// is judged, and descriptors the tool inherited do not stop the run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delayed_mount.h"
#include "setup_error.h"
#include "spawn.h"
#include "table_case.h"
#include "temp_tree.h"
#include "tool_runner.h"
#include "unix_fixture.h"

namespace oldsweep::e2e {
namespace {

constexpr const char* kBinary = kRealClockBinary;

// Each request through the mirror waits this long: well past the 50 microseconds from which the
// tool takes listings and lookups for round trips, short enough that removing a few thousand
// files from one folder (the file system makes those wait for each other) takes a few seconds.
constexpr unsigned kDelayMicroseconds = 100;
constexpr int kOld = 60;
const std::string kDays = "30";

// Bounds the README gives: files queued ahead of their judgement, and files under way for
// removal or removed without their line written.
constexpr size_t kMostQueuedFiles = 4096;
constexpr size_t kRemovalWindow = 64;

std::vector<std::string> RealClockEnvironment() {
  return {"TZ=UTC", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
}

std::vector<std::string> ToolArgv(const fs::path& start, bool recurse) {
  std::vector<std::string> argv{kBinary, start.string(), "*.log", kDays};
  if (recurse) argv.emplace_back("/s");
  return argv;
}

// The names in `folder` in the order the file system lists them, read without a lookup of each
// (through the mirror each would be a round trip).
std::vector<std::string> ListNames(const fs::path& folder) {
  DIR* listing = opendir(folder.c_str());
  RequireCall(listing != nullptr, "list " + folder.string());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int error = errno;
  closedir(listing);
  errno = error;
  RequireCall(error == 0, "list " + folder.string());
  return names;
}

void SetTimes(const fs::path& path, time_t written) {
  const timespec times[2] = {{written, 0}, {written, 0}};
  RequireCall(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0,
              "set the times of " + path.string());
}

// Empty files, quickly: thousands of them.
void MakeFile(const fs::path& path, time_t written) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  RequireCall(fd >= 0, "create " + path.string());
  const timespec times[2] = {{written, 0}, {written, 0}};
  const bool dated = futimens(fd, times) == 0;
  close(fd);
  RequireCall(dated, "set the times of " + path.string());
}

void MakeFolder(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  Require(!error, "create folder " + path.string() + ": " + error.message());
}

std::string Numbered(const char* prefix, size_t number, int digits, const char* suffix = ".log") {
  char text[64];
  std::snprintf(text, sizeof text, "%s%0*zu%s", prefix, digits, number, suffix);
  return text;
}

size_t CountExisting(const std::vector<fs::path>& files) {
  return static_cast<size_t>(std::count_if(files.begin(), files.end(), Exists));
}

std::vector<fs::path> Existing(const std::vector<fs::path>& files, bool existing) {
  std::vector<fs::path> chosen;
  for (const fs::path& file : files) {
    if (Exists(file) == existing) chosen.push_back(file);
  }
  return chosen;
}

// A few items of a long list, for failure messages.
template <typename Item>
std::string Sample(const std::vector<Item>& items) {
  std::string text = std::to_string(items.size()) + " in all";
  for (size_t i = 0; i < items.size() && i < 8; ++i) {
    text += "\n    ";
    text += fs::path(items[i]).string();
  }
  if (items.size() > 8) text += "\n    ...";
  return text;
}

std::vector<std::string> Minus(const std::vector<std::string>& from,
                               const std::vector<std::string>& taken) {
  const std::set<std::string> away(taken.begin(), taken.end());
  std::vector<std::string> rest;
  for (const std::string& item : from) {
    if (!away.contains(item)) rest.push_back(item);
  }
  return rest;
}

std::vector<std::string> DeletedLines(const std::vector<fs::path>& files) {
  std::vector<std::string> lines;
  for (const fs::path& file : files) lines.push_back(DeletedLine(file.string()));
  return lines;
}

// The complete lines of `out` naming files of `folder` (its path ending with '/').
std::vector<std::string> NamesReportedIn(const std::string& out, const std::string& folder) {
  std::vector<std::string> names;
  const std::string head = "File " + folder;
  const std::string tail = " deleted\r";
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(out.data() + at, end - at);
    if (line.starts_with(head) && line.ends_with(tail)) {
      names.emplace_back(line.substr(head.size(), line.size() - head.size() - tail.size()));
    }
  }
  return names;
}

// A tmpfs mounted for one test, detached when the test ends however it ends: the mirror below it
// could not be unmounted else.
class TmpfsMount {
 public:
  TmpfsMount() = default;
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount() {
    if (!on_.empty()) umount2(on_.c_str(), MNT_DETACH);
  }
  // False when the system refuses: no right to mount, no tmpfs.
  bool MountOn(const fs::path& folder) {
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
      RequireCall(errno == EPERM || errno == EACCES || errno == ENODEV,
                  "mount a tmpfs on " + folder.string());
      return false;
    }
    on_ = folder;
    return true;
  }
  void Unmount() {
    if (on_.empty()) return;
    RequireCall(umount2(on_.c_str(), 0) == 0, "unmount the tmpfs on " + on_.string());
    on_.clear();
  }

 private:
  fs::path on_;
};

// ------------------------------------------------------------------------------------------------
// A folder changed while the walk is busy in an earlier sibling.

enum class Change {
  MovedOut,             // renamed to outside/Z, beside the start folder
  MovedOutAndLinked,    // the same, and a link to it put in its place
  MovedOutAndReplaced,  // the same, and a new folder with three old files put in its place
  MountedOver,          // a tmpfs with three old files mounted on it
};

struct ChangeCase {
  const char* Label;
  Change What;
};

// t lists kFolders folders. The tool takes listings for round trips only once it has timed a
// number of them (it keeps an average over about 32), so BUSY comes after kBusyAt small ones:
// by then it lists every folder ahead. BUSY holds kBusyFiles files, each kBusyOldEvery-th of them
// (in listing order) old: more than the tool may queue ahead of their judgement, so that while
// its early lines come out the walk is still listing BUSY and has not come to TARGET, which
// follows. Its removals from one folder wait for each other in the file system; the many new
// files cost only their date lookups, which overlap.
constexpr size_t kFolders = 40;
constexpr size_t kBusyAt = 24;
constexpr size_t kTargetAt = 25;
constexpr size_t kBusyFiles = 6000;
constexpr size_t kBusyOldEvery = 10;
constexpr size_t kTargetFiles = 40;     // in TARGET itself
constexpr size_t kTargetSubFiles = 10;  // in TARGET/sub
constexpr size_t kNewFiles = 3;         // in the folder or tmpfs put in TARGET's place

class DelayedMountFolderChanged : public BehindDelayedMount<testing::TestWithParam<ChangeCase>> {
 protected:
  DelayedMountFolderChanged() : BehindDelayedMount(kDelayMicroseconds) {}
};

TEST_P(DelayedMountFolderChanged, IsSweptAsItStandsWhenTheWalkComesToIt) {
  const Change change = GetParam().What;
  const fs::path back = Mount().Backing() / "t";
  const fs::path mnt = Mount().Mounted() / "t";
  const fs::path outside = Mount().Mounted() / "outside";
  MakeFolder(Mount().Backing() / "outside");
  for (size_t i = 0; i < kFolders; ++i) MakeFolder(back / Numbered("f", i, 2, ""));
  // The tool walks t's folders in the order the mirror lists them: the file system's own order.
  const std::vector<std::string> order = ListNames(mnt);
  Require(order.size() == kFolders, "t lists " + std::to_string(order.size()) + " folders");
  const std::string busy = order[kBusyAt];
  const std::string target = order[kTargetAt];

  const time_t old = RealDaysAgo(kOld);
  const time_t now = time(nullptr);
  // In the tree at their paths throughout: all go, each reported. Relative to t.
  std::vector<fs::path> oldFiles;
  std::vector<fs::path> keptFiles;
  for (const std::string& folder : order) {
    if (folder == busy || folder == target) continue;
    for (const char* name : {"s1.log", "s2.log"}) {
      MakeFile(back / folder / name, old);
      oldFiles.push_back(fs::path(folder) / name);
    }
    MakeFile(back / folder / "new.log", now);
    keptFiles.push_back(back / folder / "new.log");
  }
  for (size_t i = 0; i < kBusyFiles; ++i) MakeFile(back / busy / Numbered("b", i, 4), now);
  const std::vector<std::string> busyOrder = ListNames(mnt / busy);
  Require(busyOrder.size() == kBusyFiles, "BUSY lists " + std::to_string(busyOrder.size()));
  for (size_t i = 0; i < busyOrder.size(); ++i) {
    if (i % kBusyOldEvery == 0) {
      SetTimes(back / busy / busyOrder[i], old);
      oldFiles.push_back(fs::path(busy) / busyOrder[i]);
    } else {
      keptFiles.push_back(back / busy / busyOrder[i]);
    }
  }
  std::vector<std::string> targetNames;  // relative to TARGET
  for (size_t i = 0; i < kTargetFiles + kTargetSubFiles; ++i) {
    targetNames.push_back((i < kTargetFiles ? "" : "sub/") + Numbered("old", i, 2));
  }
  MakeFolder(back / target / "sub");
  for (const std::string& name : targetNames) MakeFile(back / target / name, old);
  // The files that TARGET held stay, wherever the change leaves them: moved out of the tree, or
  // hidden under the tmpfs.
  const fs::path targetNow =
      change == Change::MountedOver ? back / target : Mount().Backing() / "outside" / "Z";
  std::vector<fs::path> targetFiles;
  for (const std::string& name : targetNames) targetFiles.push_back(targetNow / name);

  TmpfsMount tmpfs;
  if (change == Change::MountedOver) {
    const fs::path probe = Mount().Backing() / "probe";
    MakeFolder(probe);
    if (!tmpfs.MountOn(probe)) GTEST_SKIP() << "mounting a tmpfs is refused here";
    tmpfs.Unmount();
  }

  RunningProgram run({.Argv = ToolArgv(mnt, true), .Environment = RealClockEnvironment()});
  // The walk is in BUSY once a file of BUSY is reported.
  const std::string busyPath = (mnt / busy).string() + "/";
  std::optional<std::string> line;
  while ((line = run.NextLine()) && !line->starts_with("File " + busyPath)) {
  }
  if (!line) {
    const RunResult ended = run.Finish();
    FAIL() << "the run ended before it reported a file of BUSY, with status " << ended.Status
           << " (minus a signal) and on standard error: " << ended.Err << "\n"
           << ended.Out;
  }
  run.Stop();
  // It may have taken from BUSY's listing the files up to the first old one it has not reported,
  // as far on as the lines it may have without being written out, and as many more as it may
  // queue: short of the end of BUSY, it is still listing BUSY.
  const size_t reported = NamesReportedIn(run.OutSoFar(), busyPath).size();
  const size_t mayHaveListed =
      kBusyOldEvery * (reported + kRemovalWindow + 1) + kMostQueuedFiles + kRemovalWindow + 1;
  Require(mayHaveListed < kBusyFiles,
          "the tool reported " + std::to_string(reported) +
              " files of BUSY before it could be stopped: it may have left BUSY");

  std::vector<fs::path> newFiles;  // put in TARGET's place
  if (change != Change::MountedOver) {
    RequireCall(rename((mnt / target).c_str(), (outside / "Z").c_str()) == 0,
                "move " + target + " out of the tree");
  }
  if (change == Change::MovedOutAndLinked) {
    RequireCall(symlink("../outside/Z", (mnt / target).c_str()) == 0,
                "put a link in place of " + target);
  }
  if (change == Change::MovedOutAndReplaced || change == Change::MountedOver) {
    if (change == Change::MovedOutAndReplaced) {
      RequireCall(mkdir((mnt / target).c_str(), 0755) == 0, "put a new folder in its place");
    } else {
      Require(tmpfs.MountOn(mnt / target), "mount a tmpfs on " + target);
    }
    for (size_t i = 0; i < kNewFiles; ++i) {
      newFiles.push_back(mnt / target / Numbered("new", i, 1));
      MakeFile(newFiles.back(), old);
    }
  }
  run.Continue();
  const RunResult result = run.Finish();
  // Before the checks, as what the tmpfs hides is checked too.
  std::vector<fs::path> leftInTmpfs;
  if (change == Change::MountedOver) {
    leftInTmpfs = Existing(newFiles, true);
    tmpfs.Unmount();
  }

  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(result.Status, 0);
  std::vector<std::string> expected;
  std::vector<fs::path> oldLeft;
  for (const fs::path& file : oldFiles) {
    expected.push_back(DeletedLine((mnt / file).string()));
    if (Exists(back / file)) oldLeft.push_back(mnt / file);
  }
  if (change == Change::MovedOutAndReplaced) {
    const std::vector<std::string> newLines = DeletedLines(newFiles);
    expected.insert(expected.end(), newLines.begin(), newLines.end());
  }
  const std::vector<std::string> lines = Lines(result.Out);
  const std::vector<std::string> unexpected = Minus(lines, expected);
  EXPECT_TRUE(unexpected.empty())
      << "lines naming what was not in the tree at that path when the walk came to it: "
      << Sample(unexpected);
  const std::vector<std::string> missing = Minus(expected, lines);
  EXPECT_TRUE(missing.empty()) << "lines missing: " << Sample(missing);
  const std::vector<fs::path> targetGone = Existing(targetFiles, false);
  EXPECT_TRUE(targetGone.empty()) << (change == Change::MountedOver
                                          ? "files hidden under the tmpfs were removed: "
                                          : "files moved out of the tree were removed: ")
                                  << Sample(targetGone);
  if (change == Change::MovedOutAndReplaced) {
    EXPECT_EQ(CountExisting(newFiles), 0u) << "the new folder in TARGET's place was not swept";
  }
  if (change == Change::MountedOver) {
    EXPECT_EQ(leftInTmpfs.size(), kNewFiles) << "files in the tmpfs were removed";
  }
  EXPECT_TRUE(oldLeft.empty()) << "old files of the tree left: " << Sample(oldLeft);
  const std::vector<fs::path> keptGone = Existing(keptFiles, false);
  EXPECT_TRUE(keptGone.empty()) << "new files removed: " << Sample(keptGone);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, DelayedMountFolderChanged,
    testing::Values(ChangeCase{"MovedOutOfTheTree", Change::MovedOut},
                    ChangeCase{"MovedOutAndALinkInItsPlace", Change::MovedOutAndLinked},
                    ChangeCase{"MovedOutAndANewFolderInItsPlace", Change::MovedOutAndReplaced},
                    ChangeCase{"TmpfsMountedOnIt", Change::MountedOver}),
    LabelOf<ChangeCase>);

// ------------------------------------------------------------------------------------------------
// Files rewritten during the run.

constexpr size_t kRewrittenFolderFiles = 3000;
constexpr size_t kRewriteAfterLines = 1000;
// Of the files not yet reported when the tool is stopped, the first ones in listing order may
// have been judged already, by their old date, and be under way for removal: no more than the
// removal window, and as many again to spare.
constexpr size_t kMayBeJudged = 2 * kRemovalWindow;

class DelayedMountFilesRewritten : public BehindDelayedMount<> {
 protected:
  DelayedMountFilesRewritten() : BehindDelayedMount(kDelayMicroseconds) {}
};

TEST_F(DelayedMountFilesRewritten, AreNotRemovedAfterTheRewrite) {
  const fs::path back = Mount().Backing() / "logs";
  const fs::path mnt = Mount().Mounted() / "logs";
  MakeFolder(back);
  const time_t old = RealDaysAgo(kOld);
  for (size_t i = 0; i < kRewrittenFolderFiles; ++i) MakeFile(back / Numbered("r", i, 4), old);
  const std::vector<std::string> order = ListNames(mnt);
  Require(order.size() == kRewrittenFolderFiles,
          "the folder lists " + std::to_string(order.size()));

  RunningProgram run({.Argv = ToolArgv(mnt, false), .Environment = RealClockEnvironment()});
  size_t seen = 0;
  while (seen < kRewriteAfterLines && run.NextLine()) ++seen;
  ASSERT_EQ(seen, kRewriteAfterLines) << "the run ended early:\n" << run.OutSoFar();
  run.Stop();
  // Every file not reported yet is written to now, past the mirror: a file already removed is
  // not there to be written to.
  const std::string folderPath = mnt.string() + "/";
  const std::vector<std::string> reported = NamesReportedIn(run.OutSoFar(), folderPath);
  const std::vector<std::string> notYetReported = Minus(order, reported);
  const time_t now = time(nullptr);
  std::vector<fs::path> rewritten;  // those past the ones that may have been judged already
  for (size_t i = 0; i < notYetReported.size(); ++i) {
    const fs::path file = back / notYetReported[i];
    const timespec times[2] = {{now, 0}, {now, 0}};
    if (utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      RequireCall(errno == ENOENT, "rewrite " + file.string());
      continue;
    }
    if (i >= kMayBeJudged) rewritten.push_back(file);
  }
  Require(rewritten.size() > kRewrittenFolderFiles / 2,
          "only " + std::to_string(rewritten.size()) + " files were left to rewrite");
  run.Continue();
  const RunResult result = run.Finish();

  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(result.Status, 0);
  const std::vector<fs::path> removedAfterRewrite = Existing(rewritten, false);
  EXPECT_TRUE(removedAfterRewrite.empty())
      << "files removed after they were rewritten: " << Sample(removedAfterRewrite);
  // Each file removed is reported, and no other.
  std::vector<std::string> gone;
  for (const std::string& name : order) {
    if (!Exists(back / name)) gone.push_back(name);
  }
  const std::vector<std::string> lines = Lines(result.Out);
  std::vector<std::string> goneLines;
  for (const std::string& name : gone) goneLines.push_back(DeletedLine(folderPath + name));
  const std::vector<std::string> unreported = Minus(goneLines, lines);
  EXPECT_TRUE(unreported.empty()) << "files removed without their line: " << Sample(unreported);
  const std::vector<std::string> untrue = Minus(lines, goneLines);
  EXPECT_TRUE(untrue.empty()) << "lines naming files that are still there: " << Sample(untrue);
}

// ------------------------------------------------------------------------------------------------
// Descriptors inherited from whoever started the tool.

// A few hundred folders, read ahead as listings are round trips here: each holds a descriptor.
constexpr size_t kTopFolders = 20;
constexpr size_t kSubFolders = 15;
constexpr unsigned kDescriptorLimit = 900;
constexpr unsigned kInherited = 870;

class DelayedMountInheritedDescriptors : public BehindDelayedMount<> {
 protected:
  DelayedMountInheritedDescriptors() : BehindDelayedMount(kDelayMicroseconds) {}
};

// Every folder, file and sub-folder below `folder`, relative to it, in listing order.
void ListTree(const fs::path& folder, const fs::path& relative, std::vector<std::string>& into) {
  for (const std::string& name : ListNames(folder / relative)) {
    into.push_back((relative / name).string());
    if (fs::is_directory(fs::symlink_status(folder / relative / name))) {
      ListTree(folder, relative / name, into);
    }
  }
}

TEST_F(DelayedMountInheritedDescriptors, LeaveTheRunToTheEnd) {
  const time_t old = RealDaysAgo(kOld);
  const time_t now = time(nullptr);
  // Two like trees: one for a run without the inherited descriptors, to compare with.
  std::vector<fs::path> oldFiles;  // in the second tree
  std::vector<fs::path> newFiles;
  for (const char* twin : {"plain", "inherited"}) {
    for (size_t top = 0; top < kTopFolders; ++top) {
      for (size_t sub = 0; sub < kSubFolders; ++sub) {
        const fs::path folder =
            Mount().Backing() / twin / "t" / Numbered("d", top, 2, "") / Numbered("e", sub, 2, "");
        MakeFolder(folder);
        for (const char* name : {"x1.log", "x2.log"}) {
          MakeFile(folder / name, old);
          if (twin == std::string("inherited")) oldFiles.push_back(folder / name);
        }
        MakeFile(folder / "new.log", now);
        if (twin == std::string("inherited")) newFiles.push_back(folder / "new.log");
      }
    }
  }
  std::vector<std::string> plainOrder, inheritedOrder;
  ListTree(Mount().Backing() / "plain", "t", plainOrder);
  ListTree(Mount().Backing() / "inherited", "t", inheritedOrder);
  Require(plainOrder == inheritedOrder, "the file system lists the two like trees differently");
  const fs::path plain = Mount().Mounted() / "plain";
  const fs::path inherited = Mount().Mounted() / "inherited";

  const RunResult reference = Spawn({.Argv = ToolArgv(plain / "t", true),
                                     .Environment = RealClockEnvironment(),
                                     .DescriptorLimit = kDescriptorLimit});
  const RunResult result = Spawn({.Argv = ToolArgv(inherited / "t", true),
                                  .Environment = RealClockEnvironment(),
                                  .DescriptorLimit = kDescriptorLimit,
                                  .InheritedDescriptors = kInherited});

  ASSERT_EQ(reference.Status, 0) << "without inherited descriptors:\n" << reference.Out;
  ASSERT_EQ(Lines(reference.Out).size(), oldFiles.size()) << "without inherited descriptors";
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(result.Status, 0);
  // The same report, line for line, but for the tree's name.
  std::vector<std::string> wanted;
  for (std::string line : Lines(reference.Out)) {
    const std::string from = "File " + plain.string() + "/";
    if (line.starts_with(from)) line.replace(0, from.size(), "File " + inherited.string() + "/");
    wanted.push_back(std::move(line));
  }
  const std::vector<std::string> lines = Lines(result.Out);
  const auto differ = std::mismatch(lines.begin(), lines.end(), wanted.begin(), wanted.end());
  EXPECT_TRUE(differ.first == lines.end() && differ.second == wanted.end())
      << lines.size() << " lines where the run without inherited descriptors wrote "
      << wanted.size() << "; the first to differ, line " << (differ.first - lines.begin()) + 1
      << ":\n  " << (differ.first == lines.end() ? "(none)" : *differ.first)
      << "\nwhere it wrote\n  " << (differ.second == wanted.end() ? "(none)" : *differ.second);
  const std::vector<fs::path> oldLeft = Existing(oldFiles, true);
  EXPECT_TRUE(oldLeft.empty()) << "old files left: " << Sample(oldLeft);
  EXPECT_EQ(CountExisting(newFiles), newFiles.size());
}

}  // namespace
}  // namespace oldsweep::e2e
