// Which sub-folders of a listing are read ahead, in what order, within which bounds, and which one
// the walk takes over: the policy both hosts share. A host supplies what is its own: which of its
// records at hand name sub-folders, and opening one of them ahead, relative to the folder's
// handle, with its first records read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "host/folder_reader.h"

namespace oldsweep {

/// A listing's records at hand, as a host reads them, addressed by the offset where each starts.
class RecordsAtHand {
 public:
  /// Where the records at hand end.
  virtual size_t End() const = 0;
  /// Where the record after the one at `at` starts; `isSubFolder` tells whether the one at `at`
  /// names a sub-folder the walk may enter.
  virtual size_t Next(size_t at, bool& isSubFolder) const = 0;
  /// The sub-folder the record at `at` names, to be opened ahead on a worker under its name as
  /// the walk will ask for it. Null where the folder cannot be shared with the workers.
  virtual std::shared_ptr<ListingAhead> OpenAhead(size_t at) = 0;

 protected:
  ~RecordsAtHand() = default;
};

/// The sub-folders of one listing being read ahead, in listing order, and how far its records at
/// hand were scanned for them.
class FoldersAhead {
 public:
  /// Lets go of every listing still read ahead.
  void Discard(FolderReader& reader) { reader.Discard(listings_); }

  /// New records are at hand; the walk has been through the sub-folders of those before `from`.
  void NewRecords(size_t from) {
    scanned_ = from;
    begun_ = false;
  }
  /// The records before `dropped` are let go; those after it move down by as much.
  void Drop(size_t dropped) { scanned_ -= std::min(scanned_, dropped); }
  /// Where the records not yet scanned begin.
  size_t Scanned() const { return scanned_; }
  /// Sub-folders among the records before `end` still wait to be read ahead: the records must
  /// stay.
  bool Waiting(const FolderReader& reader, size_t end) const {
    return begun_ && scanned_ < end && reader.Wanted();
  }

  /// Has the sub-folders the records name read ahead, as far as the bounds allow: from where the
  /// scan stopped, or where it begins part-way through the records, from `walked`, as the walk has
  /// been through those before it.
  void ReadFrom(FolderReader& reader, RecordsAtHand& records, size_t walked);

  /// Sub-folder `name` as read ahead, by exactly that name, so that no name differing in case or
  /// in a trailing dot or blank stands for another; once its run is done. Those before it are let
  /// go, as the walk enters sub-folders in listing order. Null when it was not read ahead.
  std::shared_ptr<ListingAhead> Take(FolderReader& reader, std::string_view name);

 private:
  ListingsAhead listings_;
  size_t scanned_ = 0;
  bool begun_ = false;
};

/// A sub-folder opened and its first records read on a worker.
class ListingAhead : public Task {
 public:
  explicit ListingAhead(std::string name) : name_(std::move(name)) {}
  /// Its name exactly as listed, as the walk asks for it.
  const std::string& Name() const { return name_; }
  /// Lets go of the folder opened, if the walk did not take it over.
  virtual void Close() = 0;
  /// Sub-folders of this one that its run had read ahead in turn; for the thread that awaited it.
  FoldersAhead Below;

 private:
  friend class FolderReader;
  const std::string name_;
  size_t heldBytes_ = 0;
};

}  // namespace oldsweep
