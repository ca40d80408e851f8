# Overlapped pipe operations complete on background threads shared by all pipes: the test also runs under
# ThreadSanitizer.
if(TARGET pal_pipes_test)
  set_tests_properties(pal_pipes_test PROPERTIES LABELS "pal;tsan")
  add_dependencies(tsan_tests pal_pipes_test)
endif()
