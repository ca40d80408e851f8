# The LogonUI host's tests drive a fake provider module (loaded through the registry, as LogonUI loads a
# tile) and run the logonui program.
tw_hidden_shared_library(logonui_fake_provider ${CMAKE_CURRENT_SOURCE_DIR}/modules/fake_provider.cpp)
target_link_libraries(logonui_fake_provider PRIVATE support)
if(TARGET standins_logonui_test)
  target_link_libraries(standins_logonui_test PRIVATE logonui_host support)
  add_dependencies(standins_logonui_test logonui_fake_provider logonui)
  set_tests_properties(standins_logonui_test PROPERTIES LABELS "standins;tsan")
  add_dependencies(tsan_tests standins_logonui_test)
endif()
