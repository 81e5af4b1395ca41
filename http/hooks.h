// Ordered hook lists and the phases of the engine.
//
// A list runs its routines by priority (higher first), then registration order; a hook
// named in another's run-after list runs before it. Results: 1 continue, 2 restart the
// list, anything else ends the run and is returned. What 3, 4 and 5 mean is decided by
// the phase that runs the list, in one table beside the pipeline.
//
// Lists have no lock: every hook is registered before the accept loop starts; a list is
// sorted once, under a process-wide guard, on its first run after an add.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_mempool;
struct keldon_string;
struct keldon_array;
struct keldon_vector;

// A hook routine: first is the request (null in server phases 0 and 2), second depends
// on the phase.
using keldon_hook_fn = int (*)(void* first, void* second);

inline constexpr int32_t KELDON_HOOK_FIRST = 0xffffff;   // most module hooks
inline constexpr int32_t KELDON_HOOK_MIDDLE = 0x80ffff;  // the directory-index hook
inline constexpr int32_t KELDON_HOOK_LAST = 0xffff;      // the engine's default routines

// Hook results.
inline constexpr int KELDON_HOOK_CONTINUE = 1;
inline constexpr int KELDON_HOOK_RESTART = 2;
inline constexpr int KELDON_HOOK_HANDLED = 3;
inline constexpr int KELDON_HOOK_RESPOND = 4;
inline constexpr int KELDON_HOOK_ABORT = 5;

// Server phases (keldon_httpd).
inline constexpr int KELDON_SPHASE_CONNECTION = 0;  // before each HTTP/1 request; once per HTTP/2 connection
inline constexpr int KELDON_SPHASE_CLOSE = 2;       // end of a connection
inline constexpr int KELDON_SPHASE_OUTPUT = 3;      // output, after host phase 7
inline constexpr int KELDON_SPHASE_HOST_KNOWN = 5;  // the host is known, before the host phases
inline constexpr int KELDON_SPHASE_DONE = 6;        // after the response
inline constexpr int KELDON_SPHASE_PARSED = 7;      // first check of a parsed request
inline constexpr int KELDON_SERVER_PHASES = 8;

// Host phases (keldon_host).
inline constexpr int KELDON_HPHASE_ACCESS = 0;        // access and dispatch
inline constexpr int KELDON_HPHASE_MAP = 1;           // URL to file
inline constexpr int KELDON_HPHASE_MAPPED = 2;        // after mapping
inline constexpr int KELDON_HPHASE_TYPE = 3;          // content type of a static file
inline constexpr int KELDON_HPHASE_HANDLER = 4;       // handlers
inline constexpr int KELDON_HPHASE_ERROR_PAGE = 5;    // error page
inline constexpr int KELDON_HPHASE_DONE = 6;          // after the response
inline constexpr int KELDON_HPHASE_OUTPUT = 7;        // output filters
inline constexpr int KELDON_HPHASE_CGI_ENV = 9;       // CGI environment built
inline constexpr int KELDON_HPHASE_HEADERS = 10;      // status line and headers about to be written
inline constexpr int KELDON_HPHASE_BEGIN = 11;        // start of the response
inline constexpr int KELDON_HPHASE_STATIC_FILE = 12;  // static file about to be sent (twice)
inline constexpr int KELDON_HPHASE_NO_HANDLER = 13;   // after the handlers
inline constexpr int KELDON_HOST_PHASES = 14;

struct keldon_hook {
    keldon_string* name;  // null for every registration in the system
    int32_t priority;     // higher runs first
    int32_t rank;         // registration order, lower first among equal priorities
    keldon_array* after;  // of keldon_string: hooks that must run before this one; null for none
    keldon_hook_fn routine;
    keldon_vector* owner;  // the entry vector the record lives in
};
static_assert(sizeof(keldon_hook) == 40, "hook records are 40 bytes");

struct keldon_hooks : keldon_object {
    keldon_vector* entries;  // of keldon_hook
    int32_t next_rank;
    int32_t sorted;  // 1 while the entries are in run order
};

// Null on failure.
keldon_hooks* keldon_hooks_new(keldon_mempool* pool, uint32_t flags) noexcept;
// The rank of the entry; a routine already listed keeps its rank and priority. -1 with
// EINVAL for a null list or routine, or the append's error.
int32_t keldon_hooks_add(keldon_hooks* list, const char* name, int32_t priority,
                         keldon_hook_fn routine) noexcept;
// Adds a run-after name to the entry of that rank. 1/0: EINVAL, ERANGE.
int keldon_hooks_add_dependency(keldon_hooks* list, int32_t rank, const char* name) noexcept;
// Runs the list (sorting it first when needed): 1, or the first result other than 1 and
// 2; -1 with EINVAL for a null list, -1 when the sort fails.
int keldon_hooks_run(keldon_hooks* list, void* first, void* second) noexcept;
// Number of entries, -1 with EINVAL for null.
int32_t keldon_hooks_count(const keldon_hooks* list) noexcept;
// Rank of the routine, or -1.
int32_t keldon_hooks_rank_of(const keldon_hooks* list, keldon_hook_fn routine) noexcept;
// The order test: negative when a runs before b.
int keldon_hooks_compare(const keldon_hook* a, const keldon_hook* b) noexcept;
// 1 when a must run after b (b is named by a's run-after names, directly or through
// entries of the same list).
int keldon_hooks_runs_after(const keldon_hook* a, const keldon_hook* b) noexcept;
// One debug line per entry in run order. 1.
int keldon_hooks_dump(keldon_hooks* list) noexcept;
