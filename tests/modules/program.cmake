# The end-to-end tests run the real program. This file is read before the test binary is
# made, so the settings wait for the end of the folder.
function(keldon_modules_program_tests)
    if(TARGET modules_tests AND TARGET keldonws)
        add_dependencies(modules_tests keldonws)
        target_compile_definitions(modules_tests PRIVATE KELDON_TEST_KELDONWS="$<TARGET_FILE:keldonws>")
    endif()
endfunction()
cmake_language(DEFER CALL keldon_modules_program_tests)
