# The journey of the Windows program under Wine and Xvfb: the real Launcher.exe of this build, with
# the Win32 window and WinHTTP, built for an update server on "localhost" (Wine's certificate name
# check knows no IP addresses) that signs its file list, updates a game folder inside its Wine
# prefix from r100 to r300 through nginx. The builds and the patches are made, and the list is
# signed, with the tools of a Linux build of the same sources (RV_LINUX_BIN).
if(NOT CMAKE_CROSSCOMPILING OR NOT RV_WINE_ROOT OR NOT TARGET rvwin32window)
  return()
endif()

# The tool modes of the shipped Launcher.exe as a build agent runs them: lines to its output, exit
# code 0 or 1, no window.
add_test(NAME windows_tool_modes_report_their_outcome
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_tools_test.sh ${CMAKE_BINARY_DIR}/bin
                 ${CMAKE_BINARY_DIR}/wine-run ${CMAKE_CURRENT_BINARY_DIR}/tools-work)
set_tests_properties(windows_tool_modes_report_their_outcome PROPERTIES TIMEOUT 900)
set(rv_linux_bin_default "")
if(RV_TEST_HTTPS_SERVER)
  get_filename_component(rv_linux_bin_default "${RV_TEST_HTTPS_SERVER}" DIRECTORY)
endif()
set(RV_LINUX_BIN "${rv_linux_bin_default}" CACHE PATH
    "bin folder of a Linux build (patchmaker, diff library, stonemoor-publish) for the Windows journey")
if(NOT RV_LINUX_BIN)
  message(STATUS "RV_LINUX_BIN is not set: the Windows journey is not built")
  return()
endif()

set(RV_E2E_PORT 18443 CACHE STRING "Port of the end-to-end test's update server")
set(RV_E2E_DIR ${CMAKE_CURRENT_BINARY_DIR})
set(RV_SETTINGS_URL "https://localhost:${RV_E2E_PORT}/index.php/apps/rodizizedaru/api/1.0/")
set(RV_SETTINGS_CA "Z:${RV_E2E_DIR}/tls/ca.pem")  # the build machine's root is Wine's drive Z:
include(${CMAKE_CURRENT_SOURCE_DIR}/signing.cmake)
configure_file(${CMAKE_SOURCE_DIR}/GameLauncher/src/RV_Settings.cpp.in ${RV_E2E_DIR}/RV_Settings_e2e.cpp @ONLY)

# The shipped program's window, entry and resources with the journey's settings.
set(rv_res ${CMAKE_SOURCE_DIR}/GameLauncher/res)
add_executable(Launcher_e2e WIN32 $<TARGET_OBJECTS:rvwin32window> ${rv_res}/Launcher.rc ${RV_E2E_DIR}/RV_Settings_e2e.cpp)
set_source_files_properties(${rv_res}/Launcher.rc PROPERTIES
  OBJECT_DEPENDS "${rv_res}/icon.ico;${rv_res}/logo.png;${rv_res}/Launcher.exe.manifest"
  COMPILE_DEFINITIONS "RV_VERSION_MAJOR=${PROJECT_VERSION_MAJOR};RV_VERSION_MINOR=${PROJECT_VERSION_MINOR}")
set_target_properties(Launcher_e2e PROPERTIES OUTPUT_NAME "Launcher" RUNTIME_OUTPUT_DIRECTORY ${RV_E2E_DIR}/bin)
target_link_options(Launcher_e2e PRIVATE -municode)
target_link_libraries(Launcher_e2e PRIVATE rvcore comctl32 uxtheme windowscodecs ole32 msimg32 shell32)
add_dependencies(Launcher_e2e hdiffz)

add_test(NAME windows_journey_r100_to_r300
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_journey_test.sh
                 ${RV_E2E_DIR} ${RV_E2E_PORT} ${CMAKE_BINARY_DIR}/bin ${RV_LINUX_BIN} ${CMAKE_SOURCE_DIR} ${RV_E2E_KEY}
                 ${CMAKE_BINARY_DIR}/wine-run ${RV_WINE_ROOT}/journey)
set_tests_properties(windows_journey_r100_to_r300 PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)

# The player's Windows faults under Wine and Xvfb: a data file held by the running game, and a
# game folder that the player cannot write (the update runs with administrator rights). The game
# is stood for by a program named Stonemoor.exe that holds one file (hold_file.cpp).
add_executable(rv_hold_file hold_file.cpp)
set_target_properties(rv_hold_file PROPERTIES OUTPUT_NAME "Stonemoor" RUNTIME_OUTPUT_DIRECTORY ${RV_E2E_DIR}/holder)
target_link_options(rv_hold_file PRIVATE -municode)
add_test(NAME windows_player_in_use_and_rights
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_player_test.sh
                 ${RV_E2E_DIR} ${RV_E2E_PORT} ${CMAKE_BINARY_DIR}/bin ${RV_LINUX_BIN} ${CMAKE_SOURCE_DIR} ${RV_E2E_KEY}
                 ${CMAKE_BINARY_DIR}/wine-run ${RV_WINE_ROOT}/player ${RV_E2E_DIR}/holder/Stonemoor.exe)
set_tests_properties(windows_player_in_use_and_rights PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)

# The crash test (crash_test.sh, shared with Linux) with the same program and the test-only hook on
# the update's steps (crash_hook.cpp), killed under Wine at moments spread over download,
# verification, staging and commit.
add_executable(Launcher_crash WIN32 $<TARGET_OBJECTS:rvwin32window> ${rv_res}/Launcher.rc ${RV_E2E_DIR}/RV_Settings_e2e.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/crash_hook.cpp)
set_target_properties(Launcher_crash PROPERTIES OUTPUT_NAME "Launcher" RUNTIME_OUTPUT_DIRECTORY ${RV_E2E_DIR}/crash-bin)
target_link_options(Launcher_crash PRIVATE -municode)
target_link_libraries(Launcher_crash PRIVATE rvcore comctl32 uxtheme windowscodecs ole32 msimg32 shell32)
add_dependencies(Launcher_crash hdiffz)

add_test(NAME windows_crash_kills_r100_to_r300
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/crash_test.sh
                 ${RV_E2E_DIR} ${RV_E2E_PORT} ${RV_LINUX_BIN} ${CMAKE_SOURCE_DIR} ${RV_E2E_KEY}
                 ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/wine-run ${RV_WINE_ROOT}/crash)
set_tests_properties(windows_crash_kills_r100_to_r300 PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)

# The player's start from the Setup, under Wine and Xvfb: the shipped programs signed with a
# certificate that the test makes (scripts/lib/windows-setup.sh, as scripts/build-windows runs it),
# "Stonemoor Setup.exe /S" with this journey's launcher, the installation and the update that the
# launcher makes, a second and a third Setup run, and the silent uninstaller.
add_test(NAME windows_setup_install_update_uninstall
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_setup_test.sh
                 ${RV_E2E_DIR} ${RV_E2E_PORT} ${CMAKE_BINARY_DIR}/bin ${RV_LINUX_BIN} ${CMAKE_SOURCE_DIR} ${RV_E2E_KEY}
                 ${CMAKE_BINARY_DIR}/wine-run ${RV_WINE_ROOT}/setup)
set_tests_properties(windows_setup_install_update_uninstall PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
