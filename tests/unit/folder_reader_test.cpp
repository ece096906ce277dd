// The bound and the hand-over of listings read ahead, with listings that only count what is done
// with them.
#include "host/folder_reader.h"

#include "host/folders_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

namespace oldsweep {
namespace {

using namespace std::chrono_literals;

class CountingListing : public ListingAhead {
 public:
  CountingListing(std::string name, std::chrono::microseconds takes, FolderReader* reader = nullptr,
                  size_t recordBytes = 0)
      : ListingAhead(std::move(name)), takes_(takes), reader_(reader), recordBytes_(recordBytes) {}
  void Run() override {
    Started = true;
    std::this_thread::sleep_for(takes_);
    if (reader_) reader_->Hold(*this, recordBytes_);
    ++Runs;
  }
  void Close() override { ++Closes; }

  std::atomic<bool> Started{false};
  std::atomic<int> Runs{0};
  std::atomic<int> Closes{0};

 private:
  const std::chrono::microseconds takes_;
  FolderReader* const reader_;
  const size_t recordBytes_;
};

// Built by appending: GCC 12 warns falsely on a literal added to a temporary string.
std::string Named(const char* prefix, size_t number) {
  std::string name = prefix;
  name += std::to_string(number);
  return name;
}

std::shared_ptr<CountingListing> Posted(FolderReader& reader, ListingsAhead& listings,
                                        const std::string& name,
                                        std::chrono::microseconds takes = 0us) {
  EXPECT_TRUE(reader.TakeSlot()) << name;
  auto listing = std::make_shared<CountingListing>(name, takes);
  reader.Post(listings, listing);
  return listing;
}

std::shared_ptr<ListingAhead> TakeNamed(FolderReader& reader, ListingsAhead& listings,
                                        const std::string& name) {
  return reader.Take(listings,
                     [&name](const ListingAhead& listing) { return listing.Name() == name; });
}

// Records whose offsets are their indexes.
struct Records : RecordsAtHand {
  struct Record {
    std::string Name;
    bool IsSubFolder;
  };
  explicit Records(std::vector<Record> records) : All(std::move(records)) {}
  size_t End() const override { return All.size(); }
  size_t Next(size_t at, bool& isSubFolder) const override {
    isSubFolder = All[at].IsSubFolder;
    return at + 1;
  }
  std::shared_ptr<ListingAhead> OpenAhead(size_t at) override {
    if (Unshareable) return nullptr;
    Opened.push_back(std::make_shared<CountingListing>(All[at].Name, 0us));
    return Opened.back();
  }
  std::vector<Record> All;
  std::vector<std::shared_ptr<CountingListing>> Opened;
  bool Unshareable = false;
};

// A reader that reads ahead on `workerCount` workers whatever the measure says.
struct ReadingAhead {
  explicit ReadingAhead(size_t workerCount) : Workers(workerCount) {
    Reader.Use(Workers, ReadAhead::Always);
  }
  WorkPool Workers;
  FolderReader Reader;
  ListingsAhead Listings;
};

// Listings read one after another, each taking its time, for long enough that the measure of
// listings judges a round of them.
void ReadInTurn(FolderReader& reader, std::chrono::nanoseconds took, size_t bytes) {
  const auto end = std::chrono::steady_clock::now() + 15ms;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::max<std::chrono::nanoseconds>(took, 500us));
    reader.Record(took, bytes);
  }
}

// Round trips are read ahead once a second in flight is to be tried; the walk reads them itself
// until then, as it reads quick listings always.
TEST(FolderReader, ReadsAheadOnlyWhereListingsAreRoundTrips) {
  WorkPool workers(2);
  struct Case {
    const char* Label;
    std::chrono::nanoseconds Took;
    size_t Bytes;
    bool Wanted;
  };
  const Case cases[] = {
      {"quick", 5us, 2048, false},
      {"slow", 300us, 2048, true},
      {"a large listing read quickly", 150us, 64 * 1024, false},
      {"a large listing read slowly", 2ms, 64 * 1024, true},
  };
  for (const Case& c : cases) {
    FolderReader reader;
    reader.Use(workers, ReadAhead::WhereSlow);
    for (int i = 0; i < 20; ++i) reader.Record(c.Took, c.Bytes);
    EXPECT_FALSE(reader.Wanted()) << c.Label << ", before any round was judged";
    ReadInTurn(reader, c.Took, c.Bytes);
    EXPECT_EQ(reader.Wanted(), c.Wanted) << c.Label;
  }

  FolderReader unused;
  ReadInTurn(unused, 1ms, 0);
  EXPECT_FALSE(unused.Wanted()) << "without workers";
  FolderReader always;
  always.Use(workers, ReadAhead::Always);
  EXPECT_TRUE(always.Wanted());
  always.Unusable();
  EXPECT_FALSE(always.Wanted());
}

