#include "host/folder_reader.h"

#include "host/folders_ahead.h"

#include <algorithm>
#include <utility>

namespace oldsweep {
namespace {

constexpr size_t kBytesPerCountedRead = 8 * 1024;

}  // namespace

void FolderReader::Use(WorkPool& workers, ReadAhead when) {
  workers_ = &workers;
  lane_ = &workers.AddLane();
  always_ = when == ReadAhead::Always;
}

// Without a worker to be had, the walk would read ahead for itself only to take it back.
bool FolderReader::Wanted() const {
  return workers_ && usable_.load(std::memory_order_relaxed) &&
         (always_ || (reads_.Slow() && reads_.InFlight() > 1)) && !workers_->Refused();
}

void FolderReader::Record(std::chrono::nanoseconds took, size_t bytes) {
  reads_.Record(took, 1 + bytes / kBytesPerCountedRead);
}

bool FolderReader::HasRoom() const {
  return outstanding_.load(std::memory_order_relaxed) < kMostListingsAhead &&
         bytes_.load(std::memory_order_relaxed) < kMostBytesAhead;
}

bool FolderReader::TakeSlot() {
  if (bytes_.load(std::memory_order_relaxed) >= kMostBytesAhead) return false;
  size_t taken = outstanding_.load(std::memory_order_relaxed);
  while (taken < kMostListingsAhead) {
    if (outstanding_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void FolderReader::Hold(ListingAhead& listing, size_t bytes) {
  listing.heldBytes_ += bytes;
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void FolderReader::Post(ListingsAhead& listings, std::shared_ptr<ListingAhead> listing) {
  listings.push_back(std::move(listing));
  Post(listings, listings.size() - 1);
}

// Listings are round trips wherever they are read ahead, as many in flight as pay. The pool
// starts the task posted last first: so the first listing here goes last.
void FolderReader::Post(ListingsAhead& listings, size_t from) {
  lane_->Limit(always_ ? InFlightLaw::kMost : reads_.OnWorkers());
  for (size_t i = listings.size(); i > from; --i) {
    workers_->Post(listings[i - 1], Dispatch::RoundTripFirst, lane_);
  }
}

std::shared_ptr<ListingAhead> FolderReader::Take(
    ListingsAhead& listings, const std::function<bool(const ListingAhead&)>& isWanted) {
  const auto found = std::find_if(listings.begin(), listings.end(),
                                  [&isWanted](const auto& listing) { return isWanted(*listing); });
  if (found == listings.end()) return nullptr;
  ListingsAhead passedOver(std::make_move_iterator(listings.begin()),
                           std::make_move_iterator(found));
  std::shared_ptr<ListingAhead> listing = std::move(*found);
  listings.erase(listings.begin(), found + 1);
  Discard(passedOver);
  struct Released {  // whether its run failed or not
    FolderReader& Reader;
    ListingAhead& Listing;
    ~Released() { Reader.Release(Listing); }
  } released{*this, *listing};
  workers_->Await(*listing);
  return listing;
}

void FolderReader::Discard(ListingsAhead& listings) {
  // None not started yet is left to start while those running are waited for.
  for (const std::shared_ptr<ListingAhead>& listing : listings) workers_->Cancel(*listing);
  for (const std::shared_ptr<ListingAhead>& listing : listings) {
    workers_->Withdraw(*listing);
    listing->Below.Discard(*this);
    listing->Close();
    Release(*listing);
  }
  listings.clear();
}

void FolderReader::Release(ListingAhead& listing) {
  bytes_.fetch_sub(std::exchange(listing.heldBytes_, 0), std::memory_order_relaxed);
  outstanding_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace oldsweep
