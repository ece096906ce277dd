// The Windows host, on the wide and native API. The start folder is opened once; from there every
// folder is listed through its own handle, and every sub-folder and file is opened relative to its
// folder's handle by the exact name the listing gave, without Win32 path rules (which strip a
// trailing dot or blank) and without following reparse points. A file goes through the handle
// that was opened and checked, so the file listed is the file judged and the file removed, and no
// removal can leave the start tree. Names are UTF-16 here and WTF-8 inside the tool.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/buffered_output.h"
#include "host/command_line.h"
#include "host/windows/calendar.h"
#include "host/windows/listing.h"
#include "host/windows/listing_ahead.h"
#include "host/windows/nt_calls.h"
#include "host/windows/output.h"
#include "host/windows/start_path.h"

namespace oldsweep {
namespace windows_host {
namespace {

class Win32Host : public BufferedOutputHost {
 public:
  Win32Host() {
    // An unattended run must not wait on a "no disk in drive" box; that folder is just unlisted.
    SetErrorMode(SEM_FAILCRITICALERRORS);
  }

  std::vector<std::string> Arguments() override {
    return SplitCommandLine(Wtf8(GetCommandLineW()));
  }

  std::string CurrentFolder() override { return windows_host::CurrentFolder(); }

  char Separator() const override { return '\\'; }
  // The file is opened, its date read through the handle, and removed through that handle.
  bool ChecksDateOnRemoval() const override { return true; }

  std::unique_ptr<FolderSearch> SearchFolder(const std::string& path) override {
    Handle folder = OpenStartFolder(path);
    if (!folder) return nullptr;
    return std::make_unique<NtSearch>(std::move(folder), listings_);
  }

  std::unique_ptr<FolderSearch> SearchSubFolder(FolderSearch& parent,
                                                std::string_view name) override {
    const std::optional<std::wstring> wide = Utf16(name);
    if (!wide) return nullptr;
    return EnterSubFolder(static_cast<NtSearch&>(parent), name, *wide);
  }

  void ReadFoldersAhead(FolderReader& reader) override { listings_.reader = &reader; }

  CivilDate Today() override { return LocalToday(); }

  size_t WriteSome(std::string_view bytes) override {
    return output_.WriteSome(bytes, kOutputBufferSize);
  }

 private:
  StandardOutput output_;
  ListingServices listings_;
};

}  // namespace
}  // namespace windows_host

std::unique_ptr<Host> MakeHost(int, char**) {
  return std::make_unique<windows_host::Win32Host>();
}

}  // namespace oldsweep
