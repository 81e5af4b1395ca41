# The program that the crash report tests run: it installs the fault handler and then
# raises one fatal signal on purpose. Exported symbols let the report name its frames.
add_executable(keldon_crash_faults ${CMAKE_CURRENT_SOURCE_DIR}/crash_fixtures/faults.cpp)
target_link_libraries(keldon_crash_faults PRIVATE keldon_runtime)
set_target_properties(keldon_crash_faults PROPERTIES ENABLE_EXPORTS ON)

add_dependencies(runtime_tests keldon_crash_faults)
target_compile_definitions(runtime_tests PRIVATE KELDON_TEST_CRASH_FAULTS="$<TARGET_FILE:keldon_crash_faults>")
