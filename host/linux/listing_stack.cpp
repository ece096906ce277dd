/*
 * Keeps the walk's listings within their limits on buffers and open folders as it goes down and
 * climbs back.
 */
#include "host/linux/listing_stack.h"

#include "host/linux/listing.h"

namespace oldsweep::linux_host {

void ListingStack::Push(PosixSearch& listing) {
  open_.push_back(&listing);
  const size_t depth = open_.size();
  if (depth > kBufferedListings) open_[depth - 1 - kBufferedListings]->ReleaseBuffer();
  // The start folder plus those from firstOpen_ on: at depth 5 with firstOpen_ 1 that is 5, so a
  // budget of 4 closes listing 1.
  const size_t openCount = 1 + depth - std::min(firstOpen_, depth);
  if (openCount > openFolders_) CloseOutermostFolder();
}

bool ListingStack::CloseOutermostFolder() {
  if (firstOpen_ + 1 >= open_.size()) return false;
  open_[firstOpen_++]->CloseFolder();
  return true;
}

bool ListingStack::Pop(int descendant, int levels) {
  open_.pop_back();
  if (open_.empty()) return false;
  bool tookOver = false;
  // The listing now innermost is a parked one.
  if (firstOpen_ == open_.size() && firstOpen_ > 1) {
    --firstOpen_;
    open_.back()->ReturnTo(descendant, levels);
    tookOver = descendant >= 0;
  }
  firstOpen_ = std::min(firstOpen_, std::max<size_t>(open_.size(), 1));
  return tookOver;
}

}  // namespace oldsweep::linux_host
