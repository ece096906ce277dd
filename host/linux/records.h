// A folder's records as the system lists them (getdents64), a buffer at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace oldsweep::linux_host {

constexpr size_t kListingBufferSize = 32 * 1024;

/// Reads the next records of the listing of `fd` into `buffer`, of kListingBufferSize bytes.
/// Gives the bytes read, or what the first read gave when it read none; `reachedEnd` is set when
/// the end was seen.
ssize_t ReadRecords(int fd, char* buffer, bool& reachedEnd);

}  // namespace oldsweep::linux_host