void RefuseThread() {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Without a thread to be had, a listing posted ahead is read by the walk as it takes it, and
// reading ahead stops: the walk would only read ahead for itself.
TEST(FolderReader, ReadsNothingAheadWhenNoThreadCanBeHad) {
  WorkPool workers(2, RefuseThread);
  FolderReader reader;
  reader.Use(workers, ReadAhead::Always);
  ListingsAhead listings;
  ASSERT_TRUE(reader.Wanted()) << "before any thread was asked for";
  const auto listing = Posted(reader, listings, "d");
  EXPECT_FALSE(reader.Wanted());
  EXPECT_EQ(workers.Backlog(), 0u);
  EXPECT_EQ(TakeNamed(reader, listings, "d"), listing);
  EXPECT_EQ(listing->Runs, 1);
}

TEST(FolderReader, HoldsAtMostItsBoundAndFreesWhatItTakesOrLetsGo) {
  ReadingAhead ahead(4);
  FolderReader& reader = ahead.Reader;
  ListingsAhead& listings = ahead.Listings;
  for (size_t i = 0; i < FolderReader::kMostListingsAhead; ++i) {
    Posted(reader, listings, Named("d", i));
  }
  EXPECT_FALSE(reader.HasRoom());
  EXPECT_FALSE(reader.TakeSlot());

  // Taking the third lets go of the two before it, which the walk has passed.
  const auto third = TakeNamed(reader, listings, "d2");
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(third->Done());
  EXPECT_EQ(static_cast<CountingListing&>(*third).Runs, 1);
  EXPECT_EQ(static_cast<CountingListing&>(*third).Closes, 0);
  EXPECT_EQ(listings.size(), FolderReader::kMostListingsAhead - 3);
  EXPECT_EQ(TakeNamed(reader, listings, "d0"), nullptr) << "passed over for good";
  EXPECT_EQ(TakeNamed(reader, listings, "nowhere"), nullptr);
  EXPECT_EQ(listings.size(), FolderReader::kMostListingsAhead - 3) << "nothing let go";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reader.TakeSlot());
  EXPECT_FALSE(reader.TakeSlot());

  reader.Discard(listings);
  EXPECT_TRUE(listings.empty());
  // The three slots taken above are still held.
  for (size_t i = 3; i < FolderReader::kMostListingsAhead; ++i) EXPECT_TRUE(reader.TakeSlot());
  EXPECT_FALSE(reader.TakeSlot());
}

// Large folders read ahead stop the reading ahead by the bytes of their records, well before the
// bound on their number; taking one over or letting it go gives its bytes back.
TEST(FolderReader, HoldsAtMostItsBytesOfRecords) {
  ReadingAhead ahead(2);
  FolderReader& reader = ahead.Reader;
  ListingsAhead& listings = ahead.Listings;
  constexpr size_t kQuarter = FolderReader::kMostBytesAhead / 4;
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(reader.TakeSlot());
    reader.Post(listings, std::make_shared<CountingListing>(Named("d", i), 0us, &reader, kQuarter));
  }
  for (const std::shared_ptr<ListingAhead>& listing : listings) {
    while (!listing->Done()) std::this_thread::yield();
  }
  EXPECT_FALSE(reader.HasRoom());
  EXPECT_FALSE(reader.TakeSlot());

  ASSERT_NE(TakeNamed(reader, listings, "d0"), nullptr);
  EXPECT_TRUE(reader.HasRoom());
  ASSERT_TRUE(reader.TakeSlot());
  reader.Post(listings, std::make_shared<CountingListing>("big", 0us, &reader, 2 * kQuarter));
  while (!listings.back()->Done()) std::this_thread::yield();
  EXPECT_FALSE(reader.HasRoom());

  reader.Discard(listings);
  EXPECT_TRUE(reader.HasRoom());
  for (size_t i = 0; i < FolderReader::kMostListingsAhead; ++i) EXPECT_TRUE(reader.TakeSlot());
  EXPECT_FALSE(reader.TakeSlot());
}

