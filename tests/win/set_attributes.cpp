// Sets or clears the hidden, system and read-only marks of one file or folder, and checks that
// they took; Wine's attrib command does not reliably keep more than one of them.
// Usage: set-attributes <+h|-h|+s|-s|+r|-r>... <path>
#include <windows.h>

#include <cstdio>
#include <string_view>

namespace {

DWORD AttributeOf(char letter) {
  switch (letter) {
    case 'h':
      return FILE_ATTRIBUTE_HIDDEN;
    case 's':
      return FILE_ATTRIBUTE_SYSTEM;
    case 'r':
      return FILE_ATTRIBUTE_READONLY;
  }
  return 0;
}

int Fail(const char* what, const char* path) {
  std::fprintf(stderr, "set-attributes: %s: %s (error %lu)\n", what, path, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: set-attributes <+h|-h|+s|-s|+r|-r>... <path>\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  DWORD set = 0;
  DWORD cleared = 0;
  for (int i = 1; i < argc - 1; ++i) {
    const std::string_view change = argv[i];
    const DWORD attribute = change.size() == 2 ? AttributeOf(change[1]) : 0;
    if (attribute == 0 || (change[0] != '+' && change[0] != '-'))
      return Fail("bad change", argv[i]);
    (change[0] == '+' ? set : cleared) |= attribute;
  }
  const DWORD before = GetFileAttributesA(path);
  if (before == INVALID_FILE_ATTRIBUTES) return Fail("cannot read attributes", path);
  const DWORD wanted = (before | set) & ~cleared;
  if (!SetFileAttributesA(path, wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted)) {
    return Fail("cannot set attributes", path);
  }
  const DWORD after = GetFileAttributesA(path);
  if ((after & (set | cleared)) != set) return Fail("attributes did not take", path);
  return 0;
}
