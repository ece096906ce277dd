// The Windows host, on the wide and native API. The start folder is opened once; from there every
// folder is listed through its own handle, and every sub-folder and file is opened relative to its
// folder's handle by the exact name the listing gave, without Win32 path rules (which strip a
// trailing dot or blank) and without following reparse points. A file goes through the handle
// that was opened and checked, so the file listed is the file judged and the file removed, and no
// removal can leave the start tree. Names are UTF-16 here and WTF-8 inside the tool.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "host/buffered_output.h"
#include "host/command_line.h"
#include "host/folder_reader.h"
#include "host/wide_text.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event,
                                               PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                               PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan);

namespace oldsweep {
namespace {

constexpr DWORD kVolumeLabel = 0x08;
constexpr DWORD kLeftOutAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | kVolumeLabel;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kLxSymlinkTag = 0xA000001D;  // a link made by WSL
constexpr ULONG kListingBufferSize = 64 * 1024;
// No path or name the system hands over is longer than this many UTF-16 units.
constexpr DWORD kLongestPath = 32768;

constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043);

bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

std::string Wtf8(std::wstring_view units) {
  std::string text;
  AppendWtf8(units, text);
  return text;
}

std::optional<std::wstring> Utf16(std::string_view text) {
  std::wstring units;
  if (!AppendUtf16(text, units)) return std::nullopt;
  return units;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    Reset();
    handle_ = std::exchange(other.handle_, nullptr);
    return *this;
  }

  HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Reset() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

Handle Duplicate(HANDLE handle) {
  const HANDLE self = GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(self, handle, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return Handle();
  return Handle(copy);
}

// Opens `name`, exactly as given, in the folder `folder` holds open. No OBJ_CASE_INSENSITIVE:
// where a folder holds names differing only in case, the one listed is the one opened.
NTSTATUS OpenRelative(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG options,
                      Handle& opened) {
  if (name.size() * sizeof(wchar_t) > 0xFFFE) return kStatusInvalidParameter;
  UNICODE_STRING objectName;
  objectName.Buffer = const_cast<wchar_t*>(name.data());
  objectName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  objectName.MaximumLength = objectName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, 0, folder, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE handle = nullptr;
  const NTSTATUS status = NtCreateFile(
      &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  opened = Handle(Succeeded(status) ? handle : nullptr);
  return status;
}

bool IsLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == kLxSymlinkTag;
}

// 0 where the file system gives no id, as FAT may; ReFS gives all ones for an id longer than
// 64 bits.
uint64_t KnownId(uint64_t id) {
  return id == ~uint64_t{0} ? 0 : id;
}

// What an open handle leads to, asked of the handle itself.
struct Opened {
  DWORD Attributes;
  FILETIME Written;
  uint64_t Id;
};

std::optional<Opened> Inspect(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  const uint64_t id = KnownId((uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
  return Opened{info.dwFileAttributes, info.ftLastWriteTime, id};
}

bool IsLink(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return IsLinkTag(tag.ReparseTag);
}

// A folder the walk may enter: a plain folder, not marked, not a reparse point of any kind, and
// the one listed where the file system gives ids (0 where it does not). Gives its id.
std::optional<uint64_t> EnterableFolderId(HANDLE handle, uint64_t listedId) {
  const std::optional<Opened> opened = Inspect(handle);
  if (!opened || !(opened->Attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (opened->Attributes & (kLeftOutAttributes | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      (listedId != 0 && opened->Id != 0 && opened->Id != listedId)) {
    return std::nullopt;
  }
  return opened->Id;
}

// The name the file system holds for an open handle, from the root of its volume, valid until the
// next call on the same thread. Where the file system does not honour FILE_OPEN_REPARSE_POINT
// (Wine on Unix links), a handle may have reached past a link, and then it does not lie in the
// folder it was opened from.
std::optional<std::wstring_view> NameOf(HANDLE handle) {
  constexpr ULONG kBytes = sizeof(FILE_NAME_INFORMATION) + kLongestPath * sizeof(wchar_t);
  // One per thread: the workers ask too.
  thread_local std::unique_ptr<uint64_t[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<uint64_t[]>(kBytes / sizeof(uint64_t));
  IO_STATUS_BLOCK io{};
  if (!Succeeded(NtQueryInformationFile(handle, &io, buffer.get(), kBytes,
                                        static_cast<FILE_INFORMATION_CLASS>(9)))) {
    return std::nullopt;  // 9: FileNameInformation
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFORMATION*>(buffer.get());
  return std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

// Only the folder part is compared: file systems may report a last component in a form of their
// own (Wine drops a trailing dot), but the folder part of what was opened relative to a folder
// handle is that folder's own name.
bool LiesIn(std::wstring_view opened, std::wstring_view folder) {
  const size_t cut = opened.rfind(L'\\');
  if (cut == std::wstring_view::npos) return false;
  if (folder.ends_with(L'\\')) folder.remove_suffix(1);
  const std::wstring_view parent = opened.substr(0, cut);
  return CompareStringOrdinal(parent.data(), static_cast<int>(parent.size()), folder.data(),
                              static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

// A folder held by handle. Its own name is learned once and asked again only when it no longer
// fits, as after the folder was moved; the workers may ask at once.
class OpenFolder {
 public:
  explicit OpenFolder(Handle handle, std::wstring knownName = {})
      : handle_(std::move(handle)), name_(std::move(knownName)) {}

  HANDLE Get() const { return handle_.Get(); }

  std::wstring KnownName() const {
    std::lock_guard lock(mutex_);
    return name_;
  }

  // Whether `opened`, opened relative to this folder, lies in it.
  bool Holds(HANDLE opened) {
    const std::optional<std::wstring_view> openedName = NameOf(opened);
    if (!openedName) return false;
    {
      std::lock_guard lock(mutex_);
      if (!name_.empty() && LiesIn(*openedName, name_)) return true;
    }
    const std::wstring held(*openedName);
    const std::optional<std::wstring_view> folderName = NameOf(handle_.Get());
    if (!folderName) return false;
    std::lock_guard lock(mutex_);
    name_ = *folderName;
    return LiesIn(held, name_);
  }

 private:
  Handle handle_;
  mutable std::mutex mutex_;
  std::wstring name_;  // empty until learned: no folder's name is empty
};

int64_t Ticks(const FILETIME& time) {
  return static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

// The zone's rules for the year of the write, where the system keeps them, rather than this
// year's rules for every year. One year's rules are fetched once; the workers may ask at once.
class LocalCalendar {
 public:
  std::optional<CivilDate> DateOf(int64_t ticks) {
    if (ticks < 0) return std::nullopt;
    FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME universal;
    SYSTEMTIME local;
    if (!FileTimeToSystemTime(&written, &universal)) return std::nullopt;
    const std::optional<TIME_ZONE_INFORMATION> zone = ZoneFor(universal.wYear);
    // Null: the zone in force now.
    if (!SystemTimeToTzSpecificLocalTime(zone ? &*zone : nullptr, &universal, &local)) {
      return std::nullopt;
    }
    if (local.wYear < 1980 || local.wYear > 2107) return std::nullopt;
    return CivilDate{local.wYear, local.wMonth, local.wDay};
  }

 private:
  // A copy: the conversion runs outside the lock.
  std::optional<TIME_ZONE_INFORMATION> ZoneFor(WORD year) {
    std::lock_guard lock(mutex_);
    if (year != year_) {
      year_ = year;
      known_ = GetTimeZoneInformationForYear(year, nullptr, &zone_);
    }
    if (!known_) return std::nullopt;
    return zone_;
  }

  std::mutex mutex_;
  WORD year_ = 0;
  bool known_ = false;
  TIME_ZONE_INFORMATION zone_{};
};

// The opened file must be the one listed: a plain file, unmarked, no link, the same file id where
// the file system keeps ids, and a date the tool can judge. Its date as read through the handle,
// which a removal goes through, must still qualify: the listing's may be seconds old.
bool IsListedFile(HANDLE file, uint64_t listedId, LocalCalendar& calendar,
                  const AgeRule* qualifies) {
  const std::optional<Opened> opened = Inspect(file);
  if (!opened) return false;
  if (opened->Attributes & (FILE_ATTRIBUTE_DIRECTORY | kLeftOutAttributes)) return false;
  if (IsLink(file, opened->Attributes)) return false;
  if (listedId != 0 && opened->Id != 0 && listedId != opened->Id) return false;
  const std::optional<CivilDate> written = calendar.DateOf(Ticks(opened->Written));
  return written && (!qualifies || qualifies->Qualifies(*written));
}

bool IsRefusal(NTSTATUS status) {
  return status == kStatusAccessDenied || status == kStatusSharingViolation;
}

// What the existence test came to, and the handle the removal goes through: null when the
// removal is to be refused.
struct FoundFile {
  bool Exists = false;
  Handle File;
};

// The existence test of the file listed in `folder` as `name`: opened by exactly that name
// relative to the folder's handle, then checked through that handle. A test run asks for no more
// than looking takes.
FoundFile FindListedFile(OpenFolder& folder, std::wstring_view name, uint64_t listedId,
                         bool toRemove, LocalCalendar& calendar, const AgeRule& qualifies) {
  Handle file;
  NTSTATUS status = kStatusAccessDenied;
  if (toRemove) {
    status = OpenRelative(folder.Get(), name, DELETE | FILE_READ_ATTRIBUTES,
                          FILE_NON_DIRECTORY_FILE, file);
  }
  const bool removable = Succeeded(status);
  // Without the right to remove it, the file can still be looked at; its removal is refused.
  if (IsRefusal(status)) {
    status = OpenRelative(folder.Get(), name, FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, file);
  }
  // A file no one may even look at was still found by the listing a moment ago; its removal
  // will be refused.
  if (!file) return {IsRefusal(status), Handle()};
  if (!IsListedFile(file.Get(), listedId, calendar, toRemove ? &qualifies : nullptr) ||
      !folder.Holds(file.Get())) {
    return {};
  }
  if (!removable) file.Reset();
  return {true, std::move(file)};
}

Removal RemoveThrough(Handle file) {
  if (!file) return Removal::Refused;
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition,
                                 sizeof disposition)) {
    return Removal::Removed;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND ? Removal::Gone : Removal::Refused;
}

// The files of one listed folder, looked up relative to its handle by the names the listing gave.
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

  // The removal goes through the handle the existence test opened, and judges its date: the
  // listing's may be seconds old.
  Settlement Settle(const SearchEntry& entry, bool remove, const AgeRule& qualifies,
                    DateRead) override {
    const std::optional<std::wstring> name = Utf16(entry.Name);
    if (!name) return Settlement::Missing;
    FoundFile found = FindListedFile(folder_, *name, entry.ListedId, remove, *calendar_, qualifies);
    if (!found.Exists) return Settlement::Missing;
    if (!remove) return Settlement::Present;
    return SettlementOf(RemoveThrough(std::move(found.File)));
  }

 private:
  OpenFolder folder_;
  const std::shared_ptr<LocalCalendar> calendar_;
};

// The listing's records, in the one layout both record kinds share up to their names.
struct Record {
  const FILE_ID_FULL_DIR_INFORMATION* Info;
  bool HasId;

  DWORD Attributes() const { return Info->FileAttributes; }
  bool IsFolder() const { return Attributes() & FILE_ATTRIBUTE_DIRECTORY; }
  uint64_t Id() const { return HasId ? KnownId(static_cast<uint64_t>(Info->FileId.QuadPart)) : 0; }
  std::wstring_view Name() const {
    const auto* base = reinterpret_cast<const char*>(Info);
    const size_t offset = HasId ? offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName)
                                : offsetof(FILE_FULL_DIR_INFORMATION, FileName);
    return {reinterpret_cast<const wchar_t*>(base + offset),
            Info->FileNameLength / sizeof(wchar_t)};
  }
  // In a listing, a reparse point's tag stands where the size of its extended attributes would.
  bool IsListed() const {
    if (Attributes() & kLeftOutAttributes) return false;
    if ((Attributes() & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    return !IsFolder() && !IsLinkTag(Info->EaSize);
  }
  // A sub-folder the walk enters, or tries to.
  bool IsWalked() const {
    const std::wstring_view name = Name();
    return IsFolder() && IsListed() && name != L"." && name != L"..";
  }
};

Record RecordAt(const char* records, size_t at, bool hasIds) {
  return {reinterpret_cast<const FILE_ID_FULL_DIR_INFORMATION*>(records + at), hasIds};
}

size_t NextRecord(const char* records, size_t at, size_t filled) {
  const ULONG offset = RecordAt(records, at, false).Info->NextEntryOffset;
  return offset == 0 ? filled : at + offset;
}

// Listing buffers go round between the listings rather than back to the allocator each time.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<uint64_t[]>;  // records are 8-byte aligned
  static constexpr size_t kWords = kListingBufferSize / sizeof(uint64_t);

  Buffer Take() {
    if (spare_.empty()) return std::make_unique_for_overwrite<uint64_t[]>(kWords);
    Buffer buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void GiveBack(Buffer buffer) {
    if (buffer && spare_.size() < 2) spare_.push_back(std::move(buffer));
  }

  // Whether the system can give each record's file id; learned from the first listing, on the
  // walk's thread.
  bool ListsIds = true;

 private:
  std::vector<Buffer> spare_;
};

BufferPool::Buffer CopyOf(const char* bytes, size_t size) {
  BufferPool::Buffer copy =
      std::make_unique_for_overwrite<uint64_t[]>((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  std::memcpy(copy.get(), bytes, size);
  return copy;
}

// The next records of the listing of `folder`, into `buffer` of kListingBufferSize bytes, with
// each file's id or without; `filled` gets the bytes read.
NTSTATUS ReadRecords(HANDLE folder, uint64_t* buffer, bool withIds, bool restart, size_t& filled) {
  IO_STATUS_BLOCK io{};
  const auto kind = withIds ? FileIdFullDirectoryInformation : FileFullDirectoryInformation;
  const NTSTATUS status = NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer,
                                               kListingBufferSize, kind, FALSE, nullptr, restart);
  filled = Succeeded(status) ? std::min<size_t>(io.Information, kListingBufferSize) : 0;
  return status;
}

// The answer of a system that keeps no file ids, or cannot list them.
bool RefusesIds(NTSTATUS status) {
  return status == kStatusInvalidInfoClass || status == kStatusNotImplemented ||
         status == kStatusInvalidParameter;
}

// How a sub-folder is opened, by the walk and ahead of it alike: by its exact name relative to
// the handle on its parent, and kept only where it is a plain folder, the one listed, inside
// that parent. `id` gets its file id, 0 where the file system keeps none.
Handle OpenSubFolder(OpenFolder& parent, std::wstring_view name, uint64_t listedId, uint64_t& id) {
  Handle folder;
  OpenRelative(parent.Get(), name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
               FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, folder);
  const std::optional<uint64_t> enterable =
      folder ? EnterableFolderId(folder.Get(), listedId) : std::nullopt;
  if (!enterable || !parent.Holds(folder.Get())) return Handle();
  id = *enterable;
  return folder;
}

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

  void Run() override {
    const auto start = std::chrono::steady_clock::now();
    folder_ = OpenSubFolder(*parent_, name_, listedId_, openedId_);
    parent_.reset();
    if (!folder_) return;
    thread_local BufferPool::Buffer buffer;
    if (!buffer) buffer = std::make_unique_for_overwrite<uint64_t[]>(BufferPool::kWords);
    size_t got = 0;
    const NTSTATUS status = ReadRecords(folder_.Get(), buffer.get(), listsIds_, false, got);
    reader_.Record(std::chrono::steady_clock::now() - start, got);
    if (!Succeeded(status) || got == 0) {
      // Whether the system lists ids is learned on the walk's thread, which then reads again.
      Ended = !(listsIds_ && RefusesIds(status));
      return;
    }
    Records = CopyOf(reinterpret_cast<const char*>(buffer.get()), got);
    Filled = got;
    reader_.Hold(*this, Filled);
    if (reader_.Wanted()) {
      Scanned = ReadSubFoldersAhead(reader_, folder_.Get(), nullptr,
                                    reinterpret_cast<const char*>(Records.get()), listsIds_,
                                    listsIds_, 0, Filled, Below);
    }
  }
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

size_t ReadSubFoldersAhead(FolderReader& reader, HANDLE folder, const OpenFolder* named,
                           const char* records, bool hasIds, bool listsIds, size_t from,
                           size_t filled, ListingsAhead& listings) {
  std::shared_ptr<OpenFolder> shared;
  const size_t posted = listings.size();
  while (from < filled) {
    const Record record = RecordAt(records, from, hasIds);
    if (record.IsWalked()) {
      if (!shared) {
        if (!reader.HasRoom()) break;
        Handle copy = Duplicate(folder);
        if (!copy) break;
        shared = std::make_shared<OpenFolder>(std::move(copy),
                                              named ? named->KnownName() : std::wstring());
      }
      if (!reader.TakeSlot()) break;
      listings.push_back(std::make_shared<Win32ListingAhead>(reader, shared, record.Name(),
                                                             record.Id(), listsIds));
    }
    from = NextRecord(records, from, filled);
  }
  reader.Post(listings, posted);
  return from;
}

class NtSearch : public FolderSearch {
 public:
  NtSearch(Handle folder, BufferPool& pool, FolderReader& reader,
           std::shared_ptr<LocalCalendar> calendar)
      : files_(std::make_shared<Win32FolderFiles>(std::move(folder), std::move(calendar))),
        pool_(pool),
        reader_(reader) {}
  // Takes over a folder opened and read ahead of the walk.
  NtSearch(Win32ListingAhead& ahead, BufferPool& pool, FolderReader& reader,
           std::shared_ptr<LocalCalendar> calendar)
      : NtSearch(ahead.TakeFolder(), pool, reader, std::move(calendar)) {
    buffer_ = std::move(ahead.Records);
    filled_ = ahead.Filled;
    hasIds_ = ahead.HasIds();
    ended_ = ahead.Ended;
    scanned_ = ahead.Scanned;
    aheadBegun_ = true;
    ahead_ = std::move(ahead.Below);
  }
  ~NtSearch() override {
    reader_.Discard(ahead_);
    ReleaseBuffer();
  }
  NtSearch(const NtSearch&) = delete;
  NtSearch& operator=(const NtSearch&) = delete;

  OpenFolder& Folder() { return files_->Folder(); }
  FolderFiles& Files() override { return *files_; }
  std::shared_ptr<FolderFiles> Hold() override { return files_; }
  uint64_t CurrentIdIfNamed(std::wstring_view name) const {
    return current_.Info && current_.Name() == name ? current_.Id() : 0;
  }

  // Has the sub-folders in the records at hand read ahead, as far as the bound allows.
  void ReadAhead() {
    if (!buffer_ || !reader_.Wanted()) return;
    // Where reading ahead begins part-way through the records, the walk has been through those
    // it took.
    if (!std::exchange(aheadBegun_, true)) scanned_ = std::max(scanned_, next_);
    scanned_ = ReadSubFoldersAhead(reader_, Folder().Get(), &Folder(), Bytes(), hasIds_,
                                   pool_.ListsIds, scanned_, filled_, ahead_);
  }

  // Sub-folder `name` as read ahead, if it was: by exactly the name listed, so that no name
  // differing in case or in a trailing dot or blank stands for another.
  std::shared_ptr<Win32ListingAhead> TakeAhead(std::wstring_view name) {
    if (ahead_.empty()) return nullptr;
    return std::static_pointer_cast<Win32ListingAhead>(
        reader_.Take(ahead_, [name](const ListingAhead& listing) {
          return static_cast<const Win32ListingAhead&>(listing).Name() == name;
        }));
  }

  bool Next(SearchEntry& entry) override {
    while (TakeRecord()) {
      if (taken_ <= skip_ || !current_.IsListed()) continue;
      name_.clear();
      AppendWtf8(current_.Name(), name_);
      entry = SearchEntry{name_, current_.IsFolder(), current_.Id(),
                          current_.Info->LastWriteTime.QuadPart};
      return true;
    }
    return false;
  }

  uint64_t Tell() const override { return taken_ - 1; }

  // The system cannot seek in a listing; it starts it again, and the records before the place
  // are passed over.
  bool Seek(uint64_t place) override {
    ReleaseBuffer();
    filled_ = next_ = scanned_ = 0;
    current_.Info = nullptr;
    ended_ = false;
    restart_ = true;
    taken_ = 0;
    skip_ = place;
    return true;
  }

  // While the walk is below this folder, only the records not yet taken are kept, in a buffer
  // of their own size: a deep tree holds what is left of each level, not a full buffer per level.
  // Records whose sub-folders wait to be read ahead are kept too.
  void Park() {
    if (!fullBuffer_) return;
    const size_t keep = AheadWaiting() ? std::min(next_, scanned_) : next_;
    if (keep < filled_) {
      BufferPool::Buffer rest = CopyOf(Bytes() + keep, filled_ - keep);
      ReleaseBuffer();
      buffer_ = std::move(rest);
      filled_ -= keep;
    } else {
      ReleaseBuffer();
      filled_ = 0;
    }
    next_ -= keep;
    scanned_ -= std::min(scanned_, keep);
    current_.Info = nullptr;
  }

 private:
  const char* Bytes() const { return reinterpret_cast<const char*>(buffer_.get()); }

  bool AheadWaiting() const { return buffer_ && scanned_ < filled_ && reader_.Wanted(); }

  void ReleaseBuffer() {
    if (fullBuffer_) pool_.GiveBack(std::move(buffer_));
    buffer_.reset();
    fullBuffer_ = false;
  }

  bool TakeRecord() {
    if (next_ >= filled_ && !Refill()) return false;
    current_ = RecordAt(Bytes(), next_, hasIds_);
    next_ = NextRecord(Bytes(), next_, filled_);
    ++taken_;
    return true;
  }

  bool Refill() {
    if (ended_) return false;
    // Records whose sub-folders still wait to be read ahead outlive a read that ends the listing.
    BufferPool::Buffer waiting;
    bool waitingFull = false;
    if (AheadWaiting()) {
      waiting = std::move(buffer_);
      waitingFull = std::exchange(fullBuffer_, false);
    }
    if (!fullBuffer_) {
      buffer_ = pool_.Take();
      fullBuffer_ = true;
    }
    const auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    NTSTATUS status = Query(got);
    if (pool_.ListsIds && RefusesIds(status)) {
      pool_.ListsIds = false;
      status = Query(got);
    }
    reader_.Record(std::chrono::steady_clock::now() - start, got);
    // The end of the listing is a warning status, which fails Succeeded too.
    if (!Succeeded(status) || got == 0) {
      // A failure mid-listing ends it like its end does.
      ended_ = true;
      ReleaseBuffer();
      if (waiting) {
        buffer_ = std::move(waiting);
        fullBuffer_ = waitingFull;
      } else {
        filled_ = scanned_ = 0;
      }
      next_ = filled_;
      return false;
    }
    if (waitingFull) pool_.GiveBack(std::move(waiting));
    filled_ = got;
    next_ = 0;
    hasIds_ = pool_.ListsIds;
    scanned_ = FirstUnwalked();
    aheadBegun_ = false;
    ReadAhead();
    return true;
  }

  NTSTATUS Query(size_t& got) {
    return ReadRecords(Folder().Get(), buffer_.get(), pool_.ListsIds,
                       std::exchange(restart_, false), got);
  }

  // A listing started again passes over the records before its place, whose sub-folders the
  // walk has been through.
  size_t FirstUnwalked() const {
    size_t at = 0;
    for (uint64_t index = taken_; index < skip_ && at < filled_; ++index) {
      at = NextRecord(Bytes(), at, filled_);
    }
    return at;
  }

  const std::shared_ptr<Win32FolderFiles> files_;
  BufferPool& pool_;
  FolderReader& reader_;
  BufferPool::Buffer buffer_;
  bool fullBuffer_ = false;  // from the pool, not records kept in a buffer of their own size
  bool hasIds_ = false;      // the records at hand give file ids
  size_t filled_ = 0;
  size_t next_ = 0;
  size_t scanned_ = 0;       // of the records, those whose sub-folders are being read ahead
  bool aheadBegun_ = false;  // in the records at hand
  ListingsAhead ahead_;      // sub-folders being read ahead, in listing order
  bool ended_ = false;
  bool restart_ = false;
  uint64_t taken_ = 0;  // records taken since the listing began, listed or not
  uint64_t skip_ = 0;   // records a restarted listing passes over
  Record current_{nullptr, false};
  std::string name_;
};

NtSearch& NtSearchOf(FolderSearch& search) {
  return static_cast<NtSearch&>(search);
}

// The start path as the system's long form: absolute, and prefixed so that no length limit and
// no further Win32 rule applies to what the handle is opened on. Shares take the UNC form.
std::optional<std::wstring> FullPath(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return path;
  std::wstring full(MAX_PATH, L'\0');
  DWORD length =
      GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size() && length <= kLongestPath) {
    full.resize(length);
    length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  }
  if (length == 0 || length >= full.size()) return std::nullopt;
  full.resize(length);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::optional<std::wstring> LongForm(const std::wstring& path) {
  std::optional<std::wstring> full = FullPath(path);
  // A folder is opened by its name; only a root keeps its separator.
  if (full && full->ends_with(L'\\') && !full->ends_with(L":\\")) full->pop_back();
  return full;
}

class Win32Host : public BufferedOutputHost {
 public:
  Win32Host() : output_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    // An unattended run must not wait on a "no disk in drive" box; that folder is just unlisted.
    SetErrorMode(SEM_FAILCRITICALERRORS);
    DWORD mode;
    console_ = output_ && output_ != INVALID_HANDLE_VALUE && GetConsoleMode(output_, &mode);
  }

  std::vector<std::string> Arguments() override {
    return SplitCommandLine(Wtf8(GetCommandLineW()));
  }

  std::string CurrentFolder() override {
    std::wstring folder(MAX_PATH, L'\0');
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (length >= folder.size() && length <= kLongestPath) {
      folder.resize(length);
      length = GetCurrentDirectoryW(length, folder.data());
    }
    if (length == 0 || length >= folder.size()) return ".";
    folder.resize(length);
    return Wtf8(folder);
  }

  char Separator() const override { return '\\'; }

  // The start folder is the one place a Win32 path is read, and the one place a reparse point is
  // followed: the folder the administrator named, wherever it lies.
  std::unique_ptr<FolderSearch> SearchFolder(const std::string& path) override {
    const std::optional<std::wstring> wide = Utf16(path);
    if (!wide) return nullptr;
    const std::optional<std::wstring> longForm = LongForm(*wide);
    if (!longForm) return nullptr;
    Handle folder(CreateFileW(longForm->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr));
    const std::optional<Opened> opened = folder ? Inspect(folder.Get()) : std::nullopt;
    if (!opened || !(opened->Attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    return std::make_unique<NtSearch>(std::move(folder), pool_, reader_, calendar_);
  }

  std::unique_ptr<FolderSearch> SearchSubFolder(FolderSearch& parent,
                                                std::string_view name) override {
    const std::optional<std::wstring> wide = Utf16(name);
    if (!wide) return nullptr;
    NtSearch& listing = NtSearchOf(parent);
    const uint64_t listedId = listing.CurrentIdIfNamed(*wide);
    listing.Park();
    const std::shared_ptr<Win32ListingAhead> ahead = listing.TakeAhead(*wide);
    if (!ahead) listing.ReadAhead();
    // Opening is not timed: where it is a round trip, so is reading the listing, which is.
    uint64_t id = 0;
    Handle folder = OpenSubFolder(listing.Folder(), *wide, listedId, id);
    // A folder read ahead may have been moved, or swapped for another, since: it stands in for
    // the one the walk opens now only where both are the very same folder.
    if (folder && ahead && ahead->Opened() && id != 0 && ahead->OpenedId() == id) {
      auto search = std::make_unique<NtSearch>(*ahead, pool_, reader_, calendar_);
      // The walk goes down first: the folders below this one are wanted sooner.
      search->ReadAhead();
      listing.ReadAhead();
      return search;
    }
    if (ahead) {
      reader_.Discard(ahead->Below);
      ahead->Close();
      listing.ReadAhead();
    }
    if (!folder) return nullptr;
    return std::make_unique<NtSearch>(std::move(folder), pool_, reader_, calendar_);
  }

  void ReadFoldersAhead(WorkPool& workers, ReadAhead when) override { reader_.Use(workers, when); }

  CivilDate Today() override {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return CivilDate{now.wYear, now.wMonth, now.wDay};
  }

  size_t WriteSome(std::string_view bytes) override {
    if (console_) return WriteToConsole(bytes);
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kOutputBufferSize));
    DWORD wrote = 0;
    if (!WriteFile(output_, bytes.data(), chunk, &wrote, nullptr)) return 0;
    return wrote;
  }

 private:
  // The console takes text, not bytes: WriteFile's bytes would be read in the OEM code page.
  size_t WriteToConsole(std::string_view bytes) {
    std::wstring text;
    AppendUtf16(bytes, text);  // bytes no WTF-8 can hold show as U+FFFD
    constexpr size_t kPiece = 8192;
    for (size_t done = 0; done < text.size();) {
      size_t piece = std::min(kPiece, text.size() - done);
      // A surrogate pair stays in one piece.
      if (piece < text.size() - done && wide_text_detail::IsHighSurrogate(text[done + piece - 1])) {
        --piece;
      }
      DWORD wrote = 0;
      if (!WriteConsoleW(output_, text.data() + done, static_cast<DWORD>(piece), &wrote, nullptr) ||
          wrote == 0) {
        return 0;
      }
      done += wrote;
    }
    return bytes.size();
  }

  HANDLE output_;
  bool console_ = false;
  FolderReader reader_;
  BufferPool pool_;
  const std::shared_ptr<LocalCalendar> calendar_ = std::make_shared<LocalCalendar>();
};

}  // namespace

std::unique_ptr<Host> MakeHost(int, char**) {
  return std::make_unique<Win32Host>();
}

void WriteToStandardOutput(std::string_view bytes) noexcept {
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote,
            nullptr);
}

}  // namespace oldsweep
