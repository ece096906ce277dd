// The walk: start paths, recursion and its order, what is never entered or considered, matching.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "setup_error.h"
#include "table_case.h"
#include "temp_tree.h"
#include "tool_runner.h"

namespace oldsweep::e2e {
namespace {

// Cases are written with '/', which stands for the host's separator.
std::string Expand(std::string text, const TempTree& tree) {
  std::replace(text.begin(), text.end(), '/', Tool().Separator());
  const std::pair<std::string, std::string> names[] = {
      {"{root}", ToolPath(tree.Root())}, {"{real}", ToolPath(fs::canonical(tree.Root()))}};
  for (const auto& [name, value] : names) {
    if (const size_t at = text.find(name); at != std::string::npos)
      text.replace(at, name.size(), value);
  }
  return text;
}

struct StartPathCase {
  const char* Label;
  const char* Start;
  const char* WorkingFolder;  // relative to the tree
  const char* Reported;       // the report path of t/x.log
};

class StartPath : public testing::TestWithParam<StartPathCase> {};

TEST_P(StartPath, IsUsedAsWrittenWithOneSeparatorAdded) {
  const StartPathCase& c = GetParam();
  TempTree tree;
  const fs::path file = tree.File("t/x.log", DaysAgo(100));
  const RunResult result = RunTool({Expand(c.Start, tree), "*.log", "30"},
                                   {.WorkingFolder = tree.Root() / c.WorkingFolder});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(Lines(result.Out), std::vector{DeletedLine(Expand(c.Reported, tree))});
  EXPECT_FALSE(Exists(file));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, StartPath,
    testing::Values(StartPathCase{"DotIsTheCurrentFolder", ".", "t", "{real}/t/x.log"},
                    StartPathCase{"DotSlashKept", "./", "t", "./x.log"},
                    StartPathCase{"RelativeGetsSlash", "t", "", "t/x.log"},
                    StartPathCase{"DotSlashPathKept", "./t/", "", "./t/x.log"},
                    StartPathCase{"DoubledSlashKept", "t//", "", "t//x.log"},
                    StartPathCase{"DotDotKept", "../t", "t", "../t/x.log"},
                    StartPathCase{"AbsoluteGetsSlash", "{root}/t", "", "{root}/t/x.log"},
                    StartPathCase{"AbsoluteSlashKept", "{root}/t/", "", "{root}/t/x.log"}),
    LabelOf<StartPathCase>);

struct SilentCase {
  const char* Label;
  const char* Start;  // relative to the tree
  const char* Pattern;
};

class WritesNothing : public testing::TestWithParam<SilentCase> {};

TEST_P(WritesNothing, AndRemovesNothing) {
  TempTree tree;
  const fs::path file = tree.File("readme.txt", DaysAgo(100));
  const RunResult result =
      RunTool({ToolPath(tree.Root() / GetParam().Start), GetParam().Pattern, "0", "/s"});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(result.Out, "");
  EXPECT_TRUE(Exists(file));
}

INSTANTIATE_TEST_SUITE_P(E2e, WritesNothing,
                         testing::Values(SilentCase{"MissingStartFolder", "missing", "*"},
                                         SilentCase{"StartPathIsAFile", "readme.txt", "*"},
                                         SilentCase{"OnlyPlainEntryDoesNotMatch", "", "*.log"}),
                         LabelOf<SilentCase>);

struct RecursionCase {
  const char* Label;
  std::vector<std::string> Files;
  std::vector<std::string> Switches;
  std::vector<std::string> Considered;
  unsigned DescriptorLimit = 0;
};

class Recursion : public testing::TestWithParam<RecursionCase> {};

TEST_P(Recursion, ConsidersEachFileOfTheWalkedFoldersOnce) {
  const RecursionCase& c = GetParam();
  if (c.DescriptorLimit != 0) SKIP_UNLESS_NATIVE_LINUX("limits descriptors");
  TempTree tree;
  tree.Folder("A/B/Empty");
  for (const std::string& file : c.Files) tree.File(file, DaysAgo(100));
  std::vector<std::string> args{ToolPath(tree.Root()), "*.log", "30"};
  args.insert(args.end(), c.Switches.begin(), c.Switches.end());

  const RunResult result = RunTool(args, {.DescriptorLimit = c.DescriptorLimit});

  std::vector<std::string> expected, left, expectedLeft;
  for (const std::string& file : c.Considered) {
    expected.push_back(DeletedLine(ToolPath(tree.Root() / file)));
  }
  for (const std::string& file : c.Files) {
    if (Exists(tree.Root() / file)) left.push_back(file);
    if (std::find(c.Considered.begin(), c.Considered.end(), file) == c.Considered.end()) {
      expectedLeft.push_back(file);
    }
  }
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(SortedLines(result.Out), Sorted(expected));
  EXPECT_EQ(left, expectedLeft) << "files left in place";
}

const std::vector<std::string> kNested{"top.log", "A/a.log", "A/B/b.log", "A/B/C/c.log"};
const std::vector<std::string> kFoldersOnly{"A/B/b.log", "A/D/d.log"};

// A chain of folders far deeper than a walk would keep open at once, with leaf folders beside the
// way down at every level. Every other level holds no plain file, so its listing is still being
// read when the walk comes back up from below it; leaf names differ per level so that in some
// listings they come after the way down.
std::vector<std::string> DeepTree() {
  std::vector<std::string> files;
  std::string level;
  for (int depth = 0; depth < 24; ++depth) {
    for (const char* leaf : {"a", "m", "z"}) {
      files.push_back(level + leaf + std::to_string(depth) + "/f.log");
    }
    if (depth % 2 == 0) files.push_back(level + "f.log");
    level += "d/";
  }
  return files;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Recursion,
    testing::Values(
        RecursionCase{"OffStaysInStartFolder", kNested, {}, {"top.log"}},
        RecursionCase{"OnWalksEveryLevel", kNested, {"/s"}, kNested},
        RecursionCase{"OnWalksFoldersHoldingOnlyFolders", kFoldersOnly, {"/s"}, kFoldersOnly},
        RecursionCase{"OffWithOnlyFolders", kFoldersOnly, {}, {}},
        RecursionCase{"OnWalksADeepTree", DeepTree(), {"/s"}, DeepTree()},
        RecursionCase{"OnWalksADeepTreeWithFewDescriptors", DeepTree(), {"/s"}, DeepTree(), 16}),
    LabelOf<RecursionCase>);

bool IsFile(const ListedEntry& entry) {
  return !entry.IsFolder;
}

// A folder whose listing yields a sub-folder, then a plain file, then another sub-folder. The
// listing order is the host's, so build candidates until one comes out that way. Folder names
// begin before and after the file names, whether a listing sorts with regard to case or without.
fs::path MixedListingFolder(const TempTree& tree) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const fs::path folder = tree.Folder("try" + std::to_string(attempt));
    for (int i = 0; i < 4; ++i) {
      const std::string tag = std::to_string(attempt) + "_" + std::to_string(i);
      tree.File(folder / ((i % 2 == 0 ? "D" : "s") + tag) / "in.log", DaysAgo(100));
      tree.File(folder / ("f" + tag + ".log"), DaysAgo(100));
    }
    tree.File(folder / "note.txt", DaysAgo(100));
    const std::vector<ListedEntry> listing = Tool().ListFolder(folder);
    const auto firstFile = std::find_if(listing.begin(), listing.end(), IsFile);
    const bool folderBefore = firstFile != listing.begin();
    const bool folderAfter = std::find_if_not(firstFile, listing.end(), IsFile) != listing.end();
    if (folderBefore && folderAfter) return folder;
  }
  throw SetupError("no folder listed a sub-folder both before and after its first file");
}

