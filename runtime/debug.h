// Debug output to standard error, one line per call.
#pragma once

#include <cstdarg>

// Formats into a 1023-byte buffer (longer text is cut) and writes it with a newline.
void keldon_debug_print(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
void keldon_debug_vprint(const char* format, va_list args) noexcept;
