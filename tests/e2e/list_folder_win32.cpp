// Lists one folder as oldsweep.exe's host sees it, for the end-to-end tests that follow the
// listing order under Wine. Built with mingw-w64 by scripts/test-windows.
// Usage: list-folder <folder>
// One line per entry but "." and "..": "d " for a folder, else "f ", then the name in UTF-8.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  narrow.resize(narrow.size() - 1);
  return narrow;
}

bool IsDotEntry(const std::wstring& name) {
  return name == L"." || name == L"..";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: list-folder <folder>\n");
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring pattern = std::wstring(argv[1]) + L"\\*";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "list-folder: cannot list %ls (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  do {
    if (IsDotEntry(found.cFileName)) continue;
    const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::printf("%c %s\n", isFolder ? 'd' : 'f', Utf8(found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return 0;
}
