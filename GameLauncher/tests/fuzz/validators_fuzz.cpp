// The validators file kept beside a partial download: any bytes read as validators of their own
// form or as none (the download then starts afresh), and what is read writes back to the same.
#include "RVFuzzSupport.h"
#include "RV_ServerAPI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string text(RVFuzz::Bytes(aData, aSize));
  const std::optional<TRVDownloadValidators> validators = TRVDownloadValidators::FromText(text);
  if (!validators) return 0;
  RV_FUZZ_CHECK(validators->Size >= 0 && validators->Durable >= 0 && validators->Durable <= validators->Size);
  const std::optional<TRVDownloadValidators> again = TRVDownloadValidators::FromText(validators->ToText());
  RV_FUZZ_CHECK(again && again->ToText() == validators->ToText());
  (void)validators->IfRange();
  return 0;
}
