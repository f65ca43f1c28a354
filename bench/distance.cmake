# Distance kernels against a plain loop and hnswlib's L2 kernel (Debian's
# header-only libhnswlib-dev). The baselines are built with -O3 -march=native,
# set on their own files only; the library itself never is.
add_executable(vantrel_distance_bench
  ${CMAKE_CURRENT_LIST_DIR}/distance_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels_plain_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels_hnswlib.cpp
)
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/kernels_plain_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels_hnswlib.cpp
  PROPERTIES COMPILE_OPTIONS "-O3;-march=native")
target_link_libraries(vantrel_distance_bench PRIVATE vantrel_core benchmark::benchmark)
