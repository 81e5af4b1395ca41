/*
 * Formats printf-style text into a stack buffer and writes it to standard error; a null format
 * prints an empty line.
 */
#include "runtime/debug.h"

#include <cstdio>

void keldon_debug_vprint(const char* format, va_list args) noexcept {
    char buf[1023];
    std::vsnprintf(buf, sizeof buf, format ? format : "", args);
    std::fprintf(stderr, "%s\n", buf);
}

void keldon_debug_print(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    keldon_debug_vprint(format, args);
    va_end(args);
}
