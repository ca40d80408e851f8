# The offline-code client test runs a scripted broker peer in-process and as the program offline-pipe-peer.
add_library(offline_pipe_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/pipe_peer/pipe_peer.cpp)
target_include_directories(offline_pipe_peer PUBLIC ${CMAKE_CURRENT_LIST_DIR}/pipe_peer)
target_link_libraries(offline_pipe_peer PUBLIC pal Threads::Threads)
add_executable(offline-pipe-peer ${CMAKE_CURRENT_LIST_DIR}/pipe_peer/main.cpp)
target_link_libraries(offline-pipe-peer PRIVATE offline_pipe_peer)

target_link_libraries(support_offline_client_test PRIVATE offline_pipe_peer)
add_dependencies(support_offline_client_test offline-pipe-peer)
# The client's bounded pipe operations run on pal's background threads: it also runs under ThreadSanitizer.
set_tests_properties(support_offline_client_test PROPERTIES LABELS "support;tsan")
add_dependencies(tsan_tests support_offline_client_test)
