# Shared build helpers.

# tw_test(NAME LABEL src...) : one GoogleTest program registered with ctest under LABEL.
# Every test gets its own time-out; the fixtures make a fresh machine per test.
function(tw_test name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE pal pal_testing GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${label}" TIMEOUT 300
    ENVIRONMENT "TW_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TW_LIB_DIR=${CMAKE_BINARY_DIR}/lib")
endfunction()

# A shared library that keeps its symbols to itself and exports only what it marks.
function(tw_hidden_shared_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON PREFIX "")
endfunction()
