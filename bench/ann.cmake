# The ANN benchmark (bench/ann): Vantrel against hnswlib and FAISS's
# IndexHNSWFlat on Fashion-MNIST or generated 768-dimensional embeddings, with
# CSVs and a gnuplot PNG. FAISS is optional: without Debian's libfaiss-dev
# the benchmark leaves it out.
find_package(faiss CONFIG QUIET)
find_package(OpenMP QUIET COMPONENTS CXX)
add_side_by_side_bench(vantrel_ann ${CMAKE_CURRENT_LIST_DIR}/ann/ann_bench.cpp)
if(faiss_FOUND AND OpenMP_CXX_FOUND)
  target_sources(vantrel_ann PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ann/faiss_baseline.cpp)
  target_link_libraries(vantrel_ann PRIVATE faiss OpenMP::OpenMP_CXX)
else()
  message(STATUS "FAISS not found: bench/ann runs without it")
  target_sources(vantrel_ann PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ann/no_faiss.cpp)
endif()
