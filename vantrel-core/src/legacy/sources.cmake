target_sources(vantrel_core_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/legacy_index.cpp
)
