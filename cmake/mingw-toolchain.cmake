# Cross-compiles for 64-bit Windows with MinGW-w64 (the POSIX thread model,
# which std::thread needs), with a static runtime so the programs need no
# MinGW DLLs. Test programs run under wine (scripts/wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORVO_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVO_MINGW_HOST}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KORVO_MINGW_HOST})
if(KORVO_MINGW_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KORVO_MINGW_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${KORVO_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 APIs.
# gmtime_r and localtime_r as POSIX has them.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE _POSIX_THREAD_SAFE_FUNCTIONS)
get_filename_component(_korvo_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_korvo_root}/scripts/wine-run.sh" CACHE FILEPATH "Runs Windows programs")
