// The law of calls in flight against model servers: as many in flight as raise the calls
// completed per second, one where a second only waits at the server.
#include "host/call_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace oldsweep {
namespace {

// A server that works on `Parallel` calls at once, each taking `Service` seconds. With one call in
// flight the walk makes it itself and spends `Walk` seconds of its own between calls; with more,
// workers keep the limit busy. Each round is off by up to `Noise` either way, as on a busy machine.
struct Server {
  double Parallel;
  double Service;
  double Walk;
  double Noise;
};

class Rounds {
 public:
  explicit Rounds(const Server& server) : server_(server) {}

  InFlightLaw::Round Next(size_t limit) {
    const double inFlight = static_cast<double>(limit);
    InFlightLaw::Round round{};
    if (limit == 1) {
      round = {1 / (server_.Service + server_.Walk),
               server_.Service / (server_.Service + server_.Walk), server_.Service};
    } else {
      const double served = std::min(inFlight, server_.Parallel);
      round = {served / server_.Service, inFlight, inFlight * server_.Service / served};
    }
    round.CallsPerSecond *= Jitter();
    round.Latency *= Jitter();
    return round;
  }

 private:
  // A fixed sequence, the same in every run.
  double Jitter() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    const double unit = static_cast<double>(state_ >> 11) / static_cast<double>(uint64_t{1} << 53);
    return 1 + server_.Noise * (2 * unit - 1);
  }

  const Server server_;
  uint64_t state_ = 42;
};

// The limits the law sets over `count` rounds.
std::vector<size_t> LimitsOver(const Server& server, int count, size_t fewest = 1) {
  InFlightLaw law(fewest);
  Rounds rounds(server);
  std::vector<size_t> limits;
  for (int i = 0; i < count; ++i) {
    law.Judge(rounds.Next(law.Limit()));
    limits.push_back(law.Limit());
  }
  return limits;
}

// The share of the rounds after the first `from` whose limit lies within `least`..`most`.
double ShareWithin(const std::vector<size_t>& limits, size_t least, size_t most, size_t from) {
  const auto within =
      std::count_if(limits.begin() + static_cast<std::ptrdiff_t>(from), limits.end(),
                    [&](size_t limit) { return limit >= least && limit <= most; });
  return static_cast<double>(within) / static_cast<double>(limits.size() - from);
}

// On a busy machine a step up may pass for a gain now and then; it must not lead far.
TEST(InFlightLaw, KeepsAsManyInFlightAsTheServerAnswersAtOnce) {
  struct Case {
    const char* Label;
    Server Model;
    size_t Least, Most;  // where the limit stays
    double Share;        // in at least this share of the rounds after the first 20
    size_t Highest;      // never above this
  };
  constexpr size_t kMost = InFlightLaw::kMost;
  const Case cases[] = {
      {"one at a time", {1, 200e-6, 20e-6, 0}, 1, 1, 0.9, 4},
      {"one at a time, busy machine", {1, 200e-6, 20e-6, 0.1}, 1, 1, 0.85, 4},
      {"one at a time, a walk as slow as the server", {1, 200e-6, 200e-6, 0.1}, 2, 4, 0.9, 8},
      {"one at a time, a walk as slow as the server, very busy machine",
       {1, 200e-6, 200e-6, 0.3},
       2,
       4,
       0.6,
       8},
      {"four at once", {4, 500e-6, 20e-6, 0}, 4, 8, 0.9, 16},
      {"four at once, busy machine", {4, 500e-6, 20e-6, 0.1}, 4, 8, 0.8, 16},
      {"many at once", {128, 500e-6, 20e-6, 0.1}, kMost, kMost, 0.95, kMost},
  };
  for (const Case& c : cases) {
    const std::vector<size_t> limits = LimitsOver(c.Model, 400);
    EXPECT_GE(ShareWithin(limits, c.Least, c.Most, 20), c.Share) << c.Label;
    EXPECT_LE(*std::max_element(limits.begin(), limits.end()), c.Highest) << c.Label;
  }
}

// With two at the least, the law starts at two, climbs from there as it does from one, and falls
// back no further.
TEST(InFlightLaw, KeepsTwoAtTheLeastWhereAsked) {
  struct Case {
    const char* Label;
    Server Model;
    size_t Least, Most;  // where the limit stays, in at least 0.8 of the rounds after the first 20
  };
  constexpr size_t kMost = InFlightLaw::kMost;
  const Case cases[] = {
      {"one at a time, busy machine", {1, 200e-6, 20e-6, 0.1}, 2, 2},
      {"four at once, busy machine", {4, 500e-6, 20e-6, 0.1}, 4, 8},
      {"many at once", {128, 500e-6, 20e-6, 0.1}, kMost, kMost},
  };
  EXPECT_EQ(InFlightLaw(2).Limit(), 2u);
  for (const Case& c : cases) {
    const std::vector<size_t> limits = LimitsOver(c.Model, 400, 2);
    EXPECT_GE(ShareWithin(limits, c.Least, c.Most, 20), 0.8) << c.Label;
    EXPECT_GE(*std::min_element(limits.begin(), limits.end()), 2u) << c.Label;
  }

  InFlightLaw law(2);
  Rounds wide({128, 500e-6, 20e-6, 0});
  while (law.Limit() < kMost) law.Judge(wide.Next(law.Limit()));
  Rounds narrow({1, 500e-6, 20e-6, 0});
  for (int i = 0; i < 20; ++i) law.Judge(narrow.Next(law.Limit()));
  EXPECT_EQ(law.Limit(), 2u) << "after the server started to queue";
}

