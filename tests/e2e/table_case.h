// Table-driven cases carry a Label that names the test instance and shows in failure messages.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace oldsweep::e2e {
// The same unnamed namespace the test files keep their case tables in, so that gtest finds
// PrintTo for them by argument-dependent lookup.
namespace {

template <typename Case>
concept LabelledCase = requires(const Case& c) {
  std::string(c.Label);
};

template <LabelledCase Case>
std::string LabelOf(const testing::TestParamInfo<Case>& info) {
  return info.param.Label;
}

template <LabelledCase Case>
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.Label;
}

}  // namespace
}  // namespace oldsweep::e2e
