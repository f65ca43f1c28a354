# Injected I/O faults over whole workloads and hostile arguments to the C functions.
target_sources(vantrel_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hostile_arguments_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/io_fault_test.cpp
)
