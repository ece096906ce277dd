#include "host/windows/nt_calls.h"

#include "host/wide_text.h"

namespace oldsweep::windows_host {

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

namespace {

NTSTATUS Open(HANDLE root, std::wstring_view name, ACCESS_MASK access, ULONG options,
              Handle& opened) {
  if (name.size() * sizeof(wchar_t) > 0xFFFE) return kStatusInvalidParameter;
  UNICODE_STRING objectName;
  objectName.Buffer = const_cast<wchar_t*>(name.data());
  objectName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  objectName.MaximumLength = objectName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, 0, root, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE handle = nullptr;
  const NTSTATUS status = NtCreateFile(
      &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  opened = Handle(Succeeded(status) ? handle : nullptr);
  return status;
}

}  // namespace

NTSTATUS OpenRelative(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG options,
                      Handle& opened) {
  if (name.find(L'\\') != std::wstring_view::npos) {
    opened = Handle();
    return kStatusObjectNameInvalid;
  }
  return Open(folder, name, access, options, opened);
}

NTSTATUS OpenAbsolute(std::wstring_view path, ACCESS_MASK access, ULONG options, Handle& opened) {
  return Open(nullptr, path, access, options, opened);
}

}  // namespace oldsweep::windows_host