// Sub-folders listed before the first plain file are walked first; at that file the folder's
// own files are considered in listing order; then the sub-folders met among them.
std::vector<std::string> ExpectedOrder(const fs::path& folder) {
  std::vector<std::string> lines, later;
  bool filesDone = false;
  for (const ListedEntry& entry : Tool().ListFolder(folder)) {
    if (entry.IsFolder) {
      (filesDone ? later : lines).push_back(DeletedLine(ToolPath(folder / entry.Name / "in.log")));
      continue;
    }
    filesDone = true;
    if (entry.Name.ends_with(".log")) lines.push_back(DeletedLine(ToolPath(folder / entry.Name)));
  }
  lines.insert(lines.end(), later.begin(), later.end());
  return lines;
}

TEST(WalkOrder, FollowsTheListingAroundTheFirstPlainFile) {
  TempTree tree;
  const fs::path folder = MixedListingFolder(tree);
  const std::vector<std::string> expected = ExpectedOrder(folder);
  const RunResult result = RunTool({ToolPath(folder), "*.log", "30", "/s"});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(Lines(result.Out), expected);
}

struct SpecialEntryCase {
  const char* Label;
  bool NeedsRoot;
  // Builds the entry in start/ (with anything it points to outside start/) and returns every
  // path that must outlive the run.
  std::function<std::vector<fs::path>(const TempTree&)> Make;
};

