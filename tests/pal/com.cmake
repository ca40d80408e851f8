# The modules that the com and module tests load: a DllMain/resource module built three times, a small
# COM server, and the sink that records their DllMain calls for the tests.
set(_mods ${CMAKE_CURRENT_SOURCE_DIR}/modules)

add_library(pal_testsink SHARED ${_mods}/test_sink.cpp)
target_link_libraries(pal_testsink PRIVATE pal)

function(_pal_test_module name module_name attach_result)
  tw_hidden_shared_library(${name} ${_mods}/test_module.cpp)
  target_compile_definitions(${name} PRIVATE TEST_MODULE_NAME="${module_name}"
                             TEST_MODULE_ATTACH_RESULT=${attach_result})
  target_include_directories(${name} PRIVATE ${_mods})
  target_link_libraries(${name} PRIVATE pal pal_testsink)
endfunction()

# Same resource ids, different content: each module must find its own.
_pal_test_module(pal_testmod_a a TRUE)
tw_add_resources(pal_testmod_a
  RT_RCDATA 5 modules/res/a.bin
  RT_BITMAP 101 modules/res/dot.bmp
  PNG LOGO modules/res/a.bin
  STRING 100 "Module A"
  STRING 101 "Second string of A"
  STRING 131 "Another block")
_pal_test_module(pal_testmod_b b TRUE)
tw_add_resources(pal_testmod_b
  RT_RCDATA 5 modules/res/b.bin
  STRING 100 "Module B")
_pal_test_module(pal_testmod_fail fail FALSE)

tw_hidden_shared_library(pal_testserver ${_mods}/test_server.cpp)
target_include_directories(pal_testserver PRIVATE ${_mods})
target_link_libraries(pal_testserver PRIVATE pal pal_testsink)

foreach(t pal_module_test pal_com_test)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${_mods})
    target_link_libraries(${t} PRIVATE pal_testsink)
    add_dependencies(${t} pal_testmod_a pal_testmod_b pal_testmod_fail pal_testserver)
  endif()
endforeach()
if(TARGET pal_module_test)
  tw_add_resources(pal_module_test RT_RCDATA 7 modules/res/exe.bin STRING 7 "from the image")
endif()
