#include "host/windows/start_path.h"

#include <optional>

#include "host/windows/file_info.h"
#include "host/windows/nt_calls.h"

namespace oldsweep::windows_host {
namespace {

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

}  // namespace

std::string CurrentFolder() {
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

Handle OpenStartFolder(const std::string& path) {
  const std::optional<std::wstring> wide = Utf16(path);
  if (!wide) return Handle();
  const std::optional<std::wstring> longForm = LongForm(*wide);
  if (!longForm) return Handle();
  Handle folder(CreateFileW(longForm->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                            kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr));
  const std::optional<Opened> opened = folder ? Inspect(folder.Get()) : std::nullopt;
  if (!opened || !(opened->Attributes & FILE_ATTRIBUTE_DIRECTORY)) return Handle();
  return folder;
}

}  // namespace oldsweep::windows_host
