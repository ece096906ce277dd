// Hostile names: control bytes, bytes that are not UTF-8, the longest names and paths, wildcard
// characters and leading dashes. Each is reported byte for byte and removed exactly when it
// qualifies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup_error.h"
#include "table_case.h"
#include "temp_tree.h"
#include "tool_runner.h"

namespace oldsweep::e2e {
namespace {

constexpr int kOld = 100;
constexpr int kYoung = 1;
const std::string kDays = "30";
constexpr size_t kLongestName = 255;

std::string Repeated(std::string_view piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The longest names the file system takes, one in ASCII and one in two-byte UTF-8 characters.
const std::string kLongAscii = std::string(kLongestName - 4, 'n') + ".log";
const std::string kLongUtf8 = Repeated("\xc3\xa9", 125) + "x.log";
const std::string kLongYoung = std::string(kLongestName - 4, 'y') + ".log";
const std::string kLongFolder(kLongestName, 'f');

// True when `out` is exactly these lines, each ending with CR LF, in any order. A name may hold
// CR and LF, even CR LF together, so the output cannot be cut at every CR LF: each expected line
// is matched whole where the one before it ended.
bool IsReportOf(std::string_view out, const std::vector<std::string>& lines) {
  if (lines.empty()) return out.empty();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string record = lines[i] + "\r\n";
    if (!out.starts_with(record)) continue;
    std::vector<std::string> rest = lines;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
    if (IsReportOf(out.substr(record.size()), rest)) return true;
  }
  return false;
}

void ExpectReport(const RunResult& result, const std::vector<std::string>& lines) {
  EXPECT_TRUE(IsReportOf(result.Out, lines))
      << "output " << testing::PrintToString(result.Out) << "\nexpected, in any order, "
      << testing::PrintToString(lines);
}

struct NamedFile {
  std::string Path;  // relative to the start folder
  int Age;
  bool Goes;  // old and matching
};

struct NameCase {
  const char* Label;
  std::string Pattern;
  std::vector<NamedFile> Files;
  bool Recurse = false;
  bool NativeOnly = true;  // names Windows cannot hold
};

class HostileName : public testing::TestWithParam<NameCase> {};

// The test-mode run goes first: it must report the same files and leave every one in place.
TEST_P(HostileName, IsReportedAsItIsAndRemovedOnlyWhenItQualifies) {
  const NameCase& c = GetParam();
  if (c.NativeOnly) SKIP_UNLESS_NATIVE_LINUX("names Windows cannot hold");
  TempTree tree;
  std::vector<std::string> testModeLines, deletedLines;
  for (const NamedFile& file : c.Files) {
    const std::string reported = ToolPath(tree.File(file.Path, DaysAgo(file.Age)));
    if (!file.Goes) continue;
    testModeLines.push_back(TestModeLine(reported));
    deletedLines.push_back(DeletedLine(reported));
  }
  std::vector<std::string> args{ToolPath(tree.Root()), c.Pattern, kDays};
  if (c.Recurse) args.emplace_back("/s");

  args.emplace_back("/nodel");
  const RunResult testMode = RunTool(args);
  EXPECT_EQ(testMode.Status, 0);
  ExpectReport(testMode, testModeLines);
  for (const NamedFile& file : c.Files) {
    EXPECT_TRUE(Exists(tree.Root() / file.Path)) << testing::PrintToString(file.Path);
  }

  args.pop_back();
  const RunResult removing = RunTool(args);
  EXPECT_EQ(removing.Status, 0);
  ExpectReport(removing, deletedLines);
  for (const NamedFile& file : c.Files) {
    EXPECT_EQ(Exists(tree.Root() / file.Path), !file.Goes) << testing::PrintToString(file.Path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, HostileName,
    testing::Values(
        NameCase{"LineFeed",
                 "*.log",
                 {{"line\nfeed.log", kOld, true},
                  {"\n.log", kOld, true},
                  {"young\n.log", kYoung, false},
                  {"feed.log\n", kOld, false}}},
        NameCase{"CarriageReturn",
                 "*.log",
                 {{"carriage\rreturn.log", kOld, true},
                  {"\r.log", kOld, true},
                  {"return.log\r", kOld, false}}},
        // Cut blindly at every CR LF, this report would read as three lines.
        NameCase{
            "CrLfInside", "*.log", {{"two\r\nlines.log", kOld, true}, {"lines.log", kOld, true}}},
        NameCase{"ShapedLikeAReportLine",
                 "*.log",
                 {{"x deleted\r\nFile y.log", kOld, true}, {"y.log", kYoung, false}}},
        NameCase{"QuestionMarkTakesAControlByte",
                 "*.log?",
                 {{"trailing.log\r", kOld, true},
                  {"trailing.log\n", kOld, true},
                  {"plain.log", kOld, false}}},
        NameCase{"ControlAndEscapeBytes",
                 "*.log",
                 {{"\x1b[2J\a.log", kOld, true},
                  {"\x01\x7f\t.log", kOld, true},
                  {"\x1b[0m.log", kYoung, false}}},
        NameCase{"HighBytesAndInvalidUtf8",
                 "*.log",
                 {{"\x80\xff.log", kOld, true},
                  {"caf\xe9.log", kOld, true},
                  {"caf\xc3\xa9.log", kOld, true},
                  {"cut\xe2\x82.log", kOld, true},
                  {"overlong\xc0\xaf.log", kOld, true},
                  {"surrogate\xed\xa0\x80.log", kOld, true},
                  {"\xfe\xff.log", kYoung, false}}},
        NameCase{"LongestNames",
                 "*.log",
                 {{kLongAscii, kOld, true}, {kLongUtf8, kOld, true}, {kLongYoung, kYoung, false}}},
        NameCase{"LongestNameInLongestFolderName",
                 "*.log",
                 {{kLongFolder + "/" + kLongAscii, kOld, true},
                  {kLongFolder + "/" + kLongYoung, kYoung, false}},
                 true},
        NameCase{"LiteralStarOldLookalikeYoung",
                 "a*.log",
                 {{"a*.log", kOld, true}, {"ab.log", kYoung, false}}},
        NameCase{"LiteralStarYoungLookalikeOld",
                 "a*.log",
                 {{"a*.log", kYoung, false}, {"ab.log", kOld, true}}},
        NameCase{
            "LiteralQuestionMark", "a?.log", {{"a?.log", kOld, true}, {"ax.log", kYoung, false}}},
        NameCase{"StarPatternOnWildcardNames",
                 "*",
                 {{"*", kOld, true},
                  {"?", kOld, true},
                  {"*.*", kOld, true},
                  {"**", kYoung, false},
                  {"plain", kYoung, false}}},
        NameCase{"BracketsAreLiteral",
                 "[ab].log",
                 {{"[ab].log", kOld, true}, {"a.log", kOld, false}, {"b.log", kOld, false}}},
        NameCase{"FolderNamesWithWildcards",
                 "*.log",
                 {{"a*/old.log", kOld, true},
                  {"ab/old.log", kYoung, false},
                  {"?/old.log", kOld, true},
                  {"x/old.log", kYoung, false}},
                 true},
        NameCase{"FolderNamesWithControlAndHighBytes",
                 "*.log",
                 {{"new\nline/old.log", kOld, true},
                  {"carriage\r/old.log", kOld, true},
                  {"\xff\xfe/old.log", kOld, true},
                  {"\xff\xfe/young.log", kYoung, false}},
                 true},
        NameCase{"BlanksAndDots",
                 "*.log",
                 {{" lead.log", kOld, true},
                  {"trail.log ", kOld, false},
                  {"..log", kOld, true},
                  {"...", kOld, false}}},
        NameCase{"LeadingDashes",
                 "*.log",
                 {{"-rf.log", kOld, true},
                  {"--help.log", kOld, true},
                  {"-.log", kOld, true},
                  {"-young.log", kYoung, false},
                  {"-rf/--.log", kOld, true}},
                 true,
                 false},
        NameCase{"PatternWithLeadingDashes",
                 "--help.log",
                 {{"--help.log", kOld, true}, {"-rf.log", kOld, false}},
                 false,
                 false}),
    LabelOf<NameCase>);

TEST(DashNames, StartFolderNamedLikeAnOptionIsAFolder) {
  TempTree tree;
  const fs::path old = tree.File("--help/-rf.log", DaysAgo(kOld));
  const RunResult result = RunTool({"--help", "-rf.log", kDays}, {.WorkingFolder = tree.Root()});
  const std::string separator(1, Tool().Separator());
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(Lines(result.Out), std::vector{DeletedLine("--help" + separator + "-rf.log")});
  EXPECT_FALSE(Exists(old));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Made and looked at folder by folder: the whole path is too long to hand the system at once.
Descriptor MakeFolderChain(const fs::path& root, const std::string& name, int levels) {
  Descriptor folder(open(root.c_str(), kFolderFlags));
  RequireCall(folder.Get() >= 0, "open " + root.string());
  for (int level = 0; level < levels; ++level) {
    RequireCall(mkdirat(folder.Get(), name.c_str(), 0755) == 0, "make a folder in the chain");
    folder = Descriptor(openat(folder.Get(), name.c_str(), kFolderFlags));
    RequireCall(folder.Get() >= 0, "open a folder of the chain");
  }
  return folder;
}

void MakeFileAt(const Descriptor& folder, const std::string& name, time_t written) {
  const Descriptor file(openat(folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  RequireCall(file.Get() >= 0, "create " + name + " at the end of the chain");
  const timespec times[2] = {{written, 0}, {written, 0}};
  RequireCall(futimens(file.Get(), times) == 0, "set the write time of " + name);
}

bool ExistsAt(const Descriptor& folder, const std::string& name) {
  struct stat info;
  return fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

TEST(LongPath, BeyondPathMaxIsWalkedAndReportedInFull) {
  SKIP_UNLESS_NATIVE_LINUX("PATH_MAX of Linux");
  TempTree tree;
  const int levels = PATH_MAX / (kLongestName + 1) + 1;
  const Descriptor deepest = MakeFolderChain(tree.Root(), kLongFolder, levels);
  MakeFileAt(deepest, kLongAscii, DaysAgo(kOld));
  MakeFileAt(deepest, kLongYoung, DaysAgo(kYoung));
  std::string reported = ToolPath(tree.Root());
  for (int level = 0; level < levels; ++level) reported += "/" + kLongFolder;
  reported += "/" + kLongAscii;
  Require(reported.size() > PATH_MAX, "the chain is no longer than PATH_MAX");

  const RunResult result = RunTool({ToolPath(tree.Root()), "*.log", kDays, "/s"});

  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(Lines(result.Out), std::vector{DeletedLine(reported)});
  EXPECT_FALSE(ExistsAt(deepest, kLongAscii));
  EXPECT_TRUE(ExistsAt(deepest, kLongYoung));
}

}  // namespace
}  // namespace oldsweep::e2e
