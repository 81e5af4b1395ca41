// The supervisor side of the pipe protocol: a record with which a supervisor (the terminal
// front end, the daemon, the desktop application) starts keldonws as a child with
// "--slave --interactive", sends it one command at a time, follows its status line and
// starts it again when it ends unexpectedly; and the small process utilities under it.
//
// The record's lock serialises the commands and is recursive, since reaping and
// restarting take it again inside a command. Events go to on_event on the thread of the
// command that produced them.
#pragma once

#include <cstdint>

// Event severities: 2 information, 4 warning, 8 error, 16 critical.
using keldon_srvctl_event = void (*)(int32_t severity, void* caller, const char* text);

struct keldon_srvctl {
    int32_t console_port;  // fields of the last status line
    int32_t console_tls;
    int32_t attention;  // -1 after init
    uint32_t idle_ms;
    int32_t start_stamp;
    int32_t created;
    int32_t owner_word;  // the owner's; never touched here
    int32_t reserved3;
    int32_t snap_console_port;  // at the last snapshot; -1 after init and after a respawn
    int32_t snap_console_tls;
    int32_t snap_attention;
    int32_t listen_failure;  // -1 after init
    int32_t snap_created;
    int32_t snap_start_stamp;
    int32_t auto_restart;  // 1: restart a child that ends; 0 while a restart is under way
    char** argv;           // the child's argument template (borrowed)
    void* lock;            // made by the first spawn, released by keldon_srvctl_free
    int32_t pid;           // -1 without a child
    int32_t to_child;
    int32_t from_child;
    char reply[1024];
    char last_message[1024];
    keldon_srvctl_event on_event;
    // Crash-loop guard: when the child was started (monotonic ms) and the pause before
    // the next automatic restart of a child that ended soon after its start.
    uint64_t spawned_ms;
    uint32_t restart_pause_ms;
};

// ---- record and lock ----------------------------------------------------------------------
int keldon_srvctl_init(keldon_srvctl* s, char** argv) noexcept;
void keldon_srvctl_free(keldon_srvctl* s) noexcept;
int keldon_srvctl_lock(keldon_srvctl* s) noexcept;
int keldon_srvctl_unlock(keldon_srvctl* s) noexcept;
int keldon_srvctl_trylock(keldon_srvctl* s) noexcept;
int keldon_srvctl_is_running(const keldon_srvctl* s) noexcept;
int keldon_srvctl_server_restarted(const keldon_srvctl* s) noexcept;
void keldon_srvctl_snapshot(keldon_srvctl* s) noexcept;
void keldon_srvctl_notify(keldon_srvctl* s, int32_t severity, void* caller, const char* text) noexcept;

// ---- child and commands -------------------------------------------------------------------
// Starts argv with "--slave" and "--interactive" after element 0, both pipes; sends nothing.
int keldon_srvctl_spawn(keldon_srvctl* s) noexcept;
// Writes the command and LF and reads one reply line into reply; 0 (after reaping) when no
// line comes, 0 at once without a child.
int keldon_srvctl_send(keldon_srvctl* s, void* caller, const char* command) noexcept;
int keldon_srvctl_read_reply(keldon_srvctl* s) noexcept;
// Under the lock: send, then parse the reply as a status line. For START, STATUS, HALT.
int keldon_srvctl_command(keldon_srvctl* s, void* caller, const char* command) noexcept;
void keldon_srvctl_parse_status(keldon_srvctl* s, void* caller) noexcept;
// Closes the pipes, waits for the child and applies the restart rule.
void keldon_srvctl_reap(keldon_srvctl* s, void* caller) noexcept;

// ---- queries (new texts are malloc'd; the caller frees them) -------------------------------
int keldon_srvctl_host(keldon_srvctl* s, void* caller, int32_t position, int32_t* tls, int32_t* port,
                       uint32_t* options, uint32_t* severity, int32_t* named, char** name) noexcept;
int keldon_srvctl_geterror(keldon_srvctl* s, void* caller, int32_t index, int32_t* severity,
                           int32_t* subcontext, int32_t* context, int32_t* line, int32_t* column,
                           char** message, char** file, char** key) noexcept;
int keldon_srvctl_version_year(keldon_srvctl* s, void* caller, char** long_version, int32_t* year) noexcept;
int keldon_srvctl_query(keldon_srvctl* s, void* caller, const char* command, char** reply) noexcept;
int keldon_srvctl_updateurl(keldon_srvctl* s, void* caller, char** reply) noexcept;
int keldon_srvctl_consoleport(keldon_srvctl* s, void* caller, int32_t port) noexcept;
int keldon_srvctl_freeport(keldon_srvctl* s, void* caller, int32_t first, int32_t last,
                           int32_t* port) noexcept;
int32_t keldon_srvctl_hconfindex(keldon_srvctl* s, void* caller, uint32_t position, int32_t* count) noexcept;

// ---- process utilities --------------------------------------------------------------------
int keldon_proc_close(int fd) noexcept;
long keldon_proc_read(int fd, void* buffer, unsigned long length) noexcept;
long keldon_proc_write(int fd, const void* buffer, unsigned long length) noexcept;
// 1 a line was read, 2 one that filled the buffer (the rest of it dropped), 0 end of file
// or error (the buffer emptied). The LF is not kept.
int keldon_proc_read_line(int fd, char* buffer, unsigned long size) noexcept;
// The exit code 0..255; -1 for pid -1, a failure, or a child ended by a signal.
int keldon_proc_wait(int32_t pid) noexcept;
// Starts argv[0] with argv. With pipes (no_pipe 0) the child's standard input and output
// are pipes whose parent ends go to *to_child and *from_child; a stderr_fd above 0 becomes
// the child's standard error. The process id, or -1 with errno set: also when the program
// cannot be run (the exec's error, such as ENOENT or EACCES; that child is collected here).
int32_t keldon_proc_spawn(char** argv, int no_pipe, int32_t* to_child, int32_t* from_child,
                          int32_t stderr_fd) noexcept;

// Vectors end with a null pointer; the ones made here are one allocation (free once).
char** keldon_argv_insert(char** argv, const char* text) noexcept;
char** keldon_argv_copy(char** argv) noexcept;
void keldon_argv_shift(char** argv) noexcept;
char** keldon_argv_split(const char* line, int32_t* count) noexcept;
void keldon_argv_print(char** argv) noexcept;

// Crash-loop guard for whoever restarts a child: when the child ended sooner than 10 s
// after started_ms (monotonic, keldon_proc_now_ms), waits *pause_ms (cut short by a
// signal) and doubles it up to 4 s; otherwise resets it to 250 ms without waiting.
uint64_t keldon_proc_now_ms() noexcept;
void keldon_proc_restart_pause(uint64_t started_ms, uint32_t* pause_ms) noexcept;
