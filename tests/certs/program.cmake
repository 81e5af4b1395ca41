# The end-to-end tests run the real program on certificates this folder's functions make;
# the ACME tests start the peers of support/.
add_dependencies(certs_tests keldonws)
target_compile_definitions(certs_tests PRIVATE KELDON_TEST_KELDONWS="$<TARGET_FILE:keldonws>"
    KELDON_CERTS_SUPPORT="${CMAKE_CURRENT_SOURCE_DIR}/support")
