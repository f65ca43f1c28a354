# Storage: appends per second and the cost of a commit. Files are made in the
# working directory (run it from a directory on the disk you care about; a
# tmpfs makes syncs free).
add_executable(vantrel_storage_bench ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp)
target_link_libraries(vantrel_storage_bench PRIVATE vantrel_core benchmark::benchmark)

# A reader beside a working writer in another process (a plain program: its
# figures are a table, not a timing loop).
add_executable(vantrel_reader_bench ${CMAKE_CURRENT_LIST_DIR}/reader_beside_writer_bench.cpp)
target_link_libraries(vantrel_reader_bench PRIVATE vantrel_core)
