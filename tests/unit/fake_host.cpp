#include "tests/unit/fake_host.h"

#include <algorithm>
#include <new>
#include <random>
#include <thread>
#include <utility>

namespace oldsweep::testing {
namespace {

class FakeSearch : public FolderSearch {
 public:
  FakeSearch(std::string path, const std::vector<FakeEntry>& entries, size_t failsAfter)
      : Path(std::move(path)), entries_(entries), failsAfter_(failsAfter) {}

  bool Next(SearchEntry& entry) override {
    if (next_ >= entries_.size() || next_ >= failsAfter_) return false;
    const FakeEntry& current = entries_[next_++];
    entry = SearchEntry{current.Name, current.IsFolder};
    return true;
  }

  const FakeEntry& Current() const { return entries_.at(next_ - 1); }

  uint64_t Tell() const override { return next_ - 1; }
  bool Seek(uint64_t place) override {
    next_ = place;
    return true;
  }

  const std::string Path;

 private:
  const std::vector<FakeEntry>& entries_;
  size_t failsAfter_;
  size_t next_ = 0;
};

FakeSearch& AsFake(FolderSearch& search) {
  return static_cast<FakeSearch&>(search);
}

void RaiseMost(std::atomic<int>& most, int now) {
  int seen = most;
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

class FakeHeldFolder : public HeldFolder {
 public:
  FakeHeldFolder(FakeHost& host, std::string path) : host_(host), path_(std::move(path)) {
    RaiseMost(host_.MostHeldFolders, ++host_.HeldFolders);
    RaiseMost(host_.MostHeldPathBytes, host_.HeldPathBytes += static_cast<int>(path_.size()));
  }
  ~FakeHeldFolder() override {
    --host_.HeldFolders;
    host_.HeldPathBytes -= static_cast<int>(path_.size());
  }

  std::optional<CivilDate> LastWriteDate(const SearchEntry& entry) override {
    host_.Delay();
    ++host_.DatesLookedUp;
    return host_.DateIn(path_, entry.Name);
  }

  Settlement Settle(const SearchEntry& entry, bool remove, const AgeRule& qualifies) override {
    host_.Delay();
    const std::string path = path_ + std::string(entry.Name);
    if (host_.SlowSettles.contains(path))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (host_.OutOfMemoryAt.contains(path)) throw std::bad_alloc();
    if (host_.GoneBeforeExistenceTest.contains(path)) return Settlement::Missing;
    if (!remove) return Settlement::Present;
    if (!host_.StillQualifies(path, host_.DateIn(path_, entry.Name), qualifies)) {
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
};

void FakeHost::AddFolder(const std::string& path, std::vector<FakeEntry> entries) {
  folders_[path] = std::move(entries);
}

std::unique_ptr<FolderSearch> FakeHost::SearchFolder(const std::string& path) {
  FoldersListed.push_back(path);
  auto folder = folders_.find(path);
  if (folder == folders_.end()) return nullptr;
  auto failsAfter = ListingFailsAfter.find(path);
  return std::make_unique<FakeSearch>(
      path, folder->second, failsAfter == ListingFailsAfter.end() ? SIZE_MAX : failsAfter->second);
}

std::unique_ptr<FolderSearch> FakeHost::SearchSubFolder(FolderSearch& parent, std::string_view name,
                                                        const std::string& path) {
  // The walker must hand over a path made of the parent's and the name.
  if (path != AsFake(parent).Path + std::string(name) + "/") return nullptr;
  return SearchFolder(path);
}

std::optional<CivilDate> FakeHost::LastWriteDate(FolderSearch& search, const SearchEntry& entry) {
  const FakeEntry& current = AsFake(search).Current();
  if (current.Name != entry.Name) return std::nullopt;
  ++DatesLookedUp;
  return current.Written;
}

std::optional<CivilDate> FakeHost::DateIn(const std::string& folder, std::string_view name) const {
  for (const FakeEntry& entry : folders_.at(folder)) {
    if (entry.Name == name && !entry.IsFolder) return entry.Written;
  }
  return std::nullopt;
}

std::shared_ptr<HeldFolder> FakeHost::Hold(FolderSearch& search, const std::string& folder) {
  if (!HoldsFolders || folder != AsFake(search).Path) return nullptr;
  return std::make_shared<FakeHeldFolder>(*this, folder);
}

CivilDate FakeHost::Today() {
  // The walk judges the files in listing order, each once: every date looked up before this one
  // is that of a file judged already or still waiting.
  MostDatesAhead = std::max(MostDatesAhead, DatesLookedUp - clockReads_);
  return Clock(clockReads_++);
}

void FakeHost::Delay() {
  if (MostDelay.count() == 0) return;
  thread_local std::minstd_rand random(std::hash<std::thread::id>()(std::this_thread::get_id()));
  std::this_thread::sleep_for(std::chrono::microseconds(random() % (MostDelay.count() + 1)));
}

bool FakeHost::StillQualifies(const std::string& path, std::optional<CivilDate> listed,
                              const AgeRule& qualifies) const {
  const auto again = WrittenAgain.find(path);
  if (again != WrittenAgain.end()) return qualifies.Qualifies(again->second);
  return listed && qualifies.Qualifies(*listed);
}

bool FakeHost::StillExists(FolderSearch& search, const SearchEntry& entry,
                           const std::string& folder, bool toRemove, const AgeRule& qualifies) {
  armedForRemoval_.clear();
  if (folder != AsFake(search).Path) return false;
  const std::string path = folder + std::string(entry.Name);
  if (GoneBeforeExistenceTest.contains(path)) return false;
  if (toRemove && !StillQualifies(path, AsFake(search).Current().Written, qualifies)) return false;
  if (toRemove) {
    RemovalAccessAsked.push_back(path);
    armedForRemoval_ = path;
  }
  return true;
}

Removal FakeHost::Remove(FolderSearch& search, const SearchEntry& entry,
                         const std::string& folder) {
  // The walker must name the folder the entry was listed in.
  if (folder != AsFake(search).Path) return Removal::Gone;
  // Like the Windows host, which removes through the handle its existence test opened.
  if (std::exchange(armedForRemoval_, "") != folder + std::string(entry.Name)) {
    Events.push_back("remove " + folder + std::string(entry.Name));
    return Removal::Refused;
  }
  return RemoveIn(folder, entry.Name);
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
