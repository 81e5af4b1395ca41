// The server side of the pipe protocol: a supervisor runs the program with "--slave" and
// "--interactive" and sends one command line at a time on its standard input; each reply
// is one line (four for GETERROR) on its standard output. The loop runs on the main
// thread; the server itself runs on a second thread started by the first START.
//
// Commands: START (STARTC), STATUS, HALT, HOST n, HSTART n, HSTOP n, HCONFINDEX n,
// GETERROR n, VERSION, LONGVERSION, YEAR, UPDATEURL, FREEPORT first last start,
// CONSOLEPORT port; anything else gets "Unknown Command". Words are exact and upper case;
// an argument follows its word after exactly one blank; commands without one stand alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct keldon_host;
struct keldon_httpd;

// Longest command line kept (longer lines are cut, the rest dropped), and the longest
// reply line: with its line end a line is at most 255 bytes, longer texts are cut.
inline constexpr size_t KELDON_PIPE_LINE_MAX = 255;
inline constexpr size_t KELDON_PIPE_REPLY_LINE = 256;
// Room for a whole reply: up to four lines (GETERROR).
inline constexpr size_t KELDON_PIPE_REPLY_SIZE = 4 * KELDON_PIPE_REPLY_LINE;

inline constexpr const char* KELDON_PIPE_UNKNOWN = "Unknown Command";
inline constexpr const char* KELDON_PIPE_BYE = "BYE";
inline constexpr const char* KELDON_LONG_VERSION = "Keldon Web Server Q5 (v 2.16.20.1)";
inline constexpr const char* KELDON_YEAR = "2025";

// Set to end the loop (HALT, a halting signal).
extern std::atomic<int32_t> keldon_pipesrv_quit;

// The command loop over standard input and output; returns once it has ended and the
// server thread (when one was started) has stopped.
void keldon_pipesrv_run(int argc, char** argv) noexcept;

// Executes one command line (without its line end) and writes the reply into the buffer
// of KELDON_PIPE_REPLY_SIZE bytes: NUL-terminated, each line ended by LF. Commands that
// end the process before the server has started (HALT, HSTART, HSTOP) do not return.
void keldon_pipesrv_execute(const char* line, char* reply) noexcept;

// The status line (without its line end) into a buffer of KELDON_PIPE_REPLY_LINE bytes.
void keldon_pipesrv_status_line(char* reply) noexcept;

// The n-th host object of the server, the console host left out of the count; borrowed,
// valid while the caller keeps the server alive (keldon_server_state_with). Null when
// there is none.
keldon_host* keldon_pipesrv_host_at(keldon_httpd* server, keldon_host* console, int32_t n) noexcept;

// The host number of the n-th host object of the running server; -1 when none.
int32_t keldon_pipesrv_host_number_at(int32_t n) noexcept;

// The host line (without its line end) of the n-th host object into a buffer of
// KELDON_PIPE_REPLY_LINE bytes.
void keldon_pipesrv_host_info(int32_t n, char* reply) noexcept;

// In a configuration cursor of its own: running := "no" (stop) or "yes" in the host
// element the n-th host object was read from (its id is the object's number, or the
// number minus 1 for the secure object of an element), with notify; then saved. Nothing
// when the configuration cannot be opened.
void keldon_pipesrv_set_host_running(int32_t n, int stop) noexcept;

// The index of the host element the n-th host object was read from (matched by id as
// above); -1 when none matches or the configuration cannot be opened. *count receives
// the number of host elements (-1 when the configuration cannot be opened).
int32_t keldon_pipesrv_host_conf_index(int32_t n, int32_t* count) noexcept;
