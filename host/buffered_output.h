// Report lines go out in large writes: they gather in one buffer and leave it when it is full or
// when the sweep asks. Only the write itself differs between hosts.
#pragma once

#include <string>
#include <string_view>

#include "host/host.h"

namespace oldsweep {

class BufferedOutputHost : public Host {
 public:
  // A line is queued whole or not at all: out of memory, no part of one may go out.
  void WriteLine(std::initializer_list<std::string_view> pieces) final {
    size_t size = pending_.size() + 2;
    for (std::string_view piece : pieces) size += piece.size();
    pending_.reserve(size);
    for (std::string_view piece : pieces) pending_.append(piece);
    pending_.append("\r\n");
    if (pending_.size() >= kOutputBufferSize) Flush();
  }

  void Flush() final {
    for (size_t done = 0; done < pending_.size();) {
      const size_t wrote = WriteSome(std::string_view(pending_).substr(done));
      if (wrote == 0) {
        pending_.clear();
        throw OutputFailed();
      }
      done += wrote;
    }
    pending_.clear();
  }

 protected:
  static constexpr size_t kOutputBufferSize = 64 * 1024;

  /// Writes the start of `bytes` to standard output; gives how many bytes went, 0 on failure.
  virtual size_t WriteSome(std::string_view bytes) = 0;

 private:
  std::string pending_;
};

}  // namespace oldsweep
