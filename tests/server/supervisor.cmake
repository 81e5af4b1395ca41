# The supervisor tests drive a small stand-in for the server.
add_executable(keldon_fake_child ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/fake_child.cpp)
add_dependencies(server_tests keldon_fake_child)
target_compile_definitions(server_tests PRIVATE KELDON_TEST_FAKE_CHILD="$<TARGET_FILE:keldon_fake_child>")
