# tpmvscmgr runs as a program of the machine, installed by winmachine register.
if(TARGET standins_tpmvscmgr_test)
  add_dependencies(standins_tpmvscmgr_test tpmvscmgr winmachine)
endif()
