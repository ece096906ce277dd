// The Linux host: folders are held open by descriptor, and every sub-folder, date lookup and
// removal goes relative to its folder's descriptor without following links, so a folder swapped
// for a link while the run is under way cannot lead it outside the start tree. Mounted folders
// are never entered, and the walk holds a fixed number of descriptors however deep the tree.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "host/buffered_output.h"
#include "host/folder_reader.h"
#include "host/linux/clock.h"
#include "host/linux/descriptors.h"
#include "host/linux/listing.h"
#include "host/linux/listing_ahead.h"
#include "host/linux/listing_stack.h"
#include "host/linux/output.h"
#include "host/linux/start_path.h"
#include "host/linux/sub_folder.h"

namespace oldsweep {
namespace linux_host {
namespace {

class LinuxHost : public BufferedOutputHost {
 public:
  LinuxHost(int argc, char** argv) : LinuxHost(argc, argv, FreeDescriptors()) {}
  LinuxHost(int argc, char** argv, size_t freeDescriptors)
      : argc_(argc), argv_(argv), listings_(OpenFolderBudget(freeDescriptors), neverAhead_) {
    listings_.DescriptorsScarce = DescriptorsScarce(freeDescriptors);
    tzset();
    // A reader that quits makes the write fail, which stops the run with its status, rather than
    // a signal that would end it unreported.
    signal(SIGPIPE, SIG_IGN);
  }

  std::vector<std::string> Arguments() override {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc_; ++i) {
      if (argv_[i][0] != '\0') arguments.emplace_back(argv_[i]);
    }
    return arguments;
  }

  std::string CurrentFolder() override {
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    // A current folder that has been removed or cannot be named is still "." to open.
    return cwd ? std::string(cwd.get()) : std::string(".");
  }

  char Separator() const override { return '/'; }
  bool ChecksDateOnRemoval() const override { return false; }

  std::unique_ptr<FolderSearch> SearchFolder(const std::string& path) override {
    const int fd = OpenStartFolder(path);
    struct stat info;
    if (fd < 0) return nullptr;
    if (fstat(fd, &info) != 0) {
      close(fd);
      return nullptr;
    }
    return std::make_unique<PosixSearch>(fd, std::string(), info.st_dev, listings_);
  }

  std::unique_ptr<FolderSearch> SearchSubFolder(FolderSearch& parent,
                                                std::string_view name) override {
    PosixSearch& listing = static_cast<PosixSearch&>(parent);
    if (std::unique_ptr<PosixSearch> ahead = TakeOverReadAhead(listing, name, listings_)) {
      return ahead;
    }
    // A folder the walk may enter lies on its parent's file system.
    const dev_t device = listing.Device();
    std::string ownName(name);
    for (;;) {
      const int fd = TimedOpen(listing.Fd(), ownName.c_str(), device);
      if (fd >= 0) {
        return std::make_unique<PosixSearch>(fd, std::move(ownName), device, listings_);
      }
      const int error = errno;
      if (!OutOfDescriptors(error)) return nullptr;
      // Descriptors may run short of the budget (the system's table is full, or the workers
      // hold more than was free): then an outer folder is let go for this one, or failing that,
      // every folder held ahead of the walk. With none left to let go, the walk cannot go on
      // without passing over folders unseen.
      if (!listings_.CloseOutermostFolder() && !StopHoldingAhead()) ThrowOutOfDescriptors(error);
    }
  }

  // Where listings are round trips, the opening is measured as one, as it is ahead of the walk.
  int TimedOpen(int parent, const char* name, dev_t device) {
    FolderReader& reader = listings_.Reader();
    if (!reader.Calls().Slow()) return OpenSubFolder(parent, name, device, openat2Works_);
    const auto start = std::chrono::steady_clock::now();
    const int fd = OpenSubFolder(parent, name, device, openat2Works_);
    reader.Record(std::chrono::steady_clock::now() - start, 0);
    return fd;
  }

  // Reading ahead holds descriptors beside the walk's, and needs openat2 to open as the walk does.
  void ReadFoldersAhead(FolderReader& reader) override {
    if (!listings_.DescriptorsScarce && openat2Works_) listings_.ReadThrough(reader);
  }

  CivilDate Today() override { return clock_.Today(); }

  size_t WriteSome(std::string_view bytes) override { return WriteSomeToStandardOutput(bytes); }

 private:
  // From here on the walk makes its calls alone, as the workers' descriptors are wanted for it.
  // False when it already did.
  bool StopHoldingAhead() {
    if (listings_.DescriptorsScarce) return false;
    listings_.DescriptorsScarce = true;
    StopReadingAhead(listings_);
    return true;
  }

  int argc_;
  char** argv_;
  FolderReader neverAhead_;
  ListingStack listings_;
  bool openat2Works_ = true;
  LocalClock clock_;
};

}  // namespace
}  // namespace linux_host

std::unique_ptr<Host> MakeHost(int argc, char** argv) {
  return std::make_unique<linux_host::LinuxHost>(argc, argv);
}

}  // namespace oldsweep
