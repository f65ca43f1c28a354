# Scale on one machine (bench/scale): a million generated vectors built by
# Vantrel and hnswlib on 2 threads, open to first answer, the resident set,
# search side by side, and an index larger than a memory cgroup's limit.
add_executable(vantrel_scale
  ${CMAKE_CURRENT_LIST_DIR}/scale/scale_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ann/hnswlib_baseline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fashion_mnist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/side_by_side.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synthetic.cpp
)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ann/hnswlib_baseline.cpp
  PROPERTIES COMPILE_OPTIONS "-O3;-march=native;-Wno-unused-parameter;-Wno-sign-compare")
target_link_libraries(vantrel_scale PRIVATE vantrel_core Threads::Threads)
