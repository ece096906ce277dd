// The files of one listed folder: looked up relative to its handle by the names the listing gave,
// judged and removed through the handle that was opened and checked.
#pragma once

#include <memory>
#include <optional>

#include "host/host.h"
#include "host/windows/calendar.h"
#include "host/windows/handle.h"
#include "host/windows/open_folder.h"

namespace oldsweep::windows_host {

// Holding the folder for the workers shares the handle: it stays open until both the listing and
// the workers are done with it.
class Win32FolderFiles : public FolderFiles {
 public:
  Win32FolderFiles(Handle folder, std::shared_ptr<LocalCalendar> calendar)
      : folder_(std::move(folder)), calendar_(std::move(calendar)) {}

  OpenFolder& Folder() { return folder_; }

  std::optional<CivilDate> LastWriteDate(const SearchEntry& entry) override {
    return calendar_->DateOf(entry.ListedWriteTime);
  }

  Settlement Settle(const SearchEntry& entry, bool remove, const AgeRule& qualifies) override;

 private:
  OpenFolder folder_;
  const std::shared_ptr<LocalCalendar> calendar_;
};

}  // namespace oldsweep::windows_host
