// How a sub-folder is opened, by the walk and ahead of it alike: by its exact name relative to
// its parent's descriptor, never through a link, never into a mount point (another file system,
// a bind mount of any, an automount point, which is not triggered).
#pragma once

#include <sys/types.h>

#include <string>

#include "host/linux/folder.h"

namespace oldsweep::linux_host {

/// Opens sub-folder `name` of `parent` with openat2 alone.
int OpenSubFolderAt(int parent, const char* name);
/// Kernels before 5.6, and sandboxes that filter it, have no openat2.
bool Openat2Missing(int error);
/// Opens sub-folder `name` of `parent`, which lies on `device`. Without openat2 (then
/// `openat2Works` turns false), a look that triggers nothing comes first, and the folder opened
/// must be the one looked at.
int OpenSubFolder(int parent, const char* name, dev_t device, bool& openat2Works);

/// A folder opened ahead may have been moved, swapped for a link or another folder, or mounted
/// over since: whether its name in `parent` still leads to it, a plain folder on the parent's
/// `device`, so that what the walk enters is what it would open now.
bool StillListedAs(int parent, const std::string& name, dev_t device, Identity opened);

}  // namespace oldsweep::linux_host
