# Two shared libraries, each linking its own copy of the support library, for the module-global test.
foreach(m a b)
  tw_hidden_shared_library(tracelog_module_${m} ${CMAKE_CURRENT_LIST_DIR}/modules/log_module.cpp)
  target_link_libraries(tracelog_module_${m} PRIVATE support)
  add_dependencies(support_trace_log_test tracelog_module_${m})
endforeach()
