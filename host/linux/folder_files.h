// The files of one listed folder. The walk's thread looks them up relative to the listing's
// descriptor, which the listing may let go and open again; once held, they are looked up through
// a descriptor of their own, so that they can be settled on the workers after the listing ends.
#pragma once

#include <optional>

#include "host/host.h"

namespace oldsweep::linux_host {

class PosixSearch;

class PosixFolderFiles : public FolderFiles {
 public:
  explicit PosixFolderFiles(PosixSearch& listing) : listing_(&listing) {}
  ~PosixFolderFiles() override;
  PosixFolderFiles(const PosixFolderFiles&) = delete;
  PosixFolderFiles& operator=(const PosixFolderFiles&) = delete;

  bool Hold();
  /// The listing ends; only a held folder is still called, through its own descriptor.
  void Detach() { listing_ = nullptr; }

  std::optional<CivilDate> LastWriteDate(const SearchEntry& entry) override;
  Settlement Settle(const SearchEntry& entry, bool remove, const AgeRule& qualifies) override;

 private:
  int Fd();

  PosixSearch* listing_;
  int held_ = -1;
};

}  // namespace oldsweep::linux_host
