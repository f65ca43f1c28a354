# Crash torture and the multi-process stress run, in the unit test program.
target_sources(vantrel_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crash_torture_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stress_test.cpp
)
