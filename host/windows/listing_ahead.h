// Reading ahead on this host: where listing a folder is a round trip, the workers open the
// sub-folders of the records at hand and read their first records before the walk comes to them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "host/folder_reader.h"
#include "host/windows/handle.h"
#include "host/windows/open_folder.h"
#include "host/windows/records.h"

namespace oldsweep::windows {

// Has the sub-folders among `records` (with ids: `hasIds`) from `from` to `filled` opened and
// read ahead, relative to a handle of their own on `folder` (whose name `named` may know), as far
// as the bound allows, appending them to `listings`; gives where to go on from. `listsIds`: how
// the system is known to list, for their reads.
size_t ReadSubFoldersAhead(FolderReader& reader, HANDLE folder, const OpenFolder* named,
                           const char* records, bool hasIds, bool listsIds, size_t from,
                           size_t filled, ListingsAhead& listings);

class Win32ListingAhead : public ListingAhead {
 public:
  Win32ListingAhead(FolderReader& reader, std::shared_ptr<OpenFolder> parent,
                    std::wstring_view name, uint64_t listedId, bool listsIds)
      : reader_(reader),
        parent_(std::move(parent)),
        name_(name),
        listedId_(listedId),
        listsIds_(listsIds) {}

  const std::wstring& Name() const { return name_; }
  bool Opened() const { return static_cast<bool>(folder_); }
  uint64_t OpenedId() const { return openedId_; }
  Handle TakeFolder() { return std::move(folder_); }
  void Close() override { folder_.Reset(); }
  bool HasIds() const { return listsIds_; }

  void Run() override;

  // For the thread that awaited it.
  BufferPool::Buffer Records;
  size_t Filled = 0;
  bool Ended = false;  // the first read ended the listing, as the end or a failure does
  size_t Scanned = 0;  // of the records, those whose sub-folders are being read ahead

 private:
  FolderReader& reader_;
  std::shared_ptr<OpenFolder> parent_;
  const std::wstring name_;  // exactly as listed
  const uint64_t listedId_;
  const bool listsIds_;
  Handle folder_;
  uint64_t openedId_ = 0;
};

}  // namespace oldsweep::windows
