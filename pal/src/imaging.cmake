# The imaging component decodes JPEG and GIF with the packaged libraries (PNG comes with pal's own link).
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)
target_link_libraries(pal PRIVATE JPEG::JPEG GIF::GIF)
