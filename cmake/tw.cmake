# Shared build helpers.

# tw_test(NAME LABEL src...) : one GoogleTest program registered with ctest under LABEL.
# Every test gets its own time-out, a bound on a hung program only: a whole program of scenarios takes minutes on
# a machine kept busy (CI machines are shared), which must never fail it. The fixtures make a fresh machine per test.
function(tw_test name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE pal pal_testing GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set(environment "TW_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TW_LIB_DIR=${CMAKE_BINARY_DIR}/lib")
  if(TW_SANITIZE STREQUAL "thread")
    # glibc keeps every finished thread's stack for the next thread instead of unmapping those past 40 MiB: a
    # library loaded later (a tile) could be mapped where such a stack was, and ThreadSanitizer, which sees neither
    # that unmap nor that map, then takes the finished thread's last writes there for a race with the library's
    # reads of its own data.
    list(APPEND environment
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp"
      "GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0x10000000000")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${label}" TIMEOUT 1200 ENVIRONMENT "${environment}")
  if(TW_SANITIZE STREQUAL "address")
    # A small quarantine of freed memory: the thread whose free() fills the quarantine recycles a tenth of it on
    # the spot, which at the default 256 MB is seconds of a busy machine's time in the middle of whatever that
    # thread was doing (a TLS handshake with a 6 s bound). Put first, so that ASAN_OPTIONS given to ctest win.
    set_property(TEST ${name} PROPERTY ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_prepend:quarantine_size_mb=16:")
  endif()
endfunction()

# A shared library that keeps its symbols to itself and exports only what it marks.
function(tw_hidden_shared_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON PREFIX "")
endfunction()

# Links a program against Tarnwick.CP.QR at load time, through the library's import library (cmake/imports), which
# lives apart from the real library and is kept off the program's run path: at run time the loader finds
# Tarnwick.CP.QR.so in the lib folder, or first in a folder of LD_LIBRARY_PATH (how tests put a stand-in library
# there).
function(tw_link_qr_imports program)
  set(import_dir ${CMAKE_BINARY_DIR}/imports)
  if(NOT TARGET tarnwick_qr_import)
    add_library(tarnwick_qr_import SHARED ${CMAKE_SOURCE_DIR}/cmake/imports/Tarnwick.CP.QR.cpp)
    target_link_libraries(tarnwick_qr_import PRIVATE pal)
    set_target_properties(tarnwick_qr_import PROPERTIES OUTPUT_NAME "Tarnwick.CP.QR" PREFIX ""
      LIBRARY_OUTPUT_DIRECTORY ${import_dir} CXX_VISIBILITY_PRESET hidden)
    add_library(tarnwick_qr_imports SHARED IMPORTED GLOBAL)
    set_target_properties(tarnwick_qr_imports PROPERTIES IMPORTED_LOCATION ${import_dir}/Tarnwick.CP.QR.so
      IMPORTED_SONAME Tarnwick.CP.QR.so)
  endif()
  target_link_libraries(${program} PRIVATE tarnwick_qr_imports)
  add_dependencies(${program} tarnwick_qr_import Tarnwick.CP.QR)
  set_target_properties(${program} PROPERTIES SKIP_BUILD_RPATH ON)
  target_link_options(${program} PRIVATE "LINKER:-rpath,${CMAKE_BINARY_DIR}/lib")
endfunction()
