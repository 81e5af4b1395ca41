# The tests run the real program (on copies of the checkout's files too) and read the zlib data
# they make for the embedded-document loader.
find_package(ZLIB REQUIRED)
add_dependencies(server_tests keldonws)
target_link_libraries(server_tests PRIVATE ZLIB::ZLIB)
target_compile_definitions(server_tests PRIVATE
    KELDON_TEST_KELDONWS="$<TARGET_FILE:keldonws>"
    KELDON_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
    KELDON_TEST_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
