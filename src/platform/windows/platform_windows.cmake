# The Windows implementations of the platform interfaces: the libraries zelvo_platform_base
# (files and the user, as on Linux) and zelvo_platform. Included by the Windows build
# (windows/CMakeLists.txt for MinGW-w64, or the main build when WIN32).
set(zelvo_platform_win_dir ${CMAKE_CURRENT_LIST_DIR})
set(zelvo_platform_base_sources
    ${zelvo_platform_win_dir}/files_win.cpp ${zelvo_platform_win_dir}/user_win.cpp
    ${zelvo_platform_win_dir}/win_security.cpp ${zelvo_platform_win_dir}/win_text.cpp
    ${zelvo_platform_win_dir}/random_win.cpp ${zelvo_platform_win_dir}/shared_module_win.cpp
    ${zelvo_platform_win_dir}/../shared_module_common.cpp)
zelvo_library(zelvo_platform_base
  SOURCES ${zelvo_platform_base_sources}
  PUBLIC_LIBS zelvo_core
  PRIVATE_LIBS advapi32 shell32 ole32 bcrypt)

file(GLOB zelvo_platform_win_sources CONFIGURE_DEPENDS ${zelvo_platform_win_dir}/*.cpp)
list(REMOVE_ITEM zelvo_platform_win_sources ${zelvo_platform_base_sources})
# The parts every system shares (the Linux build takes them by its folder glob).
set(zelvo_platform_shared_sources)
foreach(name key_sequence process_common desktop_exec_args input_common desktop_windows_common
             screen_capture_common file_moves_common hotkey_book)
  list(APPEND zelvo_platform_shared_sources ${zelvo_platform_win_dir}/../${name}.cpp)
endforeach()
zelvo_library(zelvo_platform
  SOURCES ${zelvo_platform_shared_sources} ${zelvo_platform_win_sources}
  PUBLIC_LIBS zelvo_core zelvo_platform_base
  PRIVATE_LIBS user32 gdi32 advapi32 shell32 ole32 oleaut32 uuid windowscodecs crypt32 ntdll)
foreach(target zelvo_platform_base zelvo_platform)
  # UTF-16 Windows calls (the W functions), Windows 10 interfaces, no min/max macros.
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                             _WIN32_WINNT=0x0A00 WINVER=0x0A00)
endforeach()
