#include "host/folders_ahead.h"

#include <algorithm>

namespace oldsweep {

void FoldersAhead::ReadFrom(FolderReader& reader, RecordsAtHand& records, size_t walked) {
  if (!reader.Wanted()) return;
  if (!begun_) scanned_ = std::max(scanned_, walked);
  begun_ = true;
  const size_t posted = listings_.size();
  const size_t end = records.End();
  while (scanned_ < end) {
    bool isSubFolder = false;
    const size_t next = records.Next(scanned_, isSubFolder);
    if (isSubFolder) {
      if (!reader.TakeSlot()) break;
      std::shared_ptr<ListingAhead> listing = records.OpenAhead(scanned_);
      if (!listing) {
        reader.GiveBackSlot();
        break;
      }
      listings_.push_back(std::move(listing));
    }
    scanned_ = next;
  }
  reader.Post(listings_, posted);
}

std::shared_ptr<ListingAhead> FoldersAhead::Take(FolderReader& reader, std::string_view name) {
  if (listings_.empty()) return nullptr;
  return reader.Take(listings_,
                     [name](const ListingAhead& listing) { return listing.Name() == name; });
}

}  // namespace oldsweep
