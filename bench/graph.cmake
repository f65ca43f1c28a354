# Graph search against hnswlib on the same graph (Fashion-MNIST, Debian's
# dataset-fashion-mnist, read through gzip). hnswlib's side is built with -O3
# -march=native on its own file; the library itself never is.
add_executable(vantrel_graph_bench
  ${CMAKE_CURRENT_LIST_DIR}/graph_search_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fashion_mnist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph_hnswlib.cpp
)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/graph_hnswlib.cpp PROPERTIES COMPILE_OPTIONS "-O3;-march=native")
target_link_libraries(vantrel_graph_bench PRIVATE vantrel_core Threads::Threads)

# Graph construction against hnswlib: build times on 1 and 2 threads and the
# recall of the graphs built.
add_executable(vantrel_graph_build_bench
  ${CMAKE_CURRENT_LIST_DIR}/graph_build_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fashion_mnist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph_hnswlib.cpp
)
target_link_libraries(vantrel_graph_build_bench PRIVATE vantrel_core Threads::Threads)

# The writer index on Fashion-MNIST added in batches: recall@10 against brute
# force at several ef_search widths, beside hnswlib's build time and recall.
add_executable(vantrel_index_recall_bench
  ${CMAKE_CURRENT_LIST_DIR}/index_recall_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fashion_mnist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph_hnswlib.cpp
)
target_link_libraries(vantrel_index_recall_bench PRIVATE vantrel_core Threads::Threads)

# Compaction of the Fashion-MNIST index with a tenth deleted: its time beside
# the build's, and the compacting process's peak memory.
add_executable(vantrel_compaction_bench
  ${CMAKE_CURRENT_LIST_DIR}/compaction_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fashion_mnist.cpp
)
target_link_libraries(vantrel_compaction_bench PRIVATE vantrel_core Threads::Threads)

# How close graph search runs to the memory floor: time per distance of whole
# searches against the group kernel alone over random slots of the same file.
add_executable(vantrel_floor_bench
  ${CMAKE_CURRENT_LIST_DIR}/floor_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fashion_mnist.cpp
)
target_link_libraries(vantrel_floor_bench PRIVATE vantrel_core Threads::Threads)
