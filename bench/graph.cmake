# Graph search against hnswlib on the same graph (Fashion-MNIST, Debian's
# dataset-fashion-mnist, read through gzip). hnswlib's side is built with -O3
# -march=native on its own file; the library itself never is.
add_executable(vantrel_graph_bench
  ${CMAKE_CURRENT_LIST_DIR}/graph_search_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph_hnswlib.cpp
)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/graph_hnswlib.cpp PROPERTIES COMPILE_OPTIONS "-O3;-march=native")
target_link_libraries(vantrel_graph_bench PRIVATE vantrel_core Threads::Threads)
