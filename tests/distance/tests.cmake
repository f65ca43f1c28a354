target_sources(vantrel_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/codes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/half_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prefetch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit_test.cpp
)
# The kernel references add in a stated order; no contraction into fused
# multiply-adds beyond the ones they write.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kernels_test.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
