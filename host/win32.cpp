// The Windows host, on the ANSI API; the manifest makes UTF-8 the code page of every name in it.
// Folders are listed by path, so a folder swapped for a junction while the run is under way can
// lead a listing outside the start tree. A removal therefore goes through a handle on the file
// itself and only goes ahead when the handle's final path lies inside the start folder.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "host/buffered_output.h"
#include "host/command_line.h"

namespace oldsweep {
namespace {

// Every level of the walk keeps its listing open. The large fetch buffer speeds up the wide
// folders near the top; a tree thousands of levels deep would hold one per level.
constexpr size_t kLargeFetchListings = 64;
constexpr DWORD kVolumeLabel = 0x08;
constexpr DWORD kLeftOutAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | kVolumeLabel;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsFolder(const WIN32_FIND_DATAA& found) {
  return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A folder behind a reparse point (junction, link, mount point) may lie outside the tree, and a
// file symlink is not a file of the tree. Other reparse points on files are files like any other.
bool IsLink(const WIN32_FIND_DATAA& found) {
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  return IsFolder(found) || found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// A name too long for the ANSI record comes back cut off, and then may lack its NUL.
bool HasWholeName(const WIN32_FIND_DATAA& found) {
  return std::memchr(found.cFileName, '\0', sizeof found.cFileName) != nullptr;
}

bool IsListed(const WIN32_FIND_DATAA& found) {
  return (found.dwFileAttributes & kLeftOutAttributes) == 0 && !IsLink(found) &&
         HasWholeName(found);
}

class Win32Search : public FolderSearch {
 public:
  Win32Search(HANDLE handle, const WIN32_FIND_DATAA& first, size_t& openCount)
      : handle_(handle), found_(first), openCount_(openCount) {
    ++openCount_;
  }
  ~Win32Search() override {
    FindClose(handle_);
    --openCount_;
  }
  Win32Search(const Win32Search&) = delete;
  Win32Search& operator=(const Win32Search&) = delete;

  const WIN32_FIND_DATAA& Found() const { return found_; }

  bool Next(SearchEntry& entry) override {
    while (TakeRecord()) {
      if (!IsListed(found_)) continue;
      entry = SearchEntry{found_.cFileName, IsFolder(found_)};
      return true;
    }
    return false;
  }

 private:
  bool TakeRecord() {
    if (firstUnread_) {
      firstUnread_ = false;
      return true;
    }
    if (ended_) return false;
    if (FindNextFileA(handle_, &found_)) return true;
    ended_ = true;  // a failure mid-listing ends it like its end does
    return false;
  }

  HANDLE handle_;
  WIN32_FIND_DATAA found_;
  size_t& openCount_;
  bool firstUnread_ = true;
  bool ended_ = false;
};

// Our own matcher decides on names, on the long name only, so the search takes every name and
// leaves out the short ones.
std::unique_ptr<FolderSearch> StartSearch(const std::string& folder, size_t& openCount) {
  const std::string everything = folder + "*";
  const DWORD fetch = openCount < kLargeFetchListings ? FIND_FIRST_EX_LARGE_FETCH : 0;
  WIN32_FIND_DATAA first;
  HANDLE handle = FindFirstFileExA(everything.c_str(), FindExInfoBasic, &first,
                                   FindExSearchNameMatch, nullptr, fetch);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32Search>(handle, first, openCount);
}

const WIN32_FIND_DATAA& FoundBy(FolderSearch& search) {
  return static_cast<Win32Search&>(search).Found();
}

// The zone's rules for that moment, where FileTimeToLocalFileTime would take today's offset.
std::optional<CivilDate> LocalDate(const FILETIME& written) {
  SYSTEMTIME universal;
  SYSTEMTIME local;
  if (!FileTimeToSystemTime(&written, &universal)) return std::nullopt;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) return std::nullopt;
  if (local.wYear < 1980 || local.wYear > 2107) return std::nullopt;
  return CivilDate{local.wYear, local.wMonth, local.wDay};
}

// The path the handle leads to once every junction, link and mount point is resolved.
std::optional<std::string> FinalPath(HANDLE handle) {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleA(handle, path.data(), static_cast<DWORD>(path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    if (length == 0) return std::nullopt;
    const bool fits = length < path.size();
    path.resize(length);
    if (fits) return path;
  }
}

std::optional<std::string> FinalPathOfFolder(const std::string& folder) {
  HANDLE handle = CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> path = FinalPath(handle);
  CloseHandle(handle);
  return path;
}

bool LiesInside(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder) || path.size() <= folder.size()) return false;
  return folder.ends_with('\\') || path[folder.size()] == '\\';
}

// A file that cannot be looked at more closely is not taken for a plain one.
bool IsSymbolicLink(const std::string& path) {
  HANDLE handle = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return true;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool known = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag);
  CloseHandle(handle);
  return !known || tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
}

Removal FailedRemoval() {
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Removal::Gone;
  return Removal::Refused;
}

Removal RemoveByName(const std::string& path) {
  return DeleteFileA(path.c_str()) ? Removal::Removed : FailedRemoval();
}

// A file found outside the tree is still there, so it counts as refused.
Removal RemoveThrough(HANDLE handle, const std::string& tree) {
  const std::optional<std::string> final = FinalPath(handle);
  if (!final || !LiesInside(*final, tree)) return Removal::Refused;
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
    return Removal::Removed;
  }
  return FailedRemoval();
}

