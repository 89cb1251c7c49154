# Libraries of the Windows build, all linked statically:
# - libzip and PCRE2, built from Debian's source packages by scripts/build-windows (RV_WINDOWS_DEPS);
# - zlib, libgcrypt and libgpg-error from Debian's MinGW-w64 packages;
# - nlohmann-json and CLI11, header-only: the build machine's copies, seen through a folder of
#   their own (the build machine's include folder as a whole would hide the Windows headers);
# - GoogleTest, built from /usr/src/googletest with the cross compiler (tests only);
# - cpp-httplib (header-only) and OpenSSL from RV_WINDOWS_DEPS, for the tests' HTTPS server only.
# HTTPS on Windows is WinHTTP, a system library (RV_Http_Win32).

# Static archives only (the platform's defaults prefer import libraries of DLLs).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# A new dependency folder (a new cache entry of scripts/build-windows) is searched anew.
if(NOT "${RV_WINDOWS_DEPS}" STREQUAL "${RV_WINDOWS_DEPS_SEARCHED}")
  foreach(rv_found RV_PCRE2_INCLUDE RV_PCRE2_LIB RV_LIBZIP_INCLUDE RV_LIBZIP_LIB RV_HTTPLIB_INCLUDE
                   RV_OPENSSL_SSL_LIB RV_OPENSSL_CRYPTO_LIB)
    unset(${rv_found} CACHE)
  endforeach()
  set(RV_WINDOWS_DEPS_SEARCHED "${RV_WINDOWS_DEPS}" CACHE INTERNAL "")
endif()

function(rv_find_static_library out_var name)
  find_library(${out_var} NAMES ${name} REQUIRED)
endfunction()

find_path(RV_PCRE2_INCLUDE pcre2.h REQUIRED)
rv_find_static_library(RV_PCRE2_LIB pcre2-8)
add_library(rv_pcre2 INTERFACE)
target_include_directories(rv_pcre2 INTERFACE ${RV_PCRE2_INCLUDE})
target_compile_definitions(rv_pcre2 INTERFACE PCRE2_STATIC)
target_link_libraries(rv_pcre2 INTERFACE ${RV_PCRE2_LIB})
add_library(PkgConfig::PCRE2 ALIAS rv_pcre2)

find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)
find_path(RV_LIBZIP_INCLUDE zip.h REQUIRED)
rv_find_static_library(RV_LIBZIP_LIB zip)
add_library(rv_libzip INTERFACE)
target_include_directories(rv_libzip INTERFACE ${RV_LIBZIP_INCLUDE})
target_link_libraries(rv_libzip INTERFACE ${RV_LIBZIP_LIB} ZLIB::ZLIB)
add_library(PkgConfig::LIBZIP ALIAS rv_libzip)

find_path(RV_GCRYPT_INCLUDE gcrypt.h REQUIRED)
rv_find_static_library(RV_GCRYPT_LIB gcrypt)
rv_find_static_library(RV_GPG_ERROR_LIB gpg-error)
add_library(rv_gcrypt INTERFACE)
target_include_directories(rv_gcrypt INTERFACE ${RV_GCRYPT_INCLUDE})
target_link_libraries(rv_gcrypt INTERFACE ${RV_GCRYPT_LIB} ${RV_GPG_ERROR_LIB} ws2_32 crypt32)
add_library(RV::Crypto ALIAS rv_gcrypt)

