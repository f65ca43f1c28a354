target_sources(vantrel_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vector_index_test.cpp
)
