// The desktop application's process: its entry, its process-wide state, the log and the
// supervisor's event callback, and the start of the server program keldonws as a child
// that the application supervises over the pipe protocol (server/supervisor.h).
//
// Thread rule: the state and the routines here belong to the main thread.
#pragma once

#include <cstdint>

#include "desktop/support.h"
#include "server/supervisor.h"

namespace keldon::desktop {
class TTY;
}

// The folder that holds the application bundle, ending in "/" (empty when not known): the
// application's working directory and the server's "--root-path".
extern char keldon_app_root_path[KELDON_APP_PATH_SIZE];
// The bundle's auxiliary executable "keldonws"; empty when there is none or the user may
// not run it.
extern char keldon_app_server_path[KELDON_APP_PATH_SIZE];
// The child's argument template: keldon_app_server_path, "--root-path", keldon_app_root_path.
extern char* keldon_app_server_argv[4];
// The application's one supervisor record.
extern keldon_srvctl keldon_app_srvctl;
// Where log lines go; null until the first run:.
extern keldon::desktop::TTY* keldon_app_log_view;
// The server start stamp for which the Hosts menu was last rebuilt.
extern uint32_t keldon_app_hosts_stamp;
// The configuration-created alert was shown since the application last started the server.
extern bool keldon_config_alert_shown;

// The application's main: finds its folders, initialises the runtime library (1 when
// that fails) and the signals, then hands over to the platform's main loop, whose exit
// status it returns. The platform layer must be installed first (desktop/platform/platform.h).
int keldon_app_main(int argc, char** argv) noexcept;

// Logs the text (its bytes read as ISO Latin-1) as one line; dropped without a log view.
void keldon_tty_print_line(const char* text) noexcept;

// The supervisor's event callback: the text is logged; an error (type 8) is also shown
// as a warning alert titled "Keldon Web Server".
void keldon_app_log_callback(int32_t type, void* ignored, const char* text) noexcept;

// Starts the server child: 1 when the application cannot start it at all (logged and
// shown), 0 when a start was tried (a child that cannot be launched is logged only, and
// the record is reaped and freed).
int keldon_app_start_server() noexcept;
