# HTTP/2 sessions run over nghttp2.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
target_link_libraries(keldon_http PUBLIC PkgConfig::NGHTTP2)
