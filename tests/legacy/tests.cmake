target_sources(vantrel_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/legacy_test.cpp
)
