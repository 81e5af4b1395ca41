# keldon-testserver: the engine set up as the server core sets it up, driven by the
# end-to-end tests, which find it through KELDON_TESTSERVER.
add_executable(keldon-testserver ${CMAKE_CURRENT_LIST_DIR}/testserver/main.cpp)
target_link_libraries(keldon-testserver PRIVATE keldon_http)
if(TARGET http_tests)
    add_dependencies(http_tests keldon-testserver)
    target_compile_definitions(http_tests PRIVATE KELDON_TESTSERVER="$<TARGET_FILE:keldon-testserver>")
endif()
