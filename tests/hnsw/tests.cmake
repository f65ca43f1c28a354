target_sources(vantrel_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/visited_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/search_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_test.cpp
)
