// Folders and files the running user may not read, search or change. These runs go as "nobody"
// on a tree handed over to it, since root may do nearly anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "setup_error.h"
#include "table_case.h"
#include "temp_tree.h"
#include "tool_runner.h"
#include "unix_fixture.h"

namespace oldsweep::e2e {
namespace {

constexpr int kOld = 100;
constexpr int kYoung = 1;

void SetMode(const fs::path& path, mode_t mode) {
  RequireCall(chmod(path.c_str(), mode) == 0, "chmod " + path.string());
}

// "nobody" has to pass through every folder above the tree to reach it.
void RequireReachableByAll(const fs::path& root) {
  for (fs::path folder = root.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    struct stat info;
    RequireCall(stat(folder.c_str(), &info) == 0, "stat " + folder.string());
    Require((info.st_mode & S_IXOTH) != 0, "'nobody' may not enter " + folder.string() +
                                               ": point TMPDIR at a folder everyone may enter");
    if (folder == folder.root_path()) break;
  }
}

void HandOver(const TempTree& tree, Owner owner) {
  RequireReachableByAll(tree.Root());
  SetOwner(tree.Root(), owner);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree.Root())) {
    SetOwner(entry.path(), owner);
  }
}

// Empty when oldsweep can be run as "nobody", else why not. Asked once.
const std::optional<std::string>& WhyNobodyCannotRun() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    try {
      Nobody();
      const RunResult usage = Tool().Run({}, {.Unprivileged = true});
      if (usage.Status != 1) {
        return "its usage run ended with status " + std::to_string(usage.Status);
      }
    } catch (const SetupError& error) {
      return error.what();
    }
    return std::nullopt;
  }();
  return why;
}

// Only root can run the tool as another user; then it must, or the test fails.
class AsNobody : public testing::Test {
 protected:
  void SetUp() override {
    if (!Tool().IsNativeLinux()) GTEST_SKIP() << "native Linux only: runs as another user";
    if (geteuid() != 0) GTEST_SKIP() << "running oldsweep as 'nobody' takes root";
    if (const std::optional<std::string>& why = WhyNobodyCannotRun()) {
      FAIL() << "cannot run oldsweep as 'nobody': " << *why;
    }
  }

  // Call once the scene is built: what is made later stays root's.
  void HandTreeToNobody() const { HandOver(tree, Nobody()); }

  RunResult RunAsNobody(const std::vector<std::string>& args) const {
    return RunTool(args, {.Unprivileged = true});
  }

  std::string Reported(const fs::path& relative) const { return ToolPath(tree.Root() / relative); }

  TempTree tree;
};

enum class Said { Nothing, Deleted, TestMode, Refused };

void AddLine(std::vector<std::string>& lines, Said said, const std::string& path) {
  switch (said) {
    case Said::Nothing:
      return;
    case Said::Deleted:
      lines.push_back(DeletedLine(path));
      return;
    case Said::TestMode:
      lines.push_back(TestModeLine(path));
      return;
    case Said::Refused:
      lines.push_back(RefusedLine(path));
      return;
  }
}

bool IsFolder(const ListedEntry& entry) {
  return entry.IsFolder;
}

// To see the walk go on past the blocked folder, some sibling folder has to be listed after it.
// The start folder holds folders only, so the walk takes them in listing order; where a name
// lands in the listing is up to the file system, so names are tried until one lands early.
std::string BlockedFolderListedBeforeASibling(const TempTree& tree) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string name = "blocked" + std::to_string(attempt);
    const fs::path folder = tree.Folder(name);
    const std::vector<ListedEntry> listing = ReadListing(tree.Root());
    const auto at = std::find_if(listing.begin(), listing.end(),
                                 [&](const ListedEntry& entry) { return entry.Name == name; });
    if (at != listing.end() && std::any_of(at + 1, listing.end(), IsFolder)) return name;
    fs::remove(folder);
  }
  throw SetupError("no name put the blocked folder before a sibling in the listing");
}

struct BlockedFolderCase {
  const char* Label;
  mode_t Mode;
  std::vector<std::string> Switches;  // besides /s
  Said Siblings;                      // what the report says of the siblings' old files
  bool SiblingsGo;
  Said BlockedOld;  // and of the old file in the blocked folder, which stays
  int Status;
};

class BlockedFolder : public AsNobody, public testing::WithParamInterface<BlockedFolderCase> {};

