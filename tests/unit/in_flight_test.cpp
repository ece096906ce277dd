// Calls in flight against a server that serves a set number at once: as many as pay, and never a
// run slower than the walk alone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "purge/purge.h"
#include "tests/unit/fake_run.h"

namespace oldsweep {
namespace {

using testing::FakeHost;
using testing::FakeServer;
using testing::HostFor;
using testing::OneFolderOfOldFiles;
using testing::Outcome;
using testing::RunOn;
using testing::StartSettings;
using testing::Sub;
using testing::Tree;

// A sanitizer's runtime makes the walk's own work cost more than the server's calls, most of all on
// a busy machine: there overlap cannot pay, and the law rightly keeps the calls few. The plain
// build shows the gain; a sanitized one checks the report and that no more calls are in flight.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kTimesTell = false;
#else
constexpr bool kTimesTell = true;
#endif

// The calls go to workers only as far as more in flight raise the calls served a second: a server
// that serves one at a time gets two, and a step to eight tried now and then, and the run is no
// slower than the walk alone; one that serves many gets many, and the run takes a fraction of the
// time. Either way the report is the walk's own. (The bounds leave room for a busy machine.)
TEST(InFlight, AreAsManyAsTheServerServesAtOnce) {
  Tree tree;
  for (char folder = 'a'; folder < 'k'; ++folder) {
    const std::string name(1, folder);
    std::string path = "start/";  // built up piece by piece, as GCC 12 warns wrongly otherwise
    path += name;
    path += '/';
    tree[path] = OneFolderOfOldFiles(60).at("start/");
    tree["start/"].push_back(Sub(name));
  }
  struct Case {
    size_t AtOnce;
    double MostTimeOfTheWalkAlone;
    double LeastInFlight, MostInFlight;  // on average, at the server
  };
  for (const Case& c : {Case{1, 1.5, 0.5, 4}, Case{8, 0.7, 1.5, 9}}) {
    SCOPED_TRACE(::testing::Message() << c.AtOnce << " served at once");
    FakeHost alone = HostFor(tree), served = HostFor(tree);
    alone.Server = std::make_shared<FakeServer>(c.AtOnce, std::chrono::microseconds(300));
    served.Server = std::make_shared<FakeServer>(c.AtOnce, std::chrono::microseconds(300));
    const RunSettings settings = StartSettings("*.log", false, false);
    auto start = std::chrono::steady_clock::now();
    const Outcome want = RunOn(alone, settings);
    const auto tookAlone = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    const Outcome got = RunOn(served, settings, {.Overlapped = true});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.Output, want.Output);
    const double inFlight = served.Server->MeanInFlight();
    EXPECT_LE(inFlight, c.MostInFlight);
    if (!kTimesTell) continue;
    EXPECT_LE(took, tookAlone * c.MostTimeOfTheWalkAlone)
        << std::chrono::duration<double>(took).count() << " s against "
        << std::chrono::duration<double>(tookAlone).count() << " s for the walk alone";
    EXPECT_GE(inFlight, c.LeastInFlight);
  }
}

// 400 old files in 40 folders: the first lookup in each is timed, so the calls soon count as slow.
Tree ManySmallFoldersOfOldFiles() {
  Tree tree;
  for (int folder = 0; folder < 40; ++folder) {
    const std::string name = std::string("f") + std::to_string(folder);
    tree["start/" + name + "/"] = OneFolderOfOldFiles(10).at("start/");
    tree["start/"].push_back(Sub(name));
  }
  return tree;
}

// Where the server serves one call at a time, a run that removes nothing still hands its lookups
// to the workers, two at once: the walk lists and reports while they are out.
TEST(InFlight, ARunThatRemovesNothingLooksUpOnTheWorkersWhereTheServerServesOneAtATime) {
  const Tree tree = ManySmallFoldersOfOldFiles();
  FakeHost host = HostFor(tree);
  host.Server = std::make_shared<FakeServer>(1, std::chrono::microseconds(300));
  const Outcome got = RunOn(host, StartSettings("*.log", true, false), {.Overlapped = true});
  EXPECT_TRUE(got.Removed.empty());
  EXPECT_EQ(host.DatesLookedUp, 400);
  // Those before the calls count as slow; the walk alone looks up more than 300 of the 400.
  EXPECT_LE(host.DatesLookedUpByTheWalk, 150);
}

// Where the host removes by name alone, a removal that follows its lookup on a worker reads the
// date again. Where that is a round trip too, at a server that serves one call at a time, the walk
// soon makes the calls itself, and reads no date twice.
TEST(InFlight, ARemovalRunReadsFewDatesTwiceWhereEachReadIsARoundTrip) {
  const Tree tree = ManySmallFoldersOfOldFiles();
  FakeHost host = HostFor(tree);
  host.ChecksDates = false;
  // Calls long beside the walk's own work, as on a share: there a step beyond one gains nothing.
  host.Server = std::make_shared<FakeServer>(1, std::chrono::milliseconds(1));
  const Outcome got = RunOn(host, StartSettings("*.log", true, true), {.Overlapped = true});
  EXPECT_EQ(got.Removed.size(), 400u);
  EXPECT_EQ(host.DatesLookedUp - host.DatesReadAgain, 400);
  EXPECT_LE(host.DatesReadAgain, 160);
}

// A file system holds a folder for each removal from it, so that removals from one folder wait
// for each other there: a worker more on the same folder would only wait, and its wait would pass
// for a queue at the server. Removals from different folders go on at once.
TEST(InFlight, RemovalsFromOneFolderGoOneAtATimeAndFromSeveralTogether) {
  Tree tree;
  for (const std::string name : {"a", "b", "c", "d"}) {
    tree["start/" + name + "/"] = OneFolderOfOldFiles(24).at("start/");
    tree["start/"].push_back(Sub(name));
  }
  FakeHost host = HostFor(tree);
  host.MostDelay = std::chrono::microseconds(400);
  const Outcome got = RunOn(host, StartSettings(), {.Overlapped = true});
  EXPECT_EQ(got.Removed.size(), 4u * 24);
  EXPECT_EQ(host.MostRemovalsInOneFolder, 1);
  EXPECT_GE(host.MostRemovalsAtOnce, 2);
}

}  // namespace
}  // namespace oldsweep
