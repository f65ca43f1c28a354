# Power cuts under whole workloads of the C functions.
target_sources(vantrel_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/index_power_loss_test.cpp
)
