// The native calls this host makes where the Win32 ones would apply path rules, what their
// statuses mean, and the two forms names take on the way to and from them.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/windows/handle.h"

// In ntdll's import library, but in no header of mingw-w64.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event,
                                               PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                               PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan);

namespace oldsweep::windows_host {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// No path or name the system hands over is longer than this many UTF-16 units.
constexpr DWORD kLongestPath = 32768;

constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043);
constexpr NTSTATUS kStatusObjectNameInvalid = static_cast<NTSTATUS>(0xC0000033);

// The system's word that no file goes by a name any more: nothing does, a folder has taken it,
// or the file is on its way out.
inline bool IsAbsence(NTSTATUS status) {
  switch (static_cast<uint32_t>(status)) {
    case 0xC000000F:  // STATUS_NO_SUCH_FILE
    case 0xC0000034:  // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000003A:  // STATUS_OBJECT_PATH_NOT_FOUND
    case 0xC0000056:  // STATUS_DELETE_PENDING
    case 0xC00000BA:  // STATUS_FILE_IS_A_DIRECTORY
      return true;
  }
  return false;
}

inline bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

std::string Wtf8(std::wstring_view units);
std::optional<std::wstring> Utf16(std::string_view text);

// Opens `name`, exactly as given, in the folder `folder` holds open (an empty name: that folder
// itself). No OBJ_CASE_INSENSITIVE: where a folder holds names differing only in case, the one
// listed is the one opened. A name holding the separator is refused as invalid: read as a path,
// it would lead to another file.
NTSTATUS OpenRelative(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG options,
                      Handle& opened);
// Opens the absolute native path `path` as OpenRelative opens a name.
NTSTATUS OpenAbsolute(std::wstring_view path, ACCESS_MASK access, ULONG options, Handle& opened);

}  // namespace oldsweep::windows_host
