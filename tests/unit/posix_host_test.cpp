// The Linux host on a real disk, in a scoped temporary folder.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "host/folder_reader.h"
#include "host/host.h"
#include "purge/purge.h"

namespace oldsweep {
namespace {

namespace fs = std::filesystem;

constexpr rlim_t kDescriptorsForReadingAhead = 1024;

class PosixHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The host reads no folder ahead under a low limit, and the tests that read ahead would walk
    // alone unnoticed.
    rlimit descriptors{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    if (descriptors.rlim_cur < kDescriptorsForReadingAhead) {
      descriptors.rlim_cur = std::min<rlim_t>(descriptors.rlim_max, kDescriptorsForReadingAhead);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &descriptors), 0);
    }
    ASSERT_GE(descriptors.rlim_cur, kDescriptorsForReadingAhead) << "too few descriptors allowed";
    std::string pattern = (fs::temp_directory_path() / "oldsweep-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "cannot make a temporary folder";
    root = pattern + "/";
    host = MakeHost(0, nullptr);
  }
  void TearDown() override {
    fs::remove_all(root);
    fs::remove(root.substr(0, root.size() - 1) + ".out");
  }

  static void MakeFile(const fs::path& path, time_t written) {
    std::ofstream(path).put('x');
    const timespec times[2] = {{written, 0}, {written, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  std::vector<std::pair<std::string, bool>> ListAll(FolderSearch& search) {
    std::vector<std::pair<std::string, bool>> entries;
    SearchEntry entry{};
    while (search.Next(entry)) {
      if (!IsDotName(entry.Name)) entries.emplace_back(entry.Name, entry.IsFolder);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  std::string root;
  std::unique_ptr<Host> host;
};

constexpr time_t kLongAgo = 1'000'000'000;  // 2001-09-09

TEST_F(PosixHostTest, ListsOnlyFilesAndFoldersNeverLinksOrFifos) {
  MakeFile(root + "file.log", kLongAgo);
  fs::create_directory(root + "folder");
  fs::create_symlink(root + "file.log", root + "file-link.log");
  fs::create_directory_symlink(root + "folder", root + "folder-link");
  ASSERT_EQ(mkfifo((root + "fifo.log").c_str(), 0600), 0);
  std::unique_ptr<FolderSearch> search = host->SearchFolder(root);
  ASSERT_TRUE(search);
  using Entries = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(ListAll(*search), (Entries{{"file.log", false}, {"folder", true}}));
}

TEST_F(PosixHostTest, NeverEntersAFolderThatBecameALink) {
  fs::create_directory(root + "outside");
  fs::create_directory(root + "inside");
  std::unique_ptr<FolderSearch> search = host->SearchFolder(root);
  ASSERT_TRUE(search);
  fs::remove(root + "inside");
  fs::create_directory_symlink(root + "outside", root + "inside");
  EXPECT_EQ(host->SearchSubFolder(*search, "inside"), nullptr);
}

TEST_F(PosixHostTest, DatesOutsideTheStampRangeAreNotDates) {
  struct Case {
    const char* Name;
    time_t Written;
    std::optional<int> Year;
  };
  const Case cases[] = {
      {"1979.log", 315532799, std::nullopt},  // 1979-12-31 23:59:59
      {"1980.log", 315532800, 1980},
      {"2107.log", 4354819199, 2107},  // 2107-12-31 23:59:59
      {"2108.log", 4354819200, std::nullopt},
  };
  for (const Case& c : cases) MakeFile(root + c.Name, c.Written);
  std::unique_ptr<FolderSearch> search = host->SearchFolder(root);
  ASSERT_TRUE(search);
  SearchEntry entry{};
  int seen = 0;
  while (search->Next(entry)) {
    for (const Case& c : cases) {
      if (entry.Name != c.Name) continue;
      ++seen;
      const std::optional<CivilDate> date = search->Files().LastWriteDate(entry);
      EXPECT_EQ(date ? std::optional<int>(date->Year) : std::nullopt, c.Year) << c.Name;
    }
  }
  EXPECT_EQ(seen, 4);
}

TEST_F(PosixHostTest, RemovalTellsGoneFromRemoved) {
  MakeFile(root + "a.log", kLongAgo);
  std::unique_ptr<FolderSearch> search = host->SearchFolder(root);
  ASSERT_TRUE(search);
  SearchEntry entry{};
  do {
    ASSERT_TRUE(search->Next(entry));
  } while (IsDotName(entry.Name));
  const OldEnoughOn qualifies(DayNumber(host->Today()), 30);
  FolderFiles& files = search->Files();
  EXPECT_EQ(files.Settle(entry, true, qualifies), Settlement::Removed);
  EXPECT_FALSE(fs::exists(root + "a.log"));
  EXPECT_EQ(files.Settle(entry, true, qualifies), Settlement::Gone);
}

// The workers settle files after the listing ended, through the folder held for them; a date read
// then is the file's as written since.
TEST_F(PosixHostTest, AHeldFolderLooksUpAndRemovesAfterTheListingEnded) {
  MakeFile(root + "old.log", kLongAgo);
  MakeFile(root + "written-again.log", kLongAgo);
  std::unique_ptr<FolderSearch> search = host->SearchFolder(root);
  ASSERT_TRUE(search);
  const std::shared_ptr<FolderFiles> held = search->Hold();
  ASSERT_TRUE(held);
  search.reset();
  MakeFile(root + "written-again.log", time(nullptr));
  const OldEnoughOn qualifies(DayNumber(host->Today()), 30);
  const std::optional<CivilDate> written = held->LastWriteDate({"written-again.log", false});
  ASSERT_TRUE(written);
  EXPECT_FALSE(qualifies.Qualifies(*written));
  EXPECT_EQ(held->Settle({"old.log", false}, true, qualifies), Settlement::Removed);
  EXPECT_EQ(held->Settle({"gone.log", false}, true, qualifies), Settlement::Gone);
  EXPECT_FALSE(fs::exists(root + "old.log"));
}

// A listing that passes every call on to the real host's, and runs `before` once, just before the
// first date of a file named `trigger` (any file when empty) is read. It holds no folder for the
// workers: every file call is made on the walk's thread.
class IntrudingSearch : public FolderSearch, public FolderFiles {
 public:
  struct Intrusion {
    std::string Trigger;
    std::function<void()> Before;
    bool Done = false;
  };
  IntrudingSearch(std::unique_ptr<FolderSearch> real, Intrusion& intrusion)
      : real_(std::move(real)), intrusion_(intrusion) {}

  FolderSearch& Real() { return *real_; }
  bool Next(SearchEntry& entry) override { return real_->Next(entry); }
  uint64_t Tell() const override { return real_->Tell(); }
  bool Seek(uint64_t place) override { return real_->Seek(place); }
  FolderFiles& Files() override { return *this; }

  std::optional<CivilDate> LastWriteDate(const SearchEntry& entry) override {
    if (!intrusion_.Done && (intrusion_.Trigger.empty() || entry.Name == intrusion_.Trigger)) {
      intrusion_.Done = true;
      intrusion_.Before();
    }
    return real_->Files().LastWriteDate(entry);
  }
  Settlement Settle(const SearchEntry& entry, bool remove, const AgeRule& qualifies) override {
    return real_->Files().Settle(entry, remove, qualifies);
  }

 private:
  std::unique_ptr<FolderSearch> real_;
  Intrusion& intrusion_;
};

class IntrudingHost : public Host {
 public:
  IntrudingHost(Host& real, std::string trigger, std::function<void()> before)
      : real_(real), intrusion_{std::move(trigger), std::move(before)} {}

  std::vector<std::string> Arguments() override { return real_.Arguments(); }
  std::string CurrentFolder() override { return real_.CurrentFolder(); }
  char Separator() const override { return real_.Separator(); }
  bool ChecksDateOnRemoval() const override { return real_.ChecksDateOnRemoval(); }
  std::unique_ptr<FolderSearch> SearchFolder(const std::string& path) override {
    return Wrap(real_.SearchFolder(path));
  }
  std::unique_ptr<FolderSearch> SearchSubFolder(FolderSearch& parent,
                                                std::string_view name) override {
    return Wrap(real_.SearchSubFolder(static_cast<IntrudingSearch&>(parent).Real(), name));
  }
  void ReadFoldersAhead(FolderReader& reader) override { real_.ReadFoldersAhead(reader); }
  CivilDate Today() override { return real_.Today(); }
  void WriteLine(std::initializer_list<std::string_view> pieces) override {
    real_.WriteLine(pieces);
  }
  void Flush() override { real_.Flush(); }

  bool Intruded() const { return intrusion_.Done; }

 private:
  std::unique_ptr<FolderSearch> Wrap(std::unique_ptr<FolderSearch> real) {
    if (!real) return nullptr;
    return std::make_unique<IntrudingSearch>(std::move(real), intrusion_);
  }

  Host& real_;
  IntrudingSearch::Intrusion intrusion_;
};

// Workers for a sweep on `host`, which reads ahead on them whatever the measure says.
struct AheadOn {
  explicit AheadOn(Host& host) : Workers(8) {
    Reader.Use(Workers, ReadAhead::Always);
    host.ReadFoldersAhead(Reader);
  }
  WorkPool Workers;
  FolderReader Reader;
};

// Each walk runs twice: by the walk's thread alone, and with sub-folders opened and listed on
// workers ahead of it, as a share or a cold disk has them.
class PosixWalkTest : public PosixHostTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The workers for a sweep on `walked`, which reads ahead on them in the second run.
  WorkPool* Workers(Host& walked) {
    if (!GetParam()) return nullptr;
    ahead = std::make_unique<AheadOn>(walked);
    return &ahead->Workers;
  }

  std::unique_ptr<AheadOn> ahead;
};

std::string WalkName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "ReadingAhead" : "Alone";
}

TEST_P(PosixWalkTest, AFolderSwappedForALinkMidRunNeverLeadsOutside) {
  const std::string outside = root + "outside/", tree = root + "tree/";
  ASSERT_TRUE(fs::create_directories(outside) && fs::create_directories(tree + "inside"));
  for (const char* name : {"a.log", "b.log", "c.log"}) {
    MakeFile(outside + name, kLongAgo);
    MakeFile(tree + "inside/" + name, kLongAgo);
  }
  // After the folder was listed, before its files go.
  const std::string inside = tree + "inside";
  IntrudingHost swapping(*host, "", [&] {
    fs::rename(inside, inside + ".moved");
    fs::create_directory_symlink(outside, inside);
  });
  const RunSettings settings{.StartPath = tree, .FileSpec = "*.log", .Days = 1, .Quiet = true};
  Sweep sweep{swapping, settings, Workers(swapping)};
  WalkFolder(sweep, true, tree);

  ASSERT_TRUE(fs::is_symlink(tree + "inside")) << "the swap did not happen";
  for (const char* name : {"a.log", "b.log", "c.log"}) {
    EXPECT_TRUE(fs::exists(outside + name)) << name << " was removed outside the tree";
    EXPECT_FALSE(fs::exists(tree + "inside.moved/" + name)) << name << " was left in the tree";
  }
}

// Standard output goes to a file for as long as this lives.
class CapturedOutput {
 public:
  explicit CapturedOutput(const std::string& path) : path_(path), saved_(dup(STDOUT_FILENO)) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, STDOUT_FILENO);
    close(file);
  }
  ~CapturedOutput() { Restore(); }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines = InOrder();
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::vector<std::string> InOrder() {
    Restore();
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_;
};

// Whether this process holds a descriptor on the folder at `path`, as one opened ahead of the walk.
bool HoldsOpen(const fs::path& path) {
  std::error_code error;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd", error)) {
    if (fs::read_symlink(fd.path(), error) == path) return true;
  }
  return false;
}

bool WaitUntilHeldOpen(const fs::path& path) {
  for (int tries = 0; tries < 500; ++tries) {
    if (HoldsOpen(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

enum class Change { MovedOut, SwappedForALink, Replaced, MountedOver };

struct ChangeCase {
  const char* Name;
  Change What;
};

class FolderChangedAhead : public PosixHostTest,
                           public ::testing::WithParamInterface<ChangeCase> {};

// A folder opened ahead of the walk is changed while the walk is busy in an earlier sibling: the
// walk enters what its name leads to when it gets there, as a walk alone would, and never what
// was opened before.
TEST_P(FolderChangedAhead, IsEnteredOnlyAsItsNameLeadsThere) {
  const Change change = GetParam().What;
  if (change == Change::MountedOver && geteuid() != 0) GTEST_SKIP() << "mounting takes root";
  const std::string tree = root + "tree/", outside = root + "outside/";
  ASSERT_TRUE(fs::create_directories(tree + "a") && fs::create_directories(tree + "b") &&
              fs::create_directory(outside));
  // The walk takes the folders in listing order: it is busy in the first while the second waits.
  std::vector<std::string> order;
  for (const fs::directory_entry& entry : fs::directory_iterator(tree)) {
    order.push_back(entry.path().filename());
  }
  const std::string busy = tree + order[0] + "/", target = tree + order[1];
  MakeFile(busy + "trigger.log", kLongAgo);
  MakeFile(target + "/kept.log", kLongAgo);

  bool changed = false;
  IntrudingHost changing(*host, "trigger.log", [&] {
    ASSERT_TRUE(WaitUntilHeldOpen(target)) << "the folder was not opened ahead";
    if (change == Change::MountedOver) {
      changed = mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) == 0;
      return;
    }
    fs::rename(target, outside + "moved");
    if (change == Change::SwappedForALink) fs::create_directory_symlink(outside + "moved", target);
    if (change == Change::Replaced) {
      fs::create_directory(target);
      MakeFile(target + "/new.log", kLongAgo);
    }
    changed = true;
  });
  const RunSettings settings{.StartPath = tree, .FileSpec = "*.log", .Days = 1};
  AheadOn ahead(changing);
  Sweep sweep{changing, settings, &ahead.Workers};
  std::vector<std::string> lines;
  {
    CapturedOutput output(root.substr(0, root.size() - 1) + ".out");
    WalkFolder(sweep, true, tree);
    host->Flush();
    lines = output.InOrder();
  }
  if (change == Change::MountedOver) {
    if (!changed) GTEST_SKIP() << "tmpfs cannot be mounted here";
    umount2(target.c_str(), MNT_DETACH);
    EXPECT_TRUE(fs::exists(target + "/kept.log")) << "a file under the mount point was removed";
  } else {
    ASSERT_TRUE(changed);
    EXPECT_TRUE(fs::exists(outside + "moved/kept.log")) << "a file outside the tree was removed";
  }
  std::vector<std::string> expected = {"File " + busy + "trigger.log deleted\r"};
  if (change == Change::Replaced) expected.push_back("File " + target + "/new.log deleted\r");
  EXPECT_EQ(lines, expected);
}

INSTANTIATE_TEST_SUITE_P(Posix, FolderChangedAhead,
                         ::testing::Values(ChangeCase{"MovedOut", Change::MovedOut},
                                           ChangeCase{"SwappedForALink", Change::SwappedForALink},
                                           ChangeCase{"Replaced", Change::Replaced},
                                           ChangeCase{"MountedOver", Change::MountedOver}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Deeper than the listings the host keeps buffered, or with a descriptor limit below the depth,
// open: outer listings give up their buffer or their folder while the walk is below them, and
// read on from where they stopped once it climbs back. Each level holds a chain folder and leaf
// folders in whatever order the file system lists them, so some leaves come after the chain
// and can only be found by reading on.
class DeepTreeTest : public PosixWalkTest {
 protected:
  static constexpr int kLevels = 60;
  static constexpr int kLeaves = 4;

  void SetUp() override {
    PosixWalkTest::SetUp();
    std::string folder = root;
    for (int level = 0; level < kLevels; ++level) {
      for (int leaf = 0; leaf < kLeaves; ++leaf) {
        const std::string leafFolder = folder + "leaf" + std::to_string(level * 10 + leaf) + "/";
        ASSERT_TRUE(fs::create_directory(leafFolder));
        MakeFile(leafFolder + "old.log", kLongAgo);
        expected.push_back("File " + leafFolder +
                           "old.log deleted  ** TESTMODE - nothing deleted **\r");
      }
      folder += "chain" + std::to_string(level) + "/";
      ASSERT_TRUE(fs::create_directory(folder));
    }
    std::sort(expected.begin(), expected.end());
  }

  // Each old file reported exactly once.
  bool WalkReportsEveryFileOnce() {
    const RunSettings settings{
        .StartPath = root, .FileSpec = "*.LOG", .Days = 30, .DeleteFiles = false};
    Sweep sweep{*host, settings, Workers(*host)};
    CapturedOutput output(root.substr(0, root.size() - 1) + ".out");
    WalkFolder(sweep, true, root);
    host->Flush();
    return output.Lines() == expected;
  }

  std::vector<std::string> expected;
};

TEST_P(DeepTreeTest, IsWalkedCompletelyAndOnce) {
  EXPECT_TRUE(WalkReportsEveryFileOnce());
}

TEST_P(DeepTreeTest, IsWalkedCompletelyAndOnceWithFewDescriptors) {
  // In a child process, so the lowered limit ends with it.
  const auto walkWithFewDescriptors = [this] {
    rlimit few{};
    few.rlim_cur = few.rlim_max = 48;
    setrlimit(RLIMIT_NOFILE, &few);
    host = MakeHost(0, nullptr);
    std::exit(WalkReportsEveryFileOnce() ? 0 : 1);
  };
  EXPECT_EXIT(walkWithFewDescriptors(), ::testing::ExitedWithCode(0), "");
}

// A job may inherit most of its descriptors from whoever started it: those count as taken, and
// the workers hold no folders where too few are free, rather than the walk running short in a
// folder with nothing above it to let go.
TEST_P(PosixWalkTest, AWideTreeIsWalkedCompletelyWithMostDescriptorsInherited) {
  std::vector<std::string> expected;
  for (int i = 0; i < 400; ++i) {
    const std::string folder = root + "sub" + std::to_string(i) + "/";
    ASSERT_TRUE(fs::create_directory(folder));
    MakeFile(folder + "old.log", kLongAgo);
    expected.push_back("File " + folder + "old.log deleted  ** TESTMODE - nothing deleted **\r");
  }
  std::sort(expected.begin(), expected.end());
  const auto walkWithFewFree = [&] {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 900;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 860;)
      fd = open("/dev/null", O_RDONLY);
    host = MakeHost(0, nullptr);
    const RunSettings settings{
        .StartPath = root, .FileSpec = "*.log", .Days = 30, .DeleteFiles = false};
    Sweep sweep{*host, settings, Workers(*host)};
    CapturedOutput output(root.substr(0, root.size() - 1) + ".out");
    WalkFolder(sweep, true, root);
    host->Flush();
    std::exit(output.Lines() == expected ? 0 : 1);
  };
  EXPECT_EXIT(walkWithFewFree(), ::testing::ExitedWithCode(0), "");
}

// With no budget left for remembering sub-folder names, the folders listed after the first file
// are read from the listing again: each is still walked, and only once.
TEST_P(PosixWalkTest, SubFoldersReadAgainAreEachWalkedOnce) {
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string folder = root + "sub" + std::to_string(i) + "/";
    ASSERT_TRUE(fs::create_directory(folder));
    MakeFile(folder + "old.log", kLongAgo);
    MakeFile(root + "file" + std::to_string(i) + ".log", kLongAgo);
    expected.push_back("File " + folder + "old.log deleted  ** TESTMODE - nothing deleted **\r");
    expected.push_back("File " + root + "file" + std::to_string(i) +
                       ".log deleted  ** TESTMODE - nothing deleted **\r");
  }
  std::sort(expected.begin(), expected.end());
  const RunSettings settings{
      .StartPath = root, .FileSpec = "*.log", .Days = 30, .DeleteFiles = false};
  Sweep sweep{*host, settings, Workers(*host)};
  sweep.LaterFoldersBudget = 0;
  CapturedOutput output(root.substr(0, root.size() - 1) + ".out");
  WalkFolder(sweep, true, root);
  host->Flush();
  EXPECT_EQ(output.Lines(), expected);
}

// A chain deeper than the folders the walk keeps open, whose outer part is moved away while the
// walk is far below it: the moved folder's own sub-tree may go unwalked, but every folder above
// it is still walked to its end, though the walk had let go of it.
TEST_P(PosixWalkTest, AFolderMovedWhileLetGoCostsOnlyItsOwnSubTree) {
  constexpr int kLevels = 300, kMovedLevel = 20, kLeaves = 4;
  const std::string tree = root + "tree/";
  std::string folder = tree, moved;
  std::vector<std::string> expected;
  for (int level = 0; level < kLevels; ++level) {
    for (int leaf = 0; leaf < kLeaves; ++leaf) {
      const std::string leafFolder = folder + "leaf" + std::to_string(leaf) + "/";
      ASSERT_TRUE(fs::create_directories(leafFolder));
      MakeFile(leafFolder + "old.log", kLongAgo);
      if (level < kMovedLevel) {
        expected.push_back("File " + leafFolder +
                           "old.log deleted  ** TESTMODE - nothing deleted **\r");
      }
    }
    folder += "chain" + std::to_string(level) + "/";
    ASSERT_TRUE(fs::create_directory(folder));
    if (level == kMovedLevel) moved = folder;
  }
  MakeFile(folder + "deepest.log", kLongAgo);

  IntrudingHost moving(*host, "deepest.log", [&] { fs::rename(moved, root + "moved"); });
  const RunSettings settings{
      .StartPath = tree, .FileSpec = "*.log", .Days = 30, .DeleteFiles = false};
  Sweep sweep{moving, settings, Workers(moving)};
  std::vector<std::string> reported;
  {
    CapturedOutput output(root.substr(0, root.size() - 1) + ".out");
    WalkFolder(sweep, true, tree);
    host->Flush();
    reported = output.Lines();
  }
  ASSERT_TRUE(moving.Intruded()) << "the walk never reached the deepest folder";
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> missing;
  std::set_difference(expected.begin(), expected.end(), reported.begin(), reported.end(),
                      std::back_inserter(missing));
  EXPECT_EQ(missing, std::vector<std::string>{}) << "files above the moved folder left unwalked";
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// Folders three levels deep, each with old and young files, links and a FIFO among them, and
// names that sort apart from the order of creation.
void MakeWideTree(const std::string& folder, int level) {
  constexpr time_t kYoung = 4'000'000'000;  // 2096
  for (int i = 0; i < 6 - level; ++i) {
    const std::string name = folder + "f" + std::to_string((i * 7) % 6) + (i % 2 ? ".log" : ".LOG");
    std::ofstream(name).put('x');
    const timespec times[2] = {{i % 3 ? kLongAgo : kYoung, 0}, {i % 3 ? kLongAgo : kYoung, 0}};
    utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  fs::create_symlink(folder + "f1.log", folder + "link.log");
  mkfifo((folder + "fifo.log").c_str(), 0600);
  if (level == 3) return;
  for (int i = 0; i < 7 - level; ++i) {
    const std::string sub = folder + "d" + std::to_string((i * 5) % 7) + (i % 3 ? ".log/" : "/");
    fs::create_directory(sub);
    MakeWideTree(sub, level + 1);
  }
  fs::create_directory_symlink(folder + "d0", folder + "linked");
}

// What the walk reports, in its order, with and without folders read ahead; then a removal run
// reading ahead takes exactly the files reported.
TEST_F(PosixHostTest, ReadingAheadWalksAsTheWalkAlone) {
  const std::string tree = root + "tree/";
  fs::create_directory(tree);
  MakeWideTree(tree, 0);
  const size_t descriptorsBefore = OpenDescriptors();
  const auto walk = [&](bool readAhead, bool remove) {
    WorkPool workers(8);
    FolderReader reader;
    reader.Use(workers, ReadAhead::Always);
    if (readAhead) host->ReadFoldersAhead(reader);
    const RunSettings settings{
        .StartPath = tree, .FileSpec = "*.log", .Days = 30, .DeleteFiles = remove};
    Sweep sweep{*host, settings, &workers};
    CapturedOutput output(root.substr(0, root.size() - 1) + ".out");
    WalkFolder(sweep, true, tree);
    host->Flush();
    return output.InOrder();
  };
  const std::vector<std::string> alone = walk(false, false);
  host = MakeHost(0, nullptr);
  EXPECT_EQ(walk(true, false), alone);
  ASSERT_GT(alone.size(), 100u);
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);

  host = MakeHost(0, nullptr);
  std::vector<std::string> removed = walk(true, true);
  for (std::string& line : removed) line.resize(line.size() - 10);  // " deleted\r"
  std::vector<std::string> tested = alone;
  for (std::string& line : tested) line.resize(line.size() - 44);  // the test-mode tail
  std::sort(removed.begin(), removed.end());
  std::sort(tested.begin(), tested.end());
  EXPECT_EQ(removed, tested);
  for (const std::string& line : tested) EXPECT_FALSE(fs::exists(line.substr(5))) << line;
  EXPECT_TRUE(fs::exists(tree + "d1/f0.LOG"));  // young
  EXPECT_TRUE(fs::is_symlink(tree + "d1/link.log"));
  EXPECT_TRUE(fs::is_fifo(tree + "d1/fifo.log"));
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

// Output that fails while folders are being read ahead ends the walk with none left open.
TEST_F(PosixHostTest, AWalkEndedByItsOutputLeavesNoFolderReadAhead) {
  const std::string tree = root + "tree/";
  fs::create_directory(tree);
  for (int i = 0; i < 300; ++i) {
    const std::string folder = tree + "sub" + std::to_string(i) + "/";
    fs::create_directory(folder);
    fs::create_directory(folder + "below");
    for (int file = 0; file < 20; ++file)
      MakeFile(folder + std::to_string(file) + ".log", kLongAgo);
  }
  const size_t descriptorsBefore = OpenDescriptors();
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  close(pipeEnds[0]);
  const int savedOutput = dup(STDOUT_FILENO);
  dup2(pipeEnds[1], STDOUT_FILENO);
  close(pipeEnds[1]);
  bool failed = false;
  {
    AheadOn ahead(*host);
    WorkPool& workers = ahead.Workers;
    const RunSettings settings{
        .StartPath = tree, .FileSpec = "*.log", .Days = 30, .DeleteFiles = false};
    Sweep sweep{*host, settings, &workers};
    try {
      WalkFolder(sweep, true, tree);
      host->Flush();
    } catch (const OutputFailed&) {
      failed = true;
    }
  }
  dup2(savedOutput, STDOUT_FILENO);
  close(savedOutput);
  EXPECT_TRUE(failed);
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(Walks, PosixWalkTest, ::testing::Bool(), WalkName);
INSTANTIATE_TEST_SUITE_P(Walks, DeepTreeTest, ::testing::Bool(), WalkName);

}  // namespace
}  // namespace oldsweep
