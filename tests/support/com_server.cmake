# The COM server tests load a small server built on the module, as LogonUI loads a tile.
tw_hidden_shared_library(com_test_module ${CMAKE_CURRENT_SOURCE_DIR}/modules/com_test_module.cpp)
target_link_libraries(com_test_module PRIVATE support)
add_dependencies(support_com_server_test com_test_module)
