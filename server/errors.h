// The process-wide error list: every problem the server reports while it reads its
// configuration, starts and runs, with its severity and where it was found (the part of
// the configuration, the file, line, column and key path).
//
// Only a process that runs the server creates the list; elsewhere reports are dropped.
// Records are appended and never changed or removed, and each keeps its address for the
// life of the process, so a record returned by keldon_errlist_get may be read without a
// lock from any thread.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_string;

// Severities: one scale for the whole system. Records carry 4, 8 or 16; 2 is for the
// supervisors' own log lines; 0 means "do not report".
inline constexpr int32_t KELDON_SEVERITY_NONE = 0;
inline constexpr int32_t KELDON_SEVERITY_INFO = 2;
inline constexpr int32_t KELDON_SEVERITY_WARNING = 4;
inline constexpr int32_t KELDON_SEVERITY_ERROR = 8;
inline constexpr int32_t KELDON_SEVERITY_CRITICAL = 16;

// Report contexts: the server section (and reports made without a cursor), the console
// section, and 15 + host number for a host object (16 + 2N the plain object of host
// element N, 17 + 2N its secure one).
inline constexpr int32_t KELDON_CONTEXT_SERVER = 0;
inline constexpr int32_t KELDON_CONTEXT_CONSOLE = 8;
inline constexpr int32_t KELDON_CONTEXT_HOST_BASE = 15;

struct keldon_errlist_entry {
    keldon_string* message;  // the text of the report
    keldon_string* key;      // configuration key path (root/server/host@0/port), or null
    int32_t context;
    int32_t subcontext;  // 0 in every report of this program
    int32_t severity;
    keldon_string* file;  // configuration file name, or null
    int32_t line;         // 0 when the reporter has no position
    int32_t column;       // 0 likewise
};

// Creates the list in the calling thread's base pool. 1/0: the pool's error (ENOMEM),
// ENOLCK when the lock cannot be made. A second call keeps the existing list and
// returns 1.
int keldon_errlist_create() noexcept;

// 1 when the list exists.
int keldon_errlist_exists() noexcept;

// Records a copy of the texts (file and key may be null). Without a list, or when the
// lock or a copy fails, nothing is recorded; there is no result either way and the
// caller's last error is left as it was. Thread-safe.
void keldon_errlist_add(int32_t subcontext, int32_t context, int32_t severity, const char* message,
                        const char* file, int32_t line, int32_t column, const char* key) noexcept;

// The record at the index (from 0 in the order of adding), borrowed and never changed;
// null past the end or without a list. Takes no lock.
const keldon_errlist_entry* keldon_errlist_get(uint32_t index) noexcept;

// Number of records (0 without a list). Takes no lock.
uint32_t keldon_errlist_count() noexcept;

// Highest severity among the records with exactly this subcontext and context; 0 when
// there is none or no list. Thread-safe.
int32_t keldon_errlist_max_severity(int32_t subcontext, int32_t context) noexcept;

// Item routines of the list: free releases the record's message, key and file; visit
// hands the same three to the visitor (0 when it refused one). Both take a record's
// address.
int keldon_errlist_entry_free(void* entry) noexcept;
int keldon_errlist_entry_visit(void* entry, keldon_visitor* visitor) noexcept;
