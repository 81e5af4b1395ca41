// What the start-up asks of the administration console. Until the console itself is
// built, its host exists on its port with its name and TLS settings and answers every
// request with 503.
#pragma once

#include <cstdint>

struct keldon_conf_cursor;
struct keldon_host;
struct keldon_keyreg;

inline constexpr const char* KELDON_MSG_CONSOLE_INIT = "Can't initialize the console";
inline constexpr const char* KELDON_CONSOLE_DISPLAY_NAME = "Console";
inline constexpr uint32_t KELDON_CONSOLE_DEFAULT_PORT = 9999;

// Loads the console's state from the main configuration. 1: it never fails.
int keldon_console_state_init(keldon_conf_cursor* main_cursor) noexcept;

// A new console host (one reference for the caller), not added to a server and not
// enabled, from the cursor positioned inside the console element: the "-p" port when
// given, else the configured port (default 9999; a bad value reported with severity 8),
// bindip (default "*"), TLS settings (plain text accepted on a TLS port unless
// configured otherwise), the display name "Console". Null after reporting "Can't
// initialize the console" with severity 16.
keldon_host* keldon_console_create(keldon_conf_cursor* cursor, keldon_keyreg* host_registry) noexcept;

// Writes the ids 1, 3, 5 ... into the host elements of the console's configuration
// (root/server/host@N/id := 2N+1), without notification or save.
void keldon_console_assign_host_ids() noexcept;
