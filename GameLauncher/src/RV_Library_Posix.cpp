#include "RV_Library.h"

#include <dlfcn.h>

namespace RVLibrary {
void* Load(const std::string& aPath, std::string& aError) {
  dlerror();  // forget an earlier failure, so that only this load's is reported
  void* handle = dlopen(aPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* error = dlerror();
  aError = error ? error : "";
  return handle;
}

void* Symbol(void* aHandle, const char* aName) { return dlsym(aHandle, aName); }

void Free(void* aHandle) {
  if (aHandle) dlclose(aHandle);
}
}  // namespace RVLibrary

namespace RVLibrary {
TSystemLibrary LoadSystemLibrary(const char* aFile, const char* aPurpose) {
  std::string error;
  void* handle = Load(aFile, error);
  if (!handle) throw ERVError("Cannot load " + std::string(aFile) + " (" + aPurpose + "): " + error);
  // Kept loaded for the rest of the process, as a linked library would be.
  return {handle, aFile};
}
}  // namespace RVLibrary
