# Cross-builds for i686 Windows with Debian's MinGW-w64 (POSIX threads, which
# give std::thread and std::mutex). scripts/windows passes it to CMake.
set(RELAY_WINDOWS_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/windows-toolchain.cmake)
