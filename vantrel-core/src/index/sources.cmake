find_package(absl REQUIRED)
target_sources(vantrel_core_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/id_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/index_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/index_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/integrity_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/owning_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/search_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_random.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_index_compact.cpp
)
target_link_libraries(vantrel_core_objects PUBLIC absl::flat_hash_map absl::flat_hash_set)