class SpecialEntry : public testing::TestWithParam<SpecialEntryCase> {};

TEST_P(SpecialEntry, IsNeitherEnteredNorConsidered) {
  SKIP_UNLESS_NATIVE_LINUX("links, FIFOs, sockets and device nodes");
  if (GetParam().NeedsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to create";
  TempTree tree;
  const fs::path real = tree.File("start/real.log", DaysAgo(100));
  const std::vector<fs::path> kept = GetParam().Make(tree);

  const RunResult result = RunTool({ToolPath(tree.Root() / "start"), "*.log", "0", "/s"});

  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(Lines(result.Out), std::vector{DeletedLine(ToolPath(real))});
  for (const fs::path& path : kept) EXPECT_TRUE(Exists(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, SpecialEntry,
    testing::Values(
        SpecialEntryCase{
            "LinkToOldFile", false,
            [](const TempTree& tree) {
              const fs::path target = tree.File("outside/target.log", DaysAgo(100));
              return std::vector{target, tree.Symlink("start/link.log", target, DaysAgo(100))};
            }},
        SpecialEntryCase{"LinkToFolder", false,
                         [](const TempTree& tree) {
                           const fs::path inside = tree.File("outside/deep.log", DaysAgo(100));
                           return std::vector{
                               inside,
                               tree.Symlink("start/linked", inside.parent_path(), DaysAgo(100))};
                         }},
        SpecialEntryCase{"Fifo", false,
                         [](const TempTree& tree) {
                           return std::vector{tree.Fifo("start/pipe.log", DaysAgo(100))};
                         }},
        SpecialEntryCase{"Socket", false,
                         [](const TempTree& tree) {
                           return std::vector{tree.Socket("start/socket.log", DaysAgo(100))};
                         }},
        SpecialEntryCase{"DeviceNode", true,
                         [](const TempTree& tree) {
                           return std::vector{
                               tree.CharacterDevice("start/device.log", DaysAgo(100))};
                         }}),
    LabelOf<SpecialEntryCase>);

TEST(DotNames, AreOrdinaryFilesAndFolders) {
  TempTree tree;
  const std::vector<fs::path> files{tree.File(".hidden.log", DaysAgo(100)),
                                    tree.File(".cache/old.log", DaysAgo(100)),
                                    tree.File(".cache/.deeper/.x.log", DaysAgo(100))};
  const RunResult result = RunTool({ToolPath(tree.Root()), "*.log", "30", "/s"});
  std::vector<std::string> expected;
  for (const fs::path& file : files) {
    expected.push_back(DeletedLine(ToolPath(file)));
    EXPECT_FALSE(Exists(file)) << file;
  }
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(SortedLines(result.Out), Sorted(expected));
}

struct PatternCase {
  const char* Label;
  std::string Pattern;
  std::vector<std::string> Matched;
};

class Pattern : public testing::TestWithParam<PatternCase> {};

// x/inner.log is what a pattern holding a folder part would reach if it were taken as a path.
TEST_P(Pattern, SelectsTheseNames) {
  TempTree tree;
  for (const char* name :
       {"old.bak", "OLD.Bak", "note.txt", "a.log", "ab.log", "noext", "x/inner.log"}) {
    tree.File(name, DaysAgo(100));
  }
  const RunResult result = RunTool({ToolPath(tree.Root()), GetParam().Pattern, "30", "/nodel"});
  std::vector<std::string> expected;
  for (const std::string& name : GetParam().Matched) {
    expected.push_back(TestModeLine(ToolPath(tree.Root() / name)));
  }
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(SortedLines(result.Out), Sorted(expected));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Pattern,
    testing::Values(PatternCase{"CaseIgnoredNameKept", "*.BAK", {"old.bak", "OLD.Bak"}},
                    PatternCase{"QuestionMarkIsOneCharacter", "?.LOG", {"a.log"}},
                    PatternCase{"StarIsAnyRun", "a*", {"a.log", "ab.log"}},
                    PatternCase{"StarDotStarTakesDotlessNames",
                                "*.*",
                                {"old.bak", "OLD.Bak", "note.txt", "a.log", "ab.log", "noext"}},
                    PatternCase{"NameDotStarTakesTheBareName", "NoExt.*", {"noext"}},
                    PatternCase{"FolderPartMatchesNothing", "x/*", {}}),
    LabelOf<PatternCase>);

}  // namespace
}  // namespace oldsweep::e2e
