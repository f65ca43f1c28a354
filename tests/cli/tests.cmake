# The `vantrel` command end to end: a test program that writes small input
# files, runs the built command on them and reads what it prints.
find_package(ZLIB REQUIRED)
find_package(nlohmann_json REQUIRED)
add_executable(vantrel_cli_test ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp)
target_compile_definitions(vantrel_cli_test PRIVATE VANTREL_COMMAND="$<TARGET_FILE:vantrel_cli>")
target_link_libraries(vantrel_cli_test PRIVATE vantrel_core_faulty nlohmann_json::nlohmann_json ZLIB::ZLIB GTest::gtest
                      GTest::gtest_main)
add_dependencies(vantrel_cli_test vantrel_cli)
gtest_discover_tests(vantrel_cli_test DISCOVERY_TIMEOUT 60)