// Opened the way DeleteFileA opens it: for deletion, not through a link, sharing everything.
Removal RemoveInside(const std::string& path, const std::string& tree) {
  HANDLE handle = CreateFileA(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FailedRemoval();
  const Removal removal = RemoveThrough(handle, tree);
  CloseHandle(handle);
  return removal;
}

class Win32Host : public BufferedOutputHost {
 public:
  Win32Host() : output_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    // An unattended run must not wait on a "no disk in drive" box; that folder is just unlisted.
    SetErrorMode(SEM_FAILCRITICALERRORS);
  }

  std::vector<std::string> Arguments() override { return SplitCommandLine(GetCommandLineA()); }

  std::string CurrentFolder() override {
    std::string folder(MAX_PATH, '\0');
    for (;;) {
      const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(folder.size()), folder.data());
      if (length == 0) return ".";
      const bool fits = length < folder.size();
      folder.resize(length);
      if (fits) return folder;
    }
  }

  char Separator() const override { return '\\'; }

  std::unique_ptr<FolderSearch> SearchFolder(const std::string& path) override {
    tree_ = FinalPathOfFolder(path);
    return StartSearch(path, openSearches_);
  }

  // The listing goes by path, so a folder swapped for a link since its parent listed it would
  // lead it elsewhere. Looking first narrows that to the moment between the two calls; removal
  // guards against the rest.
  std::unique_ptr<FolderSearch> SearchSubFolder(FolderSearch&, std::string_view,
                                                const std::string& path) override {
    const std::string folder = path.substr(0, path.size() - 1);
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return nullptr;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return nullptr;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return nullptr;
    return StartSearch(path, openSearches_);
  }

  std::optional<CivilDate> LastWriteDate(FolderSearch& search, const SearchEntry&) override {
    return LocalDate(FoundBy(search).ftLastWriteTime);
  }

  bool StillExists(FolderSearch&, const SearchEntry& entry, const std::string& folder) override {
    const std::string path = folder + std::string(entry.Name);
    WIN32_FILE_ATTRIBUTE_DATA found;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &found)) return false;
    const DWORD attributes = found.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsSymbolicLink(path)) return false;
    return LocalDate(found.ftLastWriteTime).has_value();
  }

  // Without the start folder's final path there is nothing to check against; the name is all.
  Removal Remove(FolderSearch&, const SearchEntry& entry, const std::string& folder) override {
    const std::string path = folder + std::string(entry.Name);
    return tree_ ? RemoveInside(path, *tree_) : RemoveByName(path);
  }

  CivilDate Today() override {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return CivilDate{now.wYear, now.wMonth, now.wDay};
  }

  size_t WriteSome(std::string_view bytes) override {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kOutputBufferSize));
    DWORD wrote = 0;
    if (!WriteFile(output_, bytes.data(), chunk, &wrote, nullptr)) return 0;
    return wrote;
  }

 private:
  HANDLE output_;
  size_t openSearches_ = 0;
  std::optional<std::string> tree_;  // the final path of the start folder
};

}  // namespace

std::unique_ptr<Host> MakeHost(int, char**) {
  return std::make_unique<Win32Host>();
}

}  // namespace oldsweep
