# Programs the gateways tests run: a FastCGI application on libfcgi and ISAPI extensions.
if(TARGET gateways_tests)
    find_library(KELDON_LIBFCGI fcgi REQUIRED)
    add_executable(keldon_fcgi_app ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/fcgi_app.cpp)
    target_link_libraries(keldon_fcgi_app PRIVATE ${KELDON_LIBFCGI})
    # An application needs no sanitizer of its own: it is the peer, not the code under test.
    target_compile_options(keldon_fcgi_app PRIVATE -fno-sanitize=all)
    target_link_options(keldon_fcgi_app PRIVATE -fno-sanitize=all)
    add_dependencies(gateways_tests keldon_fcgi_app)
    target_compile_definitions(gateways_tests PRIVATE
        KELDON_TEST_FCGI_APP="$<TARGET_FILE:keldon_fcgi_app>"
        KELDON_TEST_FCGI_PEER="${CMAKE_CURRENT_SOURCE_DIR}/fcgi_peer.py")
endif()
