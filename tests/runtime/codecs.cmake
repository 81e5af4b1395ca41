# zlib and OpenSSL serve the codec tests as reference implementations only; the library
# itself links neither.
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(runtime_tests PRIVATE ZLIB::ZLIB OpenSSL::Crypto)