// Two kept at the least from some round on: from one, the law goes on as one begun at two; from
// above two it stays where it stands, and falls back to two, not one, where the server queues.
TEST(InFlightLaw, KeepsTwoAtTheLeastOnceTheFloorIsRaised) {
  constexpr size_t kMost = InFlightLaw::kMost;
  const Server narrow{1, 500e-6, 20e-6, 0.1};
  InFlightLaw law;
  Rounds rounds(narrow);
  for (int i = 0; i < 100; ++i) law.Judge(rounds.Next(law.Limit()));
  ASSERT_EQ(law.Limit(), 1u) << "two gain nothing here";
  law.RaiseFloor();
  EXPECT_EQ(law.Limit(), 2u);
  std::vector<size_t> limits;
  for (int i = 0; i < 400; ++i) {
    law.Judge(rounds.Next(law.Limit()));
    limits.push_back(law.Limit());
  }
  EXPECT_GE(*std::min_element(limits.begin(), limits.end()), 2u);
  EXPECT_GE(ShareWithin(limits, 2, 2, 20), 0.8);

  InFlightLaw stepped;
  Rounds wide({128, 500e-6, 20e-6, 0});
  while (stepped.Limit() < kMost) stepped.Judge(wide.Next(stepped.Limit()));
  stepped.RaiseFloor();
  EXPECT_EQ(stepped.Limit(), kMost);
  Rounds queuing(narrow);
  limits.clear();
  for (int i = 0; i < 200; ++i) {
    stepped.Judge(queuing.Next(stepped.Limit()));
    limits.push_back(stepped.Limit());
  }
  EXPECT_EQ(*std::min_element(limits.begin(), limits.end()), 2u) << "after the server queued";
}

// A step judged against a round that the walk or the machine made quicker than the rounds now is
// taken back only where the limit below, measured again, does as well as the step did.
TEST(InFlightLaw, TriesAStepAgainWhereTheLimitBelowSlowedToo) {
  struct Case {
    const char* Label;
    double Recheck;  // calls per second at one, after the step was taken back
    size_t Limit;    // after the recheck
  };
  const Case cases[] = {
      {"the limit below slowed too", 80, 2},
      {"the limit below is as quick as before", 1000, 1},
  };
  for (const Case& c : cases) {
    InFlightLaw law;
    law.Judge({1000, 1, 1e-3});
    ASSERT_EQ(law.Limit(), 2u) << c.Label;
    law.Judge({1000, 1, 1e-3});  // begun under the limit before: not judged
    law.Judge({120, 2, 16e-3});
    ASSERT_EQ(law.Limit(), 1u) << c.Label;
    law.Judge({120, 1, 12e-3});  // not judged either
    law.Judge({c.Recheck, 1, 12e-3});
    law.Judge({c.Recheck, 1, 12e-3});
    EXPECT_EQ(law.Limit(), c.Limit) << c.Label;
  }
}

TEST(InFlightLaw, ReachesTheMostInAFewRoundsWhereEveryStepPays) {
  const std::vector<size_t> limits = LimitsOver({128, 500e-6, 20e-6, 0}, 8);
  EXPECT_EQ(limits.back(), InFlightLaw::kMost);
}

// A server that took many at once and now takes one: the latency in step with the calls in
// flight brings the limit down within a few rounds, without waiting for a step up to fail.
TEST(InFlightLaw, FallsBackWhenTheServerStartsToQueue) {
  InFlightLaw law;
  Rounds wide({128, 500e-6, 20e-6, 0});
  while (law.Limit() < InFlightLaw::kMost) law.Judge(wide.Next(law.Limit()));
  Rounds narrow({1, 500e-6, 20e-6, 0});
  std::vector<size_t> limits;
  for (int i = 0; i < 100; ++i) {
    law.Judge(narrow.Next(law.Limit()));
    limits.push_back(law.Limit());
  }
  EXPECT_LE(*std::min_element(limits.begin(), limits.begin() + 10), 2u);
  EXPECT_GE(ShareWithin(limits, 1, 2, 10), 0.8);
}

// Where the walk keeps fewer calls under way than a limit it reached allows, the rounds show
// nothing of what more would pay: the limit stays. A step up that the walk leaves idle, though,
// gains nothing and does not stand.
TEST(InFlightLaw, HoldsWhereTheWalkKeepsTheLimitIdle) {
  Rounds wide({128, 500e-6, 20e-6, 0});
  InFlightLaw reached;
  for (int i = 0; i < 20; ++i) reached.Judge(wide.Next(reached.Limit()));
  ASSERT_EQ(reached.Limit(), InFlightLaw::kMost);
  for (int i = 0; i < 20; ++i) reached.Judge({4000, 2, 500e-6});
  EXPECT_EQ(reached.Limit(), InFlightLaw::kMost);

  InFlightLaw trying;
  trying.Judge({2000, 1, 500e-6});
  ASSERT_GT(trying.Limit(), 1u);
  // The round right after a change is not judged: calls made before it ended in it.
  trying.Judge({2000, 1, 500e-6});
  trying.Judge({2000, 1, 500e-6});
  EXPECT_EQ(trying.Limit(), 1u);
}

// However long its calls take, a round holds several: one or two calls on a busy machine say
// nothing of what a step up paid.
TEST(CallLimit, JudgesNoRoundOfOneOrTwoCalls) {
  CallLimit calls;
  const auto slowCall = std::chrono::milliseconds(100);
  while (!calls.Slow()) calls.Record(slowCall);
  size_t inFirstRound = 1;
  while (calls.InFlight() == 1 && inFirstRound < 100) {
    calls.Record(slowCall);
    ++inFirstRound;
  }
  EXPECT_GT(calls.InFlight(), 1u);
  EXPECT_GE(inFirstRound, 8u);
}

}  // namespace
}  // namespace oldsweep