TEST(FolderReader, LetsGoOfListingsAndThoseBelowThemWhetherTheyRanOrNot) {
  ReadingAhead ahead(1);
  FolderReader& reader = ahead.Reader;
  ListingsAhead& listings = ahead.Listings;
  // The one worker is held up by the first; the others wait in the queue.
  const auto slow = Posted(reader, listings, "slow", 50ms);
  while (!slow->Started) std::this_thread::yield();
  // As its run would have read ahead in turn.
  Records records({{"below", true}});
  slow->Below.ReadFrom(reader, records, 0);
  ASSERT_EQ(records.Opened.size(), 1u);
  const std::shared_ptr<CountingListing> below = records.Opened[0];
  std::vector<std::shared_ptr<CountingListing>> queued;
  for (size_t i = 0; i < 10; ++i) queued.push_back(Posted(reader, listings, Named("q", i)));

  reader.Discard(listings);

  EXPECT_EQ(slow->Runs, 1) << "waited for";
  for (const auto& listing : queued) {
    EXPECT_EQ(listing->Runs, 0) << listing->Name() << ": let go before it started, yet it ran";
    EXPECT_EQ(listing->Closes, 1) << listing->Name();
  }
  EXPECT_EQ(slow->Closes, 1);
  EXPECT_EQ(below->Closes, 1);
  for (size_t i = 0; i < FolderReader::kMostListingsAhead; ++i) EXPECT_TRUE(reader.TakeSlot());
}

// The scan takes the sub-folders in listing order, stops at the bound and goes on from there once
// there is room; it begins where the walk stands, and the walk takes a folder by its exact name.
TEST(FoldersAhead, ReadsSubFoldersInOrderWithinTheBoundAndHandsThemOverByExactName) {
  ReadingAhead ahead(2);
  FolderReader& reader = ahead.Reader;
  std::vector<Records::Record> all = {{"walked", true}, {"file", false}};
  for (size_t i = 0; i < FolderReader::kMostListingsAhead + 2; ++i)
    all.push_back({Named("d", i), true});
  Records records(all);
  FoldersAhead folders;
  folders.ReadFrom(reader, records, 1);
  ASSERT_EQ(records.Opened.size(), FolderReader::kMostListingsAhead);
  EXPECT_EQ(records.Opened.front()->Name(), "d0") << "begun where the walk stands";
  EXPECT_EQ(folders.Scanned(), 2 + FolderReader::kMostListingsAhead);

  EXPECT_EQ(folders.Take(reader, "D1"), nullptr) << "a name differing in case is another";
  const std::shared_ptr<ListingAhead> taken = folders.Take(reader, "d1");
  ASSERT_EQ(taken, records.Opened[1]);
  EXPECT_TRUE(taken->Done());
  EXPECT_EQ(records.Opened[0]->Closes, 1) << "passed over: let go";

  folders.ReadFrom(reader, records, 0);
  ASSERT_EQ(records.Opened.size(), FolderReader::kMostListingsAhead + 2) << "went on with room";
  EXPECT_EQ(records.Opened.back()->Name(), Named("d", FolderReader::kMostListingsAhead + 1));
  EXPECT_EQ(folders.Scanned(), records.End());
  folders.Discard(reader);
}

// Where the folder cannot be shared, the scan stops at its first sub-folder and gives back the
// room it made, to go on from there later.
TEST(FoldersAhead, StopsWhereTheFolderCannotBeShared) {
  ReadingAhead ahead(2);
  FolderReader& reader = ahead.Reader;
  Records records({{"file", false}, {"d", true}});
  records.Unshareable = true;
  FoldersAhead folders;
  folders.ReadFrom(reader, records, 0);
  EXPECT_EQ(folders.Scanned(), 1u);
  records.Unshareable = false;
  folders.ReadFrom(reader, records, 0);
  ASSERT_EQ(records.Opened.size(), 1u);
  EXPECT_NE(folders.Take(reader, "d"), nullptr);
  // Every slot is free again: the one made for the folder that could not be shared too.
  for (size_t i = 0; i < FolderReader::kMostListingsAhead; ++i) EXPECT_TRUE(reader.TakeSlot());
  EXPECT_FALSE(reader.TakeSlot());
}

}  // namespace
}  // namespace oldsweep
