// Starts a program with an exact raw command line, which a shell cannot hand over unchanged.
// Usage: launcher <program> <file holding the command line, UTF-8> [<current folder>]
// The program writes to this process's standard output and error; its exit status becomes ours.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr int kLauncherFailed = 125;

std::wstring Wide(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

bool ReadWhole(const char* path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

int Fail(const char* what) {
  std::fprintf(stderr, "launcher: %s (error %lu)\n", what, GetLastError());
  return kLauncherFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: launcher <program> <command-line file> [<current folder>]\n");
    return kLauncherFailed;
  }
  std::string commandLine;
  if (!ReadWhole(argv[2], commandLine)) return Fail("cannot read the command-line file");
  const std::wstring program = Wide(argv[1]);
  std::wstring line = Wide(commandLine);
  const std::wstring folder = argc == 4 ? Wide(argv[3]) : std::wstring();

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup, &child)) {
    return Fail("cannot start the program");
  }
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = kLauncherFailed;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return static_cast<int>(status);
}
