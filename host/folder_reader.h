// Where listing a folder is a round trip (a share, a cold disk), the workers open sub-folders and
// read their first records before the walk enters them, a bounded number at a time; the walk then
// takes both over. What each host opens and reads is its own; the bound, the measure of how long
// a listing takes and the hand-over are common to both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "host/call_limit.h"
#include "host/host.h"
#include "host/work_pool.h"

namespace oldsweep {

/// When sub-folders are read ahead of the walk.
enum class ReadAhead { WhereSlow, Always };

class ListingAhead;
/// Sub-folders of one folder being read ahead, in listing order.
using ListingsAhead = std::vector<std::shared_ptr<ListingAhead>>;

class FolderReader {
 public:
  /// Listings read ahead and not yet taken over or let go, at most: each holds its folder open
  /// and up to one buffer of records. With 64, the walk on a cold disk waited for a listing still
  /// being read three times as often.
  static constexpr size_t kMostListingsAhead = 256;
  /// Records held by them, at most; a listing being read may add one buffer more.
  static constexpr size_t kMostBytesAhead = 2 * 1024 * 1024;

  void Use(WorkPool& workers, ReadAhead when);
  /// Reading ahead pays: listings are round trips here, and more than one in flight raises how
  /// many calls are made a second.
  bool Wanted() const;
  /// The measure of listings, to be counted with that of the other calls.
  CallLimit& Calls() { return reads_; }
  /// The host cannot open a folder ahead as the walk would; no more reading ahead.
  void Unusable() { usable_.store(false, std::memory_order_relaxed); }
  /// A listing read of `bytes` that took `took`, on the walk's thread or ahead of it. A large
  /// listing counts as several reads, so that one busy folder does not pass for a round trip.
  void Record(std::chrono::nanoseconds took, size_t bytes);

  bool HasRoom() const;
  /// Makes room for one more listing ahead; false when a bound is reached.
  bool TakeSlot();
  /// Gives back the room TakeSlot made, for a listing that was not made after all.
  void GiveBackSlot() { outstanding_.fetch_sub(1, std::memory_order_relaxed); }
  /// `listing`, running, holds `bytes` of records until it is taken over or let go.
  void Hold(ListingAhead& listing, size_t bytes);
  /// Adds `listing`, for which a slot was taken, to `listings` and hands it to the workers.
  void Post(ListingsAhead& listings, std::shared_ptr<ListingAhead> listing);
  /// Hands the listings in `listings` from `from` on, each with its slot taken, to the workers:
  /// before those handed over earlier, and the first of them first, in the order the walk,
  /// going down before it goes on, will want them.
  void Post(ListingsAhead& listings, size_t from);
  /// The listing in `listings` that `isWanted`, once it has run; those before it are let go, as
  /// the walk enters sub-folders in listing order. Null when none is.
  std::shared_ptr<ListingAhead> Take(ListingsAhead& listings,
                                     const std::function<bool(const ListingAhead&)>& isWanted);
  /// Lets go of listings that the walk will not take: one not started never starts, one running
  /// is waited for.
  void Discard(ListingsAhead& listings);

 private:
  void Release(ListingAhead& listing);

  WorkPool* workers_ = nullptr;
  Lane* lane_ = nullptr;
  bool always_ = false;
  std::atomic<bool> usable_{true};
  CallLimit reads_;
  std::atomic<size_t> outstanding_{0};
  std::atomic<size_t> bytes_{0};
};

}  // namespace oldsweep
