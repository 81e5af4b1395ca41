# The end-to-end test runs the real program on certificates this folder's functions make.
add_dependencies(certs_tests keldonws)
target_compile_definitions(certs_tests PRIVATE KELDON_TEST_KELDONWS="$<TARGET_FILE:keldonws>")
