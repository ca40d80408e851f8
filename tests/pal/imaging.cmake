# The imaging tests make their PNG, JPEG and GIF inputs with the libraries' own encoders.
if(TARGET pal_imaging_test)
  find_package(JPEG REQUIRED)
  find_package(GIF REQUIRED)
  target_link_libraries(pal_imaging_test PRIVATE PNG::PNG JPEG::JPEG GIF::GIF)
  # The inputs the fuzz target kept, which the tests read too.
  target_compile_definitions(pal_imaging_test PRIVATE TW_FUZZ_REGRESSIONS="${CMAKE_SOURCE_DIR}/fuzz/regressions")
endif()
