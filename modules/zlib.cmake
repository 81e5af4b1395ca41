# Compression deflates response bodies with zlib.
find_package(ZLIB REQUIRED)
target_link_libraries(keldon_modules PUBLIC ZLIB::ZLIB)
