# The tile test needs the built-in bitmap in its own image (no DLL supplies it there), the renderer and the
# TARNWICKAP package stand-in.
if(TARGET qr_tile_test)
  tw_add_resources(qr_tile_test RT_BITMAP 101 ${CMAKE_BINARY_DIR}/src/Tarnwick.CP.QR/tile.bmp)
  target_link_libraries(qr_tile_test PRIVATE PNG::PNG)
  if(TARGET QrRenderer)
    add_dependencies(qr_tile_test QrRenderer)
  endif()
  # SetSerialization looks up the TARNWICKAP package, which pal's LSA loads from the machine.
  if(TARGET tarnwickap)
    add_dependencies(qr_tile_test tarnwickap)
  endif()
endif()
