target_sources(vantrel_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cold_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compaction_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/full_disk_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/id_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/index_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inner_product_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/integrity_check_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_search_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quantized_index_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader_beside_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upsert_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_index_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_index_crash_test.cpp
)