TEST_P(BlockedFolder, KeepsItsFilesAndTheWalkGoesOn) {
  const BlockedFolderCase& c = GetParam();
  const std::vector<std::string> siblings{"a/old.log", "m/old.log", "z/old.log"};
  for (const std::string& file : siblings) tree.File(file, DaysAgo(kOld));
  const fs::path blocked = BlockedFolderListedBeforeASibling(tree);
  const fs::path blockedOld = tree.File(blocked / "old.log", DaysAgo(kOld));
  const fs::path blockedYoung = tree.File(blocked / "young.log", DaysAgo(kYoung));
  HandTreeToNobody();
  SetMode(tree.Root() / blocked, c.Mode);
  std::vector<std::string> args{ToolPath(tree.Root()), "*.log", "30", "/s"};
  args.insert(args.end(), c.Switches.begin(), c.Switches.end());

  const RunResult result = RunAsNobody(args);

  std::vector<std::string> expected;
  for (const std::string& file : siblings) AddLine(expected, c.Siblings, Reported(file));
  AddLine(expected, c.BlockedOld, ToolPath(blockedOld));
  EXPECT_EQ(result.Status, c.Status);
  EXPECT_EQ(SortedLines(result.Out), Sorted(expected));
  for (const std::string& file : siblings) {
    EXPECT_EQ(Exists(tree.Root() / file), !c.SiblingsGo) << file;
  }
  EXPECT_TRUE(Exists(blockedOld));
  EXPECT_TRUE(Exists(blockedYoung));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, BlockedFolder,
    testing::Values(
        BlockedFolderCase{"Mode0000", 0000, {}, Said::Deleted, true, Said::Nothing, 0},
        BlockedFolderCase{"Mode0300", 0300, {}, Said::Deleted, true, Said::Nothing, 0},
        // Listed, but no entry in it can be looked up.
        BlockedFolderCase{"Mode0600", 0600, {}, Said::Deleted, true, Said::Nothing, 0},
        BlockedFolderCase{"Mode0555", 0555, {}, Said::Deleted, true, Said::Refused, 2},
        BlockedFolderCase{"Mode0555Quiet", 0555, {"/q"}, Said::Nothing, true, Said::Nothing, 2},
        // Test mode never tries a removal, so it has none refused.
        BlockedFolderCase{
            "Mode0555TestMode", 0555, {"/nodel"}, Said::TestMode, false, Said::TestMode, 0}),
    LabelOf<BlockedFolderCase>);

TEST_F(AsNobody, UnreadableStartFolderGivesAnEmptyRun) {
  const fs::path old = tree.File("old.log", DaysAgo(kOld));
  HandTreeToNobody();
  SetMode(tree.Root(), 0000);
  const RunResult result = RunAsNobody({ToolPath(tree.Root()), "*.log", "30", "/s"});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(result.Out, "");
  EXPECT_TRUE(Exists(old));
}

// Each refused file is reported, and the rest of the folder and the folders below it still go.
TEST_F(AsNobody, UnwritableStartFolderRefusesEachOfItsFiles) {
  const fs::path first = tree.File("first.log", DaysAgo(kOld));
  const fs::path second = tree.File("second.log", DaysAgo(kOld));
  const fs::path below = tree.File("sub/old.log", DaysAgo(kOld));
  HandTreeToNobody();
  SetMode(tree.Root(), 0555);

  const RunResult result = RunAsNobody({ToolPath(tree.Root()), "*.log", "30", "/s"});

  EXPECT_EQ(result.Status, 2);
  EXPECT_EQ(SortedLines(result.Out),
            Sorted({RefusedLine(ToolPath(first)), RefusedLine(ToolPath(second)),
                    DeletedLine(ToolPath(below))}));
  EXPECT_TRUE(Exists(first));
  EXPECT_TRUE(Exists(second));
  EXPECT_FALSE(Exists(below));
}

// On Linux the folder's rights decide a removal, not the file's own.
TEST_F(AsNobody, ReadOnlyFilesInAWritableFolderAreRemoved) {
  const fs::path readOnly = tree.File("read-only.log", DaysAgo(kOld));
  const fs::path noRights = tree.File("no-rights.log", DaysAgo(kOld));
  const fs::path roots = tree.File("roots.log", DaysAgo(kOld));
  HandTreeToNobody();
  SetMode(readOnly, 0444);
  SetMode(noRights, 0000);
  SetOwner(roots, kRoot);
  SetMode(roots, 0444);

  const RunResult result = RunAsNobody({ToolPath(tree.Root()), "*.log", "30"});

  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(SortedLines(result.Out),
            Sorted({DeletedLine(ToolPath(readOnly)), DeletedLine(ToolPath(noRights)),
                    DeletedLine(ToolPath(roots))}));
  EXPECT_FALSE(Exists(readOnly));
  EXPECT_FALSE(Exists(noRights));
  EXPECT_FALSE(Exists(roots));
}

