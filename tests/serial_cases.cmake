# Read by ctest once the cases are discovered. Cases that time a run against another or count the
# calls a server has in flight run alone: cases running beside them would skew both.
foreach(test IN LISTS oldsweep_unit_TESTS oldsweep_e2e_TESTS)
  if(test MATCHES "^(InFlight\\.|Overlapped\\.WithoutThreads|e2e\\.LinuxHostThreadsRefused\\.)")
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
