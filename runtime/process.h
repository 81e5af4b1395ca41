// Child processes: long-running child programs started with chosen standard streams and
// stopped with a grace period, and the standard-stream handles that describe those
// streams.
//
// Stopping with a grace sends SIGTERM at once and lists the process for the terminator
// thread, which wakes every 500 ms while it has work and sends SIGKILL to every listed
// process whose grace has run out. It ends itself once nothing is listed and 30 s have
// passed since its last kill; the next listing starts a new one.
//
// This layer collects its own children, one pid at a time, and never waits for any
// other process: keldon_process_has_ended collects a child that has exited, and the
// terminator collects those whose objects went before them. A child that has been
// collected (by this layer, or by someone else, which the system reports as "no such
// child") is never signalled or waited for again, since its pid may belong to another
// process by then.
//
// Every operation may run on any thread; the process state and the terminator list are
// guarded by one process-wide lock.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_array;
struct keldon_file;
struct keldon_mempool;
struct keldon_strmap;
struct keldon_string;

// ---- standard-stream handles -----------------------------------------------------------

// What one standard stream of a child is connected to. Its kind is computed from the
// fields, never stored:
//   0 nothing set: spawn makes a pipe, the child gets one end and the parent's end is
//     stored into the handle as a file object;
//   1 none set: the child keeps the stream it inherited from the server;
//   2 file set: the file's descriptor;
//   3 socket set: the socket's descriptor.
struct keldon_stdhandle : keldon_object {
    keldon_object* socket;  // retained, or null; the owner of socket_fd when set
    keldon_file* file;      // retained, or null
    int32_t none;
    int32_t socket_fd;  // -1 unless the kind is 3
};

inline constexpr int32_t KELDON_STDHANDLE_PIPE = 0;
inline constexpr int32_t KELDON_STDHANDLE_NONE = 1;
inline constexpr int32_t KELDON_STDHANDLE_FILE = 2;
inline constexpr int32_t KELDON_STDHANDLE_SOCKET = 3;

// A new handle of kind 0 (one reference for the caller); null with the pool's error.
keldon_stdhandle* keldon_stdhandle_new(keldon_mempool* pool, uint32_t flags) noexcept;
// The same in the calling thread's current pool with object flags 0.
keldon_stdhandle* keldon_stdhandle_create() noexcept;

// The setters release what the handle held, clear it and store their own choice.
// A null handle gives 0 with EINVAL.

// Kind 2; the file is retained (EINVAL for a null file).
int keldon_stdhandle_set_file(keldon_stdhandle* h, keldon_file* file) noexcept;
// Kind 3 on the socket's descriptor. The socket object (any library object, or null for
// a descriptor the caller keeps open until the spawn) is retained and keeps the
// descriptor alive; the handle never closes the descriptor itself. EINVAL for fd < 0.
int keldon_stdhandle_set_socket(keldon_stdhandle* h, keldon_object* socket, int32_t fd) noexcept;
// Kind 1. 1.
int keldon_stdhandle_set_none(keldon_stdhandle* h) noexcept;
// -1 gives kind 1; any other descriptor is taken over: wrapped in a new file object in
// the handle's pool (KELDON_OBJ_UNREGISTERED), kind 2. The descriptor is closed when it
// cannot be wrapped (0 with the file layer's error) and when the handle is null.
int keldon_stdhandle_set_fd(keldon_stdhandle* h, int32_t fd) noexcept;
// 0-3; -1 with EINVAL for a null handle.
int32_t keldon_stdhandle_kind(const keldon_stdhandle* h) noexcept;
// The descriptor of the file or socket (borrowed); -1 for kinds 0 and 1 and for a null
// handle, without an error.
int32_t keldon_stdhandle_fd(const keldon_stdhandle* h) noexcept;

// ---- processes -------------------------------------------------------------------------

struct keldon_process : keldon_object {
    int32_t pid;
    int32_t deadline;     // tick-clock seconds after which the terminator kills; -1 when not listed
    int32_t terminating;  // 1 once SIGTERM has been sent
    int32_t ended;        // 1 once the process is known to be gone (or SIGKILL was sent)
    int32_t grace;        // seconds; 5 for a new process, used when the terminator must start a stop
    int32_t collected;    // 1 once its exit was collected, here or elsewhere: never touch the pid again
    int32_t killed;       // 1 once SIGKILL has been sent
};

// Starts args[0] (made absolute against the current working directory) with the other
// strings of args as its arguments, exactly the entries of env as its environment
// ("name=value", in order; null: an empty environment), in workdir (null or "": the
// current one), with its standard streams from the handles (null stdin or stdout
// handle: inherited; stderr: null inherited, kind 0 closed, else its descriptor). A
// handle of kind 0 on stdin or stdout receives the parent's end of a new pipe. Signal
// dispositions and the signal mask are reset in the child. Returns the process (one
// reference for the caller). Null when the child could not be started, including a
// working folder or program that cannot be used: the last error is the system's error
// number (ENOENT, EACCES, EMFILE, ...; EINVAL for a null or empty args, ENOMEM) and
// error (may be null) is set to "Pipe creation failed - OS error N" or "Child process
// creation failed - OS error N"; on success error is left alone.
keldon_process* keldon_process_spawn(keldon_mempool* pool, uint32_t flags, const keldon_array* args,
                                     const keldon_strmap* env, const char* workdir, keldon_stdhandle* in,
                                     keldon_stdhandle* out, keldon_stdhandle* err,
                                     keldon_string* error) noexcept;

// Non-blocking: 1 when the process is gone (collected now or before, here or by someone
// else), and it then leaves the terminator list, ended and not terminating; otherwise
// the ended flag. A null process counts as ended (1).
int keldon_process_has_ended(keldon_process* p) noexcept;

// Grace 0 (or less): takes the process off the terminator list, sends SIGKILL, marks it
// ended and not terminating. Grace above 0: marks it terminating, lists it for the
// terminator with that grace and sends SIGTERM. A process that is gone, ended or already
// terminating gets no signal and is listed once. 1; 0 with EINVAL for null.
int keldon_process_terminate(keldon_process* p, int32_t grace) noexcept;
// The terminating flag; 1 for a null process.
int keldon_process_is_terminating(const keldon_process* p) noexcept;

// Lists the process for the terminator (retained by the list) with the deadline now +
// grace seconds, starting the terminator thread in the caller's base pool when none
// runs; a process already listed keeps its one entry and gets the new deadline. 1; 0
// when the list is missing (ENOENT) or cannot grow, or the thread cannot start (the
// process is then taken off the list again, deadline -1); EINVAL for null.
int keldon_process_reap_later(keldon_process* p, int32_t grace) noexcept;
// Takes the process off the list, deadline -1 (the list's reference goes, which may be
// the last). 1, also when it was not listed; 0 when the list cannot be locked (ENOLCK);
// EINVAL for null.
int keldon_process_unlist(keldon_process* p) noexcept;
// The terminator thread's body; its argument is the terminator list.
void keldon_process_reaper_main(void* list) noexcept;

// Start-up hook run by keldon_init: creates the terminator list in the calling thread's
// base pool and clears the terminator slot and the quiet time. Calling it again while
// the layer runs changes nothing. 1/0 with the pool's error.
int keldon_process_init() noexcept;
// Clean-up hook run by keldon_cleanup: asks the terminator to stop and waits until it
// has ended, releases the list (each process still listed gets SIGKILL) and collects
// the children that have exited. keldon_process_init may run again afterwards.
void keldon_process_cleanup() noexcept;
