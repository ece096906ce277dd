#include "tests/unit/fake_host.h"

#include <algorithm>
#include <new>
#include <random>
#include <thread>
#include <utility>

namespace oldsweep::testing {
namespace {

void RaiseMost(std::atomic<int>& most, int now) {
  int seen = most;
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

// Like the Windows host, it reads a file's date again before every removal, unless told to remove
// by name alone as the Linux host does.
class FakeFolderFiles : public FolderFiles {
 public:
  FakeFolderFiles(FakeHost& host, std::string path) : host_(host), path_(std::move(path)) {}
  ~FakeFolderFiles() override {
    if (!held_) return;
    --host_.HeldFolders;
    host_.HeldPathBytes -= static_cast<int>(path_.size());
  }

  void Hold() {
    if (std::exchange(held_, true)) return;
    RaiseMost(host_.MostHeldFolders, ++host_.HeldFolders);
    RaiseMost(host_.MostHeldPathBytes, host_.HeldPathBytes += static_cast<int>(path_.size()));
  }

  std::optional<CivilDate> LastWriteDate(const SearchEntry& entry) override {
    const std::string path = path_ + std::string(entry.Name);
    const bool again = !host_.ChecksDates && host_.LookedUpBefore(path);
    host_.Delay();
    host_.FailIf(FakeCall::LastWriteDate, path);
    ++host_.DatesLookedUp;
    if (std::this_thread::get_id() == host_.maker_) ++host_.DatesLookedUpByTheWalk;
    if (again) {
      ++host_.DatesReadAgain;
      if (const auto written = host_.WrittenAgain.find(path); written != host_.WrittenAgain.end()) {
        return written->second;
      }
    }
    return host_.DateIn(path_, entry.Name);
  }

  Settlement Settle(const SearchEntry& entry, bool remove, const AgeRule& qualifies) override {
    const std::shared_ptr<void> underWay = remove ? host_.RemovalUnderWay(path_) : nullptr;
    host_.Delay();
    const std::string path = path_ + std::string(entry.Name);
    if (host_.SlowSettles.contains(path))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host_.FailIf(FakeCall::Settle, path);
    if (host_.OutOfMemoryAt.contains(path)) throw std::bad_alloc();
    if (host_.GoneBeforeExistenceTest.contains(path)) return Settlement::Missing;
    if (host_.Unreachable.contains(path)) return SettlementOfUnreachable(remove);
    if (!remove) return Settlement::Present;
    if (host_.ChecksDates &&
        !host_.StillQualifies(path, host_.DateIn(path_, entry.Name), qualifies)) {
      return Settlement::Young;
    }
    {
      std::lock_guard lock(host_.mutex_);
      host_.RemovalAccessAsked.push_back(path);
    }
    return SettlementOf(host_.RemoveIn(path_, entry.Name));
  }

 private:
  FakeHost& host_;
  const std::string path_;
  bool held_ = false;
};

namespace {

class FakeSearch : public FolderSearch {
 public:
  FakeSearch(FakeHost& host, std::string path, const std::vector<FakeEntry>& entries,
             size_t failsAfter)
      : Path(std::move(path)), host_(host), entries_(entries), failsAfter_(failsAfter) {}

  bool Next(SearchEntry& entry) override {
    if (next_ >= entries_.size() || next_ >= failsAfter_) return false;
    host_.FailIf(FakeCall::Next, Path + entries_[next_].Name);
    const FakeEntry& current = entries_[next_++];
    entry = SearchEntry{current.Name, current.IsFolder};
    return true;
  }

  uint64_t Tell() const override { return next_ - 1; }
  bool Seek(uint64_t place) override {
    next_ = place;
    return true;
  }

  FolderFiles& Files() override {
    if (!files_) files_ = std::make_shared<FakeFolderFiles>(host_, Path);
    return *files_;
  }
  // Handed over, as the Linux host hands its descriptor over: held for as long as the workers
  // need it, not for as long as the listing lasts.
  std::shared_ptr<FolderFiles> Hold() override {
    if (!host_.HoldsFolders) return nullptr;
    Files();
    files_->Hold();
    return std::move(files_);
  }

  const std::string Path;

 private:
  FakeHost& host_;
  const std::vector<FakeEntry>& entries_;
  size_t failsAfter_;
  size_t next_ = 0;
  std::shared_ptr<FakeFolderFiles> files_;
};

}  // namespace

void FakeHost::AddFolder(const std::string& path, std::vector<FakeEntry> entries) {
  folders_[path] = std::move(entries);
}

std::unique_ptr<FolderSearch> FakeHost::SearchFolder(const std::string& path) {
  FoldersListed.push_back(path);
  auto folder = folders_.find(path);
  if (folder == folders_.end()) return nullptr;
  auto failsAfter = ListingFailsAfter.find(path);
  return std::make_unique<FakeSearch>(
      *this, path, folder->second,
      failsAfter == ListingFailsAfter.end() ? SIZE_MAX : failsAfter->second);
}

std::unique_ptr<FolderSearch> FakeHost::SearchSubFolder(FolderSearch& parent,
                                                        std::string_view name) {
  return SearchFolder(static_cast<FakeSearch&>(parent).Path + std::string(name) + "/");
}

std::optional<CivilDate> FakeHost::DateIn(const std::string& folder, std::string_view name) const {
  for (const FakeEntry& entry : folders_.at(folder)) {
    if (entry.Name == name && !entry.IsFolder) return entry.Written;
  }
  return std::nullopt;
}

CivilDate FakeHost::Today() {
  // The walk judges the files in listing order, each once: every date looked up before this one
  // is that of a file judged already or still waiting.
  MostDatesAhead = std::max(MostDatesAhead, DatesLookedUp - clockReads_);
  return Clock(clockReads_++);
}

void FakeServer::Serve() {
  const Clock::time_point arrived = Clock::now();
  std::unique_lock lock(mutex_);
  if (!first_) first_ = arrived;
  // In the order they came, as a server's queue takes them.
  const uint64_t ticket = nextTicket_++;
  turn_.wait(lock, [&] { return serving_ < atOnce_ && ticket == nextServed_; });
  ++nextServed_;
  ++serving_;
  lock.unlock();
  std::this_thread::sleep_for(service_);
  lock.lock();
  --serving_;
  last_ = Clock::now();
  atServer_ += last_ - arrived;
  turn_.notify_all();
}

double FakeServer::MeanInFlight() {
  std::lock_guard lock(mutex_);
  if (!first_ || last_ <= *first_) return 0;
  return std::chrono::duration<double>(atServer_) / std::chrono::duration<double>(last_ - *first_);
}

void FakeHost::Delay() {
  if (Server) Server->Serve();
  if (MostDelay.count() == 0) return;
  thread_local std::minstd_rand random(std::hash<std::thread::id>()(std::this_thread::get_id()));
  std::this_thread::sleep_for(std::chrono::microseconds(random() % (MostDelay.count() + 1)));
}

std::shared_ptr<void> FakeHost::RemovalUnderWay(const std::string& folder) {
  {
    std::lock_guard lock(mutex_);
    RaiseMost(MostRemovalsInOneFolder, ++removalsUnderWay_[folder]);
    RaiseMost(MostRemovalsAtOnce, ++allRemovalsUnderWay_);
  }
  // Made with the lock let go: where no control block can be had (memory running out on a
  // worker), the deleter runs at once and takes the lock itself.
  return std::shared_ptr<void>(nullptr, [this, folder](void*) {
    std::lock_guard lock(mutex_);
    --removalsUnderWay_[folder];
    --allRemovalsUnderWay_;
  });
}

void FakeHost::FailIf(FakeCall call, const std::string& path) const {
  if (FailingCalls.contains({call, path})) throw HostCallFailed();
}

bool FakeHost::LookedUpBefore(const std::string& path) {
  std::lock_guard lock(mutex_);
  return !lookedUp_.insert(path).second;
}

bool FakeHost::StillQualifies(const std::string& path, std::optional<CivilDate> listed,
                              const AgeRule& qualifies) const {
  const auto again = WrittenAgain.find(path);
  if (again != WrittenAgain.end()) return qualifies.Qualifies(again->second);
  return listed && qualifies.Qualifies(*listed);
}

Removal FakeHost::RemoveIn(const std::string& folder, std::string_view name) {
  const std::string path = folder + std::string(name);
  std::lock_guard lock(mutex_);
  Events.push_back("remove " + path);
  if (GoneBeforeRemoval.contains(path)) return Removal::Gone;
  if (RefusedRemovals.contains(path)) return Removal::Refused;
  Removed.push_back(path);
  return Removal::Removed;
}

void FakeHost::WriteLine(std::initializer_list<std::string_view> pieces) {
  std::string& line = pending_.emplace_back();
  for (std::string_view piece : pieces) line.append(piece);
}

void FakeHost::Flush() {
  std::lock_guard lock(mutex_);
  Events.push_back("flush");
  for (std::string& line : pending_) {
    if (OutputFailsAtLine == Output.size()) {
      pending_.clear();
      throw OutputFailed();
    }
    Events.push_back(line);
    Output.push_back(std::move(line));
  }
  pending_.clear();
}

}  // namespace oldsweep::testing
