# Waits, events and mutexes are raced across threads (the wait engine's wake-ups): the test also runs under
# ThreadSanitizer.
if(TARGET pal_sync_test)
  set_tests_properties(pal_sync_test PROPERTIES LABELS "pal;tsan")
  add_dependencies(tsan_tests pal_sync_test)
endif()
