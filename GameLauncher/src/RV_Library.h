#pragma once
// Shared libraries loaded at run time (the diff library hdiffz.dll; libcurl on Linux).
#include <string>

namespace RVLibrary {
// Loads the library file aPath (a path with a folder part, never searched for; on Linux a bare
// system library name such as "libcurl.so.4" is found as the loader finds it). Returns the
// handle, or nullptr with the reason in aError. A load that succeeds yet leaves an error behind
// returns the handle with that error in aError.
void* Load(const std::string& aPath, std::string& aError);
// The address of the exported symbol aName, or nullptr when the library has none.
void* Symbol(void* aHandle, const char* aName);
void Free(void* aHandle);
}  // namespace RVLibrary
