// The tool's own splitter: runs of bytes 1 to 32 separate arguments, a double quote opens a stretch
// that runs to the next one or to the end of the line, and quoted and unquoted stretches join into
// one argument. No backslash escapes, unlike the C runtime's splitter: "C:\My Dir\" stays a path.
#include "host/command_line.h"

#include <utility>

namespace oldsweep {
namespace {

bool IsSeparator(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  // An empty pair of quotes where an argument would begin counts as blanks.
  void SkipToArgument() {
    for (;;) {
      while (at_ < line_.size() && IsSeparator(line_[at_])) ++at_;
      if (line_.substr(at_, 2) != "\"\"") return;
      at_ += 2;
    }
  }

  std::string TakeArgument() {
    std::string argument;
    while (at_ < line_.size() && !IsSeparator(line_[at_])) {
      if (line_[at_] == '"') {
        TakeQuoted(argument);
      } else {
        argument += line_[at_++];
      }
    }
    return argument;
  }

 private:
  void TakeQuoted(std::string& argument) {
    const size_t start = ++at_;
    const size_t closing = line_.find('"', start);
    const size_t end = closing == std::string_view::npos ? line_.size() : closing;
    argument.append(line_.substr(start, end - start));
    at_ = closing == std::string_view::npos ? end : end + 1;
  }

  std::string_view line_;
  size_t at_ = 0;
};

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view raw) {
  LineReader reader(raw.substr(0, raw.find('\0')));
  reader.SkipToArgument();
  reader.TakeArgument();  // the program's own name
  std::vector<std::string> arguments;
  for (;;) {
    reader.SkipToArgument();
    std::string argument = reader.TakeArgument();
    if (argument.empty()) return arguments;
    arguments.push_back(std::move(argument));
  }
}

}  // namespace oldsweep
