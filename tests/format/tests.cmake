target_sources(vantrel_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file_header_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node_record_test.cpp
)
