# The upstream and proxy tests start real peers from support/ and the real program. This file
# is read before the test binary is made, so the settings wait for the end of the folder.
function(keldon_gateways_upstream_tests)
    if(TARGET gateways_tests AND TARGET keldonws)
        add_dependencies(gateways_tests keldonws)
        target_compile_definitions(gateways_tests PRIVATE
            KELDON_TEST_KELDONWS="$<TARGET_FILE:keldonws>"
            KELDON_GATEWAYS_SUPPORT="${CMAKE_CURRENT_SOURCE_DIR}/support")
    endif()
endfunction()
cmake_language(DEFER CALL keldon_gateways_upstream_tests)
