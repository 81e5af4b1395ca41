# The end-to-end tests run the real program; in-process tests find the repository's
# Resources/ folder as the program does, beside its build tree.
function(keldon_console_program_tests)
    if(TARGET console_tests AND TARGET keldonws)
        add_dependencies(console_tests keldonws)
        target_compile_definitions(console_tests PRIVATE
            KELDON_TEST_KELDONWS="$<TARGET_FILE:keldonws>"
            KELDON_TEST_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
    endif()
endfunction()
cmake_language(DEFER CALL keldon_console_program_tests)
