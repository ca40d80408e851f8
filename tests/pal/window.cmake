# The window test program carries an icon group 32512 of its own, as an application's icon would be.
if(TARGET pal_window_test)
  tw_add_resources(pal_window_test RT_GROUP_ICON 32512 modules/res/a.bin)
endif()
# Windows are served across threads (sent messages, the test view): the test also runs under ThreadSanitizer.
if(TARGET pal_window_test)
  set_tests_properties(pal_window_test PROPERTIES LABELS "pal;tsan")
  add_dependencies(tsan_tests pal_window_test)
endif()
