target_sources(vantrel_core_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/codes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codes_simd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu_features.cpp
  ${CMAKE_CURRENT_LIST_DIR}/half.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels_avx2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels_portable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prefetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit.cpp
)
# The kernels' order of additions is part of their contract: no contraction of
# a multiply and an add into a fused multiply-add unless the code asks for it.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/codes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels_avx2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels_portable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit.cpp
  PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
