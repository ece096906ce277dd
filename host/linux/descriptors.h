// The descriptors a run may hold: the walk's budget of open folders, within those free at the
// start, and what is left for the workers to hold beside it.
#pragma once

#include <cstddef>

namespace oldsweep::linux_host {

/// The descriptors the run may still open: its limit less those it inherited, which a job
/// started by a service manager or a shell may hold many of.
size_t FreeDescriptors();
/// The folders the walk keeps open at most, given `freeDescriptors`.
size_t OpenFolderBudget(size_t freeDescriptors);
/// Whether `freeDescriptors` leave the walk none to spare for folders held beside it.
bool DescriptorsScarce(size_t freeDescriptors);

/// Whether `error` tells that the process or the system has no descriptor left.
bool OutOfDescriptors(int error);
/// Running out of descriptors (`error`) is no answer about a folder: the run cannot go on.
[[noreturn]] void ThrowOutOfDescriptors(int error);

}  // namespace oldsweep::linux_host
