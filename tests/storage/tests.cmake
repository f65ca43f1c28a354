target_sources(vantrel_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/geometry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/neighbor_list_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_open_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_commit_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/power_loss_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/power_loss.cpp
  ${CMAKE_CURRENT_LIST_DIR}/damaged_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../multiprocess/reader_follows_writer_test.cpp
)
