#pragma once
// Shared libraries loaded at run time (the diff library hdiffz.dll; on Linux also libcurl and the
// system libraries below).
#include <string>

#include "RV_Assert.h"

namespace RVLibrary {
// Loads the library file aPath (a path with a folder part, never searched for; on Linux a bare
// system library name such as "libcurl.so.4" is found as the loader finds it). Returns the
// handle, or nullptr with the reason in aError. A load that succeeds yet leaves an error behind
// returns the handle with that error in aError.
void* Load(const std::string& aPath, std::string& aError);
// The address of the exported symbol aName, or nullptr when the library has none.
void* Symbol(void* aHandle, const char* aName);
void Free(void* aHandle);

// A system library loaded for the rest of the process, with the file name it was loaded by.
struct TSystemLibrary {
  void* Handle = nullptr;
  const char* File = "";
};
// Loads the system library aFile (e.g. "libzip.so.4"); raises ERVError "Cannot load <file>
// (<purpose>): <reason>".
TSystemLibrary LoadSystemLibrary(const char* aFile, const char* aPurpose);
// aFunction := the function aName of aLibrary; raises ERVError "<file> has no <name>".
template <class TFunction>
void Link(const TSystemLibrary& aLibrary, TFunction& aFunction, const char* aName) {
  aFunction = reinterpret_cast<TFunction>(Symbol(aLibrary.Handle, aName));
  if (!aFunction) throw ERVError(std::string(aLibrary.File) + " has no " + aName);
}
}  // namespace RVLibrary

// Tables of a system library's functions. On Linux the library is loaded when a table is first
// filled, so that a run that never needs it (a tool run) does not pay for loading it and what it
// needs in turn at its start; the Windows build links those libraries in, and a table takes the
// linked functions. A module lists the functions it calls, declares a table of members named and
// typed as the library's header declares each one, and fills it once:
//   #define RV_ZIP_FUNCTIONS(F) F(zip_fread) F(zip_fclose)
//   struct TZipApi { RV_ZIP_FUNCTIONS(RV_LIBRARY_FUNCTION) };
//   const TZipApi& Zip() {
//     static const TZipApi table = RV_LIBRARY_TABLE(TZipApi, RV_ZIP_FUNCTIONS, "libzip.so.4", "the ZIP library");
//     return table;
//   }
// and calls Zip().zip_fread(...). A failed load raises ERVError, and the next call tries again.
#define RV_LIBRARY_FUNCTION(aName) decltype(&::aName) aName = nullptr;
// The exported name, after the header's own macros (PCRE2's pcre2_compile is pcre2_compile_8).
#define RV_LIBRARY_NAME(aName) RV_LIBRARY_NAME_TEXT(aName)
#define RV_LIBRARY_NAME_TEXT(aName) #aName
#if defined(_WIN32)
#define RV_LIBRARY_TAKE(aName) aTable.aName = &::aName;
#define RV_LIBRARY_TABLE(aApi, aList, aFile, aPurpose) \
  [] {                                                 \
    aApi aTable;                                       \
    aList(RV_LIBRARY_TAKE) return aTable;              \
  }()
#else
#define RV_LIBRARY_TAKE(aName) RVLibrary::Link(aLibrary, aTable.aName, RV_LIBRARY_NAME(aName));
#define RV_LIBRARY_TABLE(aApi, aList, aFile, aPurpose)                                  \
  [] {                                                                                  \
    const RVLibrary::TSystemLibrary aLibrary = RVLibrary::LoadSystemLibrary(aFile, aPurpose); \
    aApi aTable;                                                                        \
    aList(RV_LIBRARY_TAKE) return aTable;                                               \
  }()
#endif
