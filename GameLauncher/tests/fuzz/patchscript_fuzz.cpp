// The patch script reader: any bytes (any byte-order mark) read as a script or are refused with
// ERVError, and what was read writes back to lines that read as the same operations.
#include "RVFuzzSupport.h"
#include "RV_PatchScript.h"
#include "RV_Streams.h"
#include "RV_Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  TRVMemoryStream stream(aData, aSize);
  TRVPatchScript script;
  if (RVFuzz::Refused([&] { script.LoadFromStream(stream); })) return 0;

  std::vector<std::string> lines;
  for (const TRVPatchOperation& operation : script) lines.push_back(operation.ToLine());
  const std::string written = RVText::JoinLinesCRLF(lines);
  TRVMemoryStream again(written.data(), written.size());
  TRVPatchScript reread;
  reread.LoadFromStream(again);
  RV_FUZZ_CHECK(reread.Count() == script.Count());
  for (int i = 0; i < script.Count(); ++i) RV_FUZZ_CHECK(reread[i] == script[i]);
  return 0;
}
