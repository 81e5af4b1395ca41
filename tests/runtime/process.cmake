# Child programs and shared libraries that the process and dynamic-library tests use.
set(_fixtures ${CMAKE_CURRENT_SOURCE_DIR}/process_fixtures)

add_executable(keldon_process_probe ${_fixtures}/probe.cpp)

add_library(keldon_sample_library MODULE ${_fixtures}/sample_library.cpp)
add_library(keldon_unresolved_library MODULE ${_fixtures}/unresolved_library.cpp)

add_dependencies(runtime_tests keldon_process_probe keldon_sample_library keldon_unresolved_library)
target_compile_definitions(runtime_tests PRIVATE
    KELDON_TEST_PROBE="$<TARGET_FILE:keldon_process_probe>"
    KELDON_TEST_SAMPLE_LIBRARY="$<TARGET_FILE:keldon_sample_library>"
    KELDON_TEST_UNRESOLVED_LIBRARY="$<TARGET_FILE:keldon_unresolved_library>")
