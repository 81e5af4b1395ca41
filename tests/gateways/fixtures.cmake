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

# ISAPI extensions: one that answers, one without HttpExtensionProc, one whose
# GetExtensionVersion refuses. They see the control block's header alone.
if(TARGET gateways_tests)
    set(_isapi_variants keldon_isapi_ext "" keldon_isapi_noproc KELDON_ISAPI_NO_PROC keldon_isapi_refuse
        KELDON_ISAPI_REFUSE)
    while(_isapi_variants)
        list(POP_FRONT _isapi_variants _name _define)
        add_library(${_name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/isapi_ext.cpp)
        target_include_directories(${_name} PRIVATE ${KELDON_INCLUDE_ROOT})
        set_target_properties(${_name} PROPERTIES PREFIX "" SUFFIX ".so")
        if(_define)
            target_compile_definitions(${_name} PRIVATE ${_define})
        endif()
        add_dependencies(gateways_tests ${_name})
    endwhile()
    target_compile_definitions(gateways_tests PRIVATE
        KELDON_TEST_ISAPI_EXT="$<TARGET_FILE:keldon_isapi_ext>"
        KELDON_TEST_ISAPI_NOPROC="$<TARGET_FILE:keldon_isapi_noproc>"
        KELDON_TEST_ISAPI_REFUSE="$<TARGET_FILE:keldon_isapi_refuse>")
endif()
