// The page description and the English dictionary as the program carries them: zlib data
// and its stored size, generated at build time from console/data/.
#pragma once

#include <cstdint>

extern const unsigned char keldon_console_pages_data[];
extern const uint32_t keldon_console_pages_size;
extern const unsigned char keldon_console_en_lng_data[];
extern const uint32_t keldon_console_en_lng_size;