# Header-only libraries of the build machine, copied once into the build folder.
set(rv_host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(rv_header_folder nlohmann CLI)
  if(NOT EXISTS ${rv_host_headers}/${rv_header_folder})
    if(NOT EXISTS /usr/include/${rv_header_folder})
      message(FATAL_ERROR "/usr/include/${rv_header_folder} is missing (scripts/bootstrap installs it)")
    endif()
    file(COPY /usr/include/${rv_header_folder} DESTINATION ${rv_host_headers})
  endif()
endforeach()
add_library(rv_nlohmann_json INTERFACE)
target_include_directories(rv_nlohmann_json SYSTEM INTERFACE ${rv_host_headers})
add_library(nlohmann_json::nlohmann_json ALIAS rv_nlohmann_json)
add_library(rv_cli11 INTERFACE)
target_include_directories(rv_cli11 SYSTEM INTERFACE ${rv_host_headers})
add_library(CLI11::CLI11 ALIAS rv_cli11)

if(RV_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gmock PRIVATE -w)

  # The tests' HTTPS server: cpp-httplib over OpenSSL, as on Linux (there Debian's compiled
  # cpp-httplib; here the same version's single header).
  find_path(RV_HTTPLIB_INCLUDE httplib.h REQUIRED)
  rv_find_static_library(RV_OPENSSL_SSL_LIB ssl)
  rv_find_static_library(RV_OPENSSL_CRYPTO_LIB crypto)
  add_library(rv_httplib INTERFACE)
  target_include_directories(rv_httplib INTERFACE ${RV_HTTPLIB_INCLUDE})
  target_compile_definitions(rv_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
  target_link_libraries(rv_httplib INTERFACE ${RV_OPENSSL_SSL_LIB} ${RV_OPENSSL_CRYPTO_LIB} ZLIB::ZLIB ws2_32 crypt32 gdi32)
  add_library(PkgConfig::HTTPLIB ALIAS rv_httplib)
endif()

# Tests of a cross-build run under Wine, through a wrapper that keeps one Wine prefix per test
# program (cmake/wine-run.sh.in). The patchmaker's tests find 7-Zip for Windows at its standard
# place in the prefix: 7za.exe of an npm package, fetched once and checked against its digest.
if(CMAKE_CROSSCOMPILING AND RV_BUILD_TESTS)
  find_program(RV_WINE wine REQUIRED)  # Debian 12: runs wine64 for a 64-bit program
  set(RV_SEVEN_ZIP_NPM_PACKAGE "7zip-bin@5.2.0")
  set(RV_SEVEN_ZIP_NPM_TARBALL "7zip-bin-5.2.0.tgz")
  set(RV_SEVEN_ZIP_NPM_SHA512
      "ba44cf561a86e2337332ba36a80f4748249254937768deed95bfa17ea602b77111d325aba1e036551dfc30dace1cb43f7158fe0da20c69dd24142b565a8c21fc")
  set(rv_7z_dir ${CMAKE_BINARY_DIR}/7zip)
  set(RV_SEVEN_ZIP_EXE ${rv_7z_dir}/package/win/x64/7za.exe)
  if(NOT EXISTS ${RV_SEVEN_ZIP_EXE})
    file(MAKE_DIRECTORY ${rv_7z_dir})
    find_program(NPM_EXECUTABLE npm REQUIRED)
    execute_process(COMMAND ${NPM_EXECUTABLE} pack ${RV_SEVEN_ZIP_NPM_PACKAGE} --ignore-scripts --silent
                    WORKING_DIRECTORY ${rv_7z_dir} RESULT_VARIABLE rv_npm_result OUTPUT_QUIET ERROR_VARIABLE rv_npm_error)
    if(NOT rv_npm_result EQUAL 0)
      message(FATAL_ERROR "npm pack ${RV_SEVEN_ZIP_NPM_PACKAGE} failed:\n${rv_npm_error}")
    endif()
    file(SHA512 ${rv_7z_dir}/${RV_SEVEN_ZIP_NPM_TARBALL} rv_7z_digest)
    if(NOT rv_7z_digest STREQUAL RV_SEVEN_ZIP_NPM_SHA512)
      file(REMOVE ${rv_7z_dir}/${RV_SEVEN_ZIP_NPM_TARBALL})
      message(FATAL_ERROR "${RV_SEVEN_ZIP_NPM_TARBALL} does not match the pinned sha512")
    endif()
    file(ARCHIVE_EXTRACT INPUT ${rv_7z_dir}/${RV_SEVEN_ZIP_NPM_TARBALL} DESTINATION ${rv_7z_dir}
         PATTERNS "package/win/x64/7za.exe")
  endif()
  set(RV_WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()
