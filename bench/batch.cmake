# Batch search through the C interface, one after another and on threads,
# beside hnswlib's knn_query (bench/batch).
add_side_by_side_bench(vantrel_batch_search ${CMAKE_CURRENT_LIST_DIR}/batch/batch_search_bench.cpp)
target_link_libraries(vantrel_batch_search PRIVATE vantrel)
