# The Windows build, cross-built with MinGW-w64 (scripts/windows): every
# layer and relayhub.exe, or only the layers named in RELAY_WINDOWS_LAYERS
# (bottom first), and the unit tests of those that have Windows tests, run
# under Wine by scripts/ci/windows.
set(RELAY_WINDOWS_LAYERS "" CACHE STRING "layers built for Windows, bottom first (empty: all)")
set(RELAY_WINDOWS_TESTS "platform" CACHE STRING "test folders built for Windows")

# The C standard's printf formats (%zu, %llu) from MinGW's own printf;
# windows.h without its min/max macros; Windows 7 and later.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
# One .exe that needs no MinGW runtime DLL beside it.
add_link_options(-static)
find_package(Threads REQUIRED)
if(RELAY_TESTS)
  enable_testing() # here, in the top directory's scope: not from a function
endif()
if(NOT RELAY_WINDOWS_LAYERS OR "transport" IN_LIST RELAY_WINDOWS_LAYERS OR
   "websocket" IN_LIST RELAY_WINDOWS_LAYERS)
  # The cross-built OpenSSL lies outside the MinGW root that the toolchain
  # confines searches to.
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
  find_package(OpenSSL 3 REQUIRED)
endif()

# The tests of a folder that hold on both systems; tests/<folder>/windows/
# holds those of Windows alone.
set(RELAY_WINDOWS_TEST_SOURCES_platform console_test.cpp file_test.cpp net_test.cpp sync_test.cpp)

# Called once the layer libraries exist.
function(relay_windows_targets)
  target_link_libraries(relay_platform PUBLIC ws2_32 psapi)
  if(TARGET relay_transport)
    target_link_libraries(relay_transport PUBLIC OpenSSL::SSL OpenSSL::Crypto crypt32)
  endif()
  if(TARGET relay_websocket)
    target_link_libraries(relay_websocket PUBLIC OpenSSL::Crypto)
  endif()
  if(NOT RELAY_TESTS)
    return()
  endif()
  # GoogleTest from Debian's sources (libgtest-dev), built for the target.
  set(GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(module IN LISTS RELAY_WINDOWS_TESTS)
    file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${module}/windows/*.cpp)
    list(TRANSFORM RELAY_WINDOWS_TEST_SOURCES_${module} PREPEND ${PROJECT_SOURCE_DIR}/tests/${module}/
         OUTPUT_VARIABLE portable)
    add_executable(test_${module} ${sources} ${portable})
    target_link_libraries(test_${module} PRIVATE relay_${module} gtest gtest_main)
    target_include_directories(test_${module} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME test_${module} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:test_${module}>)
  endforeach()
endfunction()
