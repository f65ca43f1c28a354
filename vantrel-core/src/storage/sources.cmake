target_sources(vantrel_core_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/neighbor_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pending_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/region.cpp
  ${CMAKE_CURRENT_LIST_DIR}/saved_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_ahead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_advice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_commit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_migrate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/undo_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warming.cpp
)
