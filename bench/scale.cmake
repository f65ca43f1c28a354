# Scale on one machine (bench/scale): a million generated vectors built by
# Vantrel and hnswlib on 2 threads, open to first answer, the resident set,
# search side by side, and an index larger than a memory cgroup's limit.
add_side_by_side_bench(vantrel_scale ${CMAKE_CURRENT_LIST_DIR}/scale/scale_bench.cpp)
