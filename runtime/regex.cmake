# Regular expressions: PCRE2 with 8-bit code units.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KELDON_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(keldon_runtime PUBLIC PkgConfig::KELDON_PCRE2)
