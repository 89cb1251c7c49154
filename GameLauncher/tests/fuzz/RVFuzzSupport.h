#pragma once
// Helpers shared by the fuzz targets. A target returns normally for input that the program
// refuses with ERVError; any other exception escapes and libFuzzer reports it as a crash, and so
// does a broken property checked with RV_FUZZ_CHECK.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "RV_Assert.h"

#define RV_FUZZ_CHECK(aCondition)                                                              \
  do {                                                                                         \
    if (!(aCondition)) {                                                                       \
      std::fprintf(stderr, "Fuzz property failed: %s (%s:%d)\n", #aCondition, __FILE__, __LINE__); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace RVFuzz {
inline std::string_view Bytes(const uint8_t* aData, size_t aSize) {
  return {reinterpret_cast<const char*>(aData), aSize};
}

// Runs aCall; a refusal with ERVError is an answer, not a finding.
template <typename F>
bool Refused(F aCall) {
  try {
    aCall();
  } catch (const ERVError&) {
    return true;
  }
  return false;
}
}  // namespace RVFuzz
