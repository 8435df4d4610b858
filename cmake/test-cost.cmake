# orvek_test_costs_from_timeouts(): CTest starts the tests it expects to take
# longest first, so that a long test does not start last and hold up the end
# of a parallel run. Until a run has measured them (CTest keeps the times of
# the last run in Testing/Temporary), a test's time limit is the best guess of
# its length: every test of the calling directory that has a time limit and
# no COST of its own costs its limit. Called at the end of a directory's
# CMakeLists.txt.
include_guard(GLOBAL)

function(orvek_test_costs_from_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} COST cost)
    get_test_property(${t} TIMEOUT timeout)
    if(NOT cost AND timeout)
      set_tests_properties(${t} PROPERTIES COST ${timeout})
    endif()
  endforeach()
endfunction()
