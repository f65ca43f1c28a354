target_sources(vantrel_core_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xxh3.cpp
)
