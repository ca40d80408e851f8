# The layout check reads a real picture of the fuzz target's seeds and the inputs it keeps.
target_compile_definitions(support_outside_image_test PRIVATE TW_FUZZ_DIR="${CMAKE_SOURCE_DIR}/fuzz")
