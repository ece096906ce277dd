// A test that cannot build its scene fails with SetupError, never with a product assertion, so
// a broken machine is not mistaken for a broken tool.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace oldsweep::e2e {

class SetupError : public std::runtime_error {
 public:
  explicit SetupError(const std::string& what) : std::runtime_error("test setup: " + what) {}
};

/// Throws SetupError for `what` unless `ok`.
inline void Require(bool ok, const std::string& what) {
  if (!ok) throw SetupError(what);
}

/// The same for the outcome of a system call, adding errno's text.
inline void RequireCall(bool ok, const std::string& what) {
  if (!ok) throw SetupError(what + " (" + std::strerror(errno) + ")");
}

}  // namespace oldsweep::e2e
