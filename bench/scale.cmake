# Scale on one machine (bench/scale): a million generated vectors built by
# Vantrel and hnswlib on 2 threads, open to first answer, the resident set,
# search side by side, and an index larger than a memory cgroup's limit.
add_side_by_side_bench(vantrel_scale ${CMAKE_CURRENT_LIST_DIR}/scale/scale_bench.cpp)

# Cold files (bench/cold): two files searched in turn after a cold start, and
# a one-id filtered search of a cold file.
add_executable(vantrel_cold ${CMAKE_CURRENT_LIST_DIR}/cold/cold_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/side_by_side.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/synthetic.cpp ${CMAKE_CURRENT_LIST_DIR}/fashion_mnist.cpp)
target_link_libraries(vantrel_cold PRIVATE vantrel_core Threads::Threads)
# The kernel's read-around and reclaim under each kind of advice (bench/cold).
add_executable(vantrel_advice_probe ${CMAKE_CURRENT_LIST_DIR}/cold/advice_probe.c)

# The inner-product metric beside hnswlib's "ip" space (bench/inner).
add_side_by_side_bench(vantrel_inner ${CMAKE_CURRENT_LIST_DIR}/inner/inner_bench.cpp)

# Upserts (bench/upsert): half of a 100,000-vector index replaced in batches,
# recall and rate against a fresh build and hnswlib's in-place replacement.
add_side_by_side_bench(vantrel_upsert ${CMAKE_CURRENT_LIST_DIR}/upsert/upsert_bench.cpp)

# Search latency on a writer while the same handle adds a batch, against the
# quiet handle (through the C interface).
add_executable(vantrel_live_search ${CMAKE_CURRENT_LIST_DIR}/live/live_search_bench.cpp)
target_link_libraries(vantrel_live_search PRIVATE vantrel Threads::Threads)

# Adds and flushes onto a committed index beside hnswlib's adds and saves
# (bench/ingest), through the C interface: LD_LIBRARY_PATH pointed at another
# libvantrel.so measures that build with the same binary. The generated and
# Fashion-MNIST data and their exact neighbours come from the shared sources
# (their distance kernels from vantrel_core; the index only from libvantrel.so).
add_executable(vantrel_ingest ${CMAKE_CURRENT_LIST_DIR}/ingest/ingest_bench.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/synthetic.cpp ${CMAKE_CURRENT_LIST_DIR}/fashion_mnist.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ingest/ingest_bench.cpp
  PROPERTIES COMPILE_OPTIONS "-O3;-march=native")
target_link_libraries(vantrel_ingest PRIVATE vantrel vantrel_core Threads::Threads ${CMAKE_DL_LIBS})
