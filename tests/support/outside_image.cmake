# The layout check reads a real picture of the fuzz target's seeds and the inputs it keeps.
target_compile_definitions(support_outside_image_test PRIVATE TW_FUZZ_DIR="${CMAKE_SOURCE_DIR}/fuzz")
# It holds the check against libjpeg itself, which pal's imaging decodes with.
find_package(JPEG REQUIRED)
target_link_libraries(support_outside_image_test PRIVATE JPEG::JPEG)
