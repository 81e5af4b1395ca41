// The command line of keldonws and the process-wide folders every other part takes its
// paths from: the option record, its parser, the folders and the start of a process that
// runs the server.
//
// Everything here is set once at start, on the main thread, before other threads exist,
// and only read afterwards. Strings are kept on the heap (no pool) and never listed in a
// registry, so they live until the process ends or the next parse or keldon_dirs_init.
#pragma once

#include <cstddef>
#include <cstdint>

struct keldon_string;

struct keldon_cmdline_options_record {
    keldon_string* root_path;    // "--root-path", else argv[0] up to its last "/", or "./"
    keldon_string* config_file;  // "--configuration" / "-c"; null: keldon.conf
    keldon_string* config_root;  // "--configuration-root" / "-cr"; null: the root folder
    uint16_t console_port;       // "--console-port" / "-p", 1..65535; 0 when not given
    int32_t slave;               // "--slave"
    int32_t interactive;         // "--interactive"
    int32_t daemon;              // "--daemon", "-d", "--service"
    int32_t nodetach;            // "--nodetach"
    int32_t allow_root;          // "--allow-root", "-r"
    int32_t stop_mode;           // 0 none, 1 "--stop", 2 "--restart" (the later one counts)
};

extern keldon_cmdline_options_record keldon_cmdline_options;

// The folders made by keldon_dirs_init; each but keldon_exe_path ends in "/". Null before keldon_dirs_init.
extern keldon_string* keldon_exe_path;          // argv[0] made absolute and cleaned
extern keldon_string* keldon_exe_folder;        // its directory
extern keldon_string* keldon_resources_folder;  // keldon_exe_folder + "../Resources", resolved
extern keldon_string* keldon_root_folder;       // root_path made absolute and cleaned: the working folder
extern keldon_string* keldon_config_folder;     // config_root the same way, else keldon_root_folder
extern keldon_string* keldon_keystore_folder;   // keldon_config_folder + "kcstore/"

// Last field of the pipe protocol's status line; keldon_slave_init empties it.
inline constexpr size_t KELDON_STATUS_MESSAGE_SIZE = 1024;
extern char keldon_status_message[KELDON_STATUS_MESSAGE_SIZE];

// Fills keldon_cmdline_options from argv. 1 when the command line is valid; 0 when the usage
// text must be shown: an unknown argument (also "-h"), an option missing its value, a
// console port outside 1..65535, or a copy that could not be made (ENOMEM). Every field
// but stop_mode is cleared first, earlier strings released.
int keldon_cmdline_parse(int argc, const char* const* argv) noexcept;

// Writes the usage text, with the program path in it, to standard error.
void keldon_cmdline_usage(const char* program) noexcept;

// Releases the six folders and makes them again from the program path and the root path
// (the root path as given by keldon_cmdline_parse). Relative paths are taken from the working
// folder of the call, so every folder is absolute. 1/0 with the string's error, or the system's
// when the working folder cannot be read; the folders are not checked on disk.
int keldon_dirs_init(const char* program, const keldon_string* root_path) noexcept;

// Start of a process that runs the server: creates the error list, empties
// keldon_status_message, then keldon_dirs_init. 1/0 (the error list's or keldon_dirs_init's error).
int keldon_slave_init(const char* program, const keldon_string* root_path) noexcept;