// As in /tmp: everyone may write the folder, but only a file's owner may remove it.
TEST_F(AsNobody, StickyFolderKeepsOtherUsersFiles) {
  const fs::path mine = tree.File("shared/mine.log", DaysAgo(kOld));
  const fs::path theirs = tree.File("shared/theirs.log", DaysAgo(kOld));
  HandTreeToNobody();
  SetOwner(mine.parent_path(), kRoot);
  SetMode(mine.parent_path(), 01777);
  SetOwner(theirs, kRoot);

  const RunResult result = RunAsNobody({ToolPath(tree.Root()), "*.log", "30", "/s"});

  EXPECT_EQ(result.Status, 2);
  EXPECT_EQ(SortedLines(result.Out),
            Sorted({DeletedLine(ToolPath(mine)), RefusedLine(ToolPath(theirs))}));
  EXPECT_FALSE(Exists(mine));
  EXPECT_TRUE(Exists(theirs));
}

// Runs as "nobody" take a copy of the tool it can reach: a build it cannot reach (a clone in
// root's 0700 home, by a path with blanks) must not keep them from running.
TEST_F(AsNobody, RunsWhereverTheBuildLies) {
  TempTree clone;
  const fs::path binary = clone.Folder("my clone/of the tool/build/tests/e2e") / "oldsweep";
  std::error_code error;
  fs::copy_file(OLDSWEEP_DYNAMIC_BINARY, binary, error);
  Require(!error, "copy the tool to " + binary.string() + ": " + error.message());
  SetMode(clone.Root(), 0700);
  Require(!OthersCanEnter(binary.parent_path()), "others can reach " + binary.string());
  const fs::path free = tree.File("free/old.log", DaysAgo(kOld));
  const fs::path locked = tree.File("locked/old.log", DaysAgo(kOld));
  HandTreeToNobody();
  SetMode(locked.parent_path(), 0555);

  const RunResult result = NativeRunnerFor(binary)->Run(
      {ToolPath(tree.Root()), "*.log", "30", "/s"}, {.Unprivileged = true});

  // Refused, so run as "nobody", not as root.
  EXPECT_EQ(result.Status, 2);
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(SortedLines(result.Out),
            Sorted({DeletedLine(ToolPath(free)), RefusedLine(ToolPath(locked))}));
  EXPECT_FALSE(Exists(free));
  EXPECT_TRUE(Exists(locked));
}

// Set while it lives, so that the tree can be removed afterwards.
class ImmutableFlag {
 public:
  explicit ImmutableFlag(const fs::path& file) : fd_(open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    RequireCall(fd_ >= 0, "open " + file.string());
    set_ = Change(FS_IMMUTABLE_FL, 0);
  }
  ~ImmutableFlag() {
    if (set_) Change(0, FS_IMMUTABLE_FL);
    close(fd_);
  }
  ImmutableFlag(const ImmutableFlag&) = delete;
  ImmutableFlag& operator=(const ImmutableFlag&) = delete;

  bool IsSet() const { return set_; }

 private:
  bool Change(int add, int remove) const {
    int flags = 0;
    if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = (flags | add) & ~remove;
    return ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }

  int fd_;
  bool set_;
};

// The one refusal root meets too.
TEST(ImmutableFile, IsRefusedEvenToRoot) {
  SKIP_UNLESS_NATIVE_LINUX("the immutable flag of Linux file systems");
  TempTree tree;
  const fs::path locked = tree.File("locked.log", DaysAgo(kOld));
  const fs::path other = tree.File("sub/other.log", DaysAgo(kOld));
  const ImmutableFlag flag(locked);
  if (!flag.IsSet()) {
    GTEST_SKIP() << "cannot mark a file immutable here (needs CAP_LINUX_IMMUTABLE and ext2/3/4, "
                    "XFS or Btrfs)";
  }

  const RunResult result = RunTool({ToolPath(tree.Root()), "*.log", "30", "/s"});

  EXPECT_EQ(result.Status, 2);
  EXPECT_EQ(SortedLines(result.Out),
            Sorted({RefusedLine(ToolPath(locked)), DeletedLine(ToolPath(other))}));
  EXPECT_TRUE(Exists(locked));
  EXPECT_FALSE(Exists(other));
}

}  // namespace
}  // namespace oldsweep::e2e
