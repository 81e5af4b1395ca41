# The scripted HTTP/2 client the session tests drive the server with.
if(TARGET http_tests)
    target_compile_definitions(http_tests PRIVATE KELDON_H2_CLIENT="${CMAKE_CURRENT_LIST_DIR}/h2_client.py")
endif()
