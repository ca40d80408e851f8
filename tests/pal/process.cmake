# The program the process tests install on their machines and start (tests/pal/modules/test_child.cpp).
add_executable(pal_testchild ${CMAKE_CURRENT_SOURCE_DIR}/modules/test_child.cpp)
target_link_libraries(pal_testchild PRIVATE pal nlohmann_json::nlohmann_json)
if(TARGET pal_process_test)
  target_link_libraries(pal_process_test PRIVATE nlohmann_json::nlohmann_json)
  add_dependencies(pal_process_test pal_testchild)
endif()
target_include_directories(pal_testchild PRIVATE ${CMAKE_SOURCE_DIR}/tests/fixtures)
