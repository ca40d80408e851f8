# The gdi tests encode PNGs with libpng and load bitmap resources from a module of their own, as the tile
# library carries its built-in picture. gdi/*.bmp hold the pattern test_gdi.cpp describes (BmpPattern).
if(TARGET pal_gdi_test)
  tw_hidden_shared_library(pal_gdi_bitmaps)
  tw_add_resources(pal_gdi_bitmaps
    RT_BITMAP 101 gdi/rgb24.bmp
    RT_BITMAP 102 gdi/bgra32_topdown.bmp
    RT_BITMAP 103 gdi/pal4.bmp
    RT_BITMAP 104 gdi/truncated.dib)
  target_link_libraries(pal_gdi_test PRIVATE PNG::PNG)
  add_dependencies(pal_gdi_test pal_gdi_bitmaps)
endif()
