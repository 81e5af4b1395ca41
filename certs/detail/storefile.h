// The whole-file store write with its source of temporary names given, so that a test can
// plant something at the name it will be handed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

struct keldon_string;

namespace keldon::detail {

// Names of temporary files in the store folder: a leading "." and ".tmp", so that they never
// look like a store name.
using store_temp_namer = std::function<std::string()>;

// "." + 16 lower-case hexadecimal digits from getrandom + ".tmp"; empty when the system's
// random source fails (its errno is then set).
std::string random_temp_name();

// keldon_cert_store_write with the temporary names drawn from next_name.
int store_write(const char* suffix, std::string_view bytes, keldon_string* name,
                const store_temp_namer& next_name) noexcept;

}  // namespace keldon::detail
