# International host names: libwind (Heimdal) for UTF-8 decoding, nameprep and Punycode.
# Debian ships it without a pkg-config file, in Heimdal's own folders.
find_path(KELDON_WIND_INCLUDE_DIR wind.h PATHS /usr/include/heimdal NO_DEFAULT_PATH)
find_path(KELDON_WIND_INCLUDE_DIR wind.h PATH_SUFFIXES heimdal)
find_library(KELDON_WIND_LIBRARY NAMES wind PATHS /usr/lib/x86_64-linux-gnu/heimdal PATH_SUFFIXES heimdal)
if(NOT KELDON_WIND_INCLUDE_DIR OR NOT KELDON_WIND_LIBRARY)
    message(FATAL_ERROR "libwind not found: install heimdal-multidev")
endif()
# Private: Heimdal's folder holds headers whose names clash with other libraries.
target_include_directories(keldon_server PRIVATE ${KELDON_WIND_INCLUDE_DIR})
target_link_libraries(keldon_server PUBLIC ${KELDON_WIND_LIBRARY})
