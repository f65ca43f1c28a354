# Quantized layouts, a prototype (bench/qlayout): the library's graph laid out
# in memory in several ways and searched side by side with hnswlib.
add_side_by_side_bench(vantrel_qlayout ${CMAKE_CURRENT_LIST_DIR}/qlayout/qlayout_bench.cpp)
