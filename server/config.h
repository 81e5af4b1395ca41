// keldon_conf_cursor: the one way the server reads and writes an XML configuration
// document (keldon.conf, persist.data, the console's working copy). The cursor owns the
// document, keeps a current position moved by enter and leave, reads typed values below
// it with defaults and checks, writes and deletes by path, exchanges values in either
// direction for persistent data, remembers where the last value came from (file, line,
// column, key path) for precise error reports, and tells its owner about changes.
//
// Paths: segments separated by "/" (empty segments ignored); a segment is a name,
// optionally followed by "@" and an index counted from 0 ("@-" is -1: in a write it
// appends); ".." removes the segment before it. A path is joined to the current path and
// resolved from the top of the document. In lookups the name "*" matches a child of any
// name and kind; in writes it is an ordinary name. A write to a path with a segment that
// begins with "$" succeeds without touching the document.
//
// The typed readers take a child name in the XML model's path form instead (names
// separated by "/", the first match taken, a segment of digits selects by position).
//
// Locking: every operation that reads or changes the document or the position takes the
// cursor's recursive lock for its own duration; keldon_conf_get_file, _is_modified,
// _is_write_mode and the owner and write-mode setters take none. The lock guards the
// document, not the position: node, path, missing, key, line and column belong to one
// user at a time. A cursor shared between threads is used at its top position through
// path operations only; a caller that needs several operations together, or reads the
// document's nodes directly, holds keldon_conf_lock around them.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/object.h"

struct keldon_array;
struct keldon_ip;
struct keldon_mempool;
struct keldon_string;
struct keldon_time;
struct keldon_xmlnode;
struct keldon_conf_cursor;

// Gets the cursor and the written path as an array of keldon_string segments (".." and
// empty segments resolved, the current path joined in), borrowed for the call.
using keldon_conf_change_fn = int (*)(keldon_conf_cursor* cursor, keldon_array* segments);

// A plain record embedded in its owner; keldon_conf_init before use.
struct keldon_conf_cursor {
    keldon_mempool* pool;  // held with a reference from init (or clone) to close
    keldon_string* key;    // key path of the last value read
    keldon_string* path;   // current path, cursor path syntax, "" at the top
    uint32_t column;       // source position of the last value read; 0 when it was missing
    uint32_t line;
    int32_t report_context;  // given to the error list with each report
    int32_t report_sub;
    keldon_string* file;            // file name of the document, "" when none
    keldon_xmlnode* node;           // current node (retained); null in a clone
    keldon_xmlnode* top;            // the document's "ROOT" node (retained); null in a clone
    int32_t missing;                // levels entered below node that do not exist
    keldon_lock* lock;              // recursive
    std::atomic<int32_t> modified;  // differs from what was last loaded or saved
    std::atomic<int32_t> changed;   // a notifying write happened since the last load
    int32_t write_mode;             // 1: exchange operations write the caller's values
    int32_t owner_uid;              // -1: none
    int32_t owner_gid;
    keldon_conf_change_fn on_change;  // or null; the owner stores it directly
    // Where the last keldon_conf_enter found its element among its siblings (not retained;
    // trusted only while that sibling still stands there): entering name@N+1 next goes on
    // from there, so that a walk over many elements does not scan from the first again.
    const keldon_xmlnode* walk_child;
    uint32_t walk_position;
    uint32_t walk_siblings;
    int32_t walk_index;
};

// ---- lifecycle and state --------------------------------------------------------------

// Fresh cursor over the document "<root/>" (normalised), position at the top, owner
// -1/-1, flags and numbers 0, no callback. 1/0 with everything released: EINVAL, the
// pool's error, ENOLCK.
int keldon_conf_init(keldon_conf_cursor* cursor, keldon_mempool* pool) noexcept;
// Releases strings, nodes, lock and pool reference and clears the record, which may be
// initialised again. A cleared or null cursor is ignored.
void keldon_conf_close(keldon_conf_cursor* cursor) noexcept;
// Copies pool (own reference), key, path, file, line, column, report numbers, flags,
// owner and callback into a new lock and new strings; the clone has no document (it
// serves to report later at the source's position). 1/0 with everything released.
int keldon_conf_clone(keldon_conf_cursor* clone, keldon_conf_cursor* source) noexcept;
// Hands pool, key, path, file, node, top and lock (those present) to the visitor. 1, or
// 0 when the visitor refused one.
int keldon_conf_visit(keldon_conf_cursor* cursor, keldon_visitor* visitor) noexcept;
// The document becomes the node (two references: node and top), position at the top,
// missing 0, path empty, modified and changed cleared. 1/0: EINVAL, ENOLCK.
int keldon_conf_set_root(keldon_conf_cursor* cursor, keldon_xmlnode* node) noexcept;
// file := cleaned name, prefixed by the configuration folder when in_config_folder is
// set. 1/0: EINVAL, the string's error.
int keldon_conf_set_file(keldon_conf_cursor* cursor, const char* name, int in_config_folder) noexcept;
// Borrowed file name, "" when none. No lock.
const char* keldon_conf_get_file(const keldon_conf_cursor* cursor) noexcept;
// The modified flag (0 for null). No lock.
int keldon_conf_is_modified(const keldon_conf_cursor* cursor) noexcept;
void keldon_conf_set_owner(keldon_conf_cursor* cursor, int32_t uid, int32_t gid) noexcept;
void keldon_conf_set_write_mode(keldon_conf_cursor* cursor, int on) noexcept;
int keldon_conf_is_write_mode(const keldon_conf_cursor* cursor) noexcept;
// 1/0: EINVAL, ENOLCK.
int keldon_conf_set_report_context(keldon_conf_cursor* cursor, int32_t sub, int32_t context) noexcept;
// Take and give back the recursive lock. 1/0: EINVAL, ENOLCK.
int keldon_conf_lock(keldon_conf_cursor* cursor) noexcept;
int keldon_conf_unlock(keldon_conf_cursor* cursor) noexcept;
// Sets changed and calls on_change with the segments: its result, or 0 without one.
int keldon_conf_call_change_handler(keldon_conf_cursor* cursor, keldon_array* segments) noexcept;

// ---- navigation -----------------------------------------------------------------------

// Enters the index-th child named name (-1 never exists). 1 when it exists; else 0 and
// one missing level more (last error ENOENT; EINVAL for null arguments, ENOLCK, the
// string's error, with nothing changed). Either way path grows by one segment.
int keldon_conf_enter(keldon_conf_cursor* cursor, const char* name, int32_t index) noexcept;
// Leaves one level (a missing one first). 1, or 0 at the top (nothing changes).
int keldon_conf_leave(keldon_conf_cursor* cursor) noexcept;
// keldon_conf_enter, leaving again at once when nothing was found. 1/0.
int keldon_conf_enter_existing(keldon_conf_cursor* cursor, const char* name, int32_t index) noexcept;
// keldon_conf_enter for each segment of the path (joined to the current path first when
// join is set). 1; 0 only for null arguments, ENOLCK or ENOMEM.
int keldon_conf_enter_path(keldon_conf_cursor* cursor, const char* path, int join) noexcept;
// Borrowed current node; null while inside a missing level.
keldon_xmlnode* keldon_conf_current_node(keldon_conf_cursor* cursor) noexcept;
// A new array (owning its strings) of the resolved segments of the path, after the
// current path when join is set. Null on failure (EINVAL, the pool's error).
keldon_array* keldon_conf_split_path(keldon_conf_cursor* cursor, const char* path, int join) noexcept;
// The node at the path (joined to the current path), borrowed: valid while the caller
// holds the lock and the document is not changed. Null with ENOENT when there is none.
keldon_xmlnode* keldon_conf_find_node(keldon_conf_cursor* cursor, const char* path) noexcept;

// ---- typed readers --------------------------------------------------------------------
// name: a child of the current element in the XML model's path form, or null for the
// element itself. A missing value (no element, no text, or inside a missing level) gives
// the default and 1. A bad value is reported through keldon_conf_report at the severity
// (0: no report) and gives 0, the place untouched. Every reader sets key, line and
// column; they hold the lock for the whole lookup, and fail (ENOLCK) when they cannot
// take it. A place for a string receives a new string in the calling thread's current
// pool (or null); what it held before is overwritten, not released.

// The text, or a new string made from the default (null stays null): 1. 0 only when it
// cannot run (EINVAL for a null cursor or place, ENOLCK, ENOMEM).
int keldon_conf_get_string(keldon_conf_cursor* cursor, const char* name, keldon_string** out,
                           const char* def) noexcept;
// A virtual path: a non-empty value loses its trailing "/" ("/" when nothing is left).
int keldon_conf_get_vpath(keldon_conf_cursor* cursor, const char* name, keldon_string** out,
                          const char* def) noexcept;
// "Bad header name" / "Bad header value": the value (the default too, "" when none)
// must pass the HTTP checks.
int keldon_conf_get_header_name(keldon_conf_cursor* cursor, const char* name, keldon_string** out,
                                const char* def, int32_t severity) noexcept;
int keldon_conf_get_header_value(keldon_conf_cursor* cursor, const char* name, keldon_string** out,
                                 const char* def, int32_t severity) noexcept;
// Read as strtoul reads an unsigned decimal (white space and a sign accepted, "-1" is
// 4294967295), low 32 bits kept; a text not wholly consumed: "Bad integer".
int keldon_conf_get_uint(keldon_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t def,
                         int32_t severity) noexcept;
// As keldon_conf_get_uint, then the value (the default too) must lie in 1..65535: else
// "Bad port value".
int keldon_conf_get_port(keldon_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t def,
                         int32_t severity) noexcept;
// "yes" 1, "no" 0, in any case; else "Bad Boolean".
int keldon_conf_get_bool(keldon_conf_cursor* cursor, const char* name, int32_t* out, int32_t def,
                         int32_t severity) noexcept;
// The same with the caller's words (compared without regard to case) and error text.
int keldon_conf_get_bool_words(keldon_conf_cursor* cursor, const char* name, int32_t* out, int32_t def,
                               int32_t severity, const char* word_true, const char* word_false,
                               const char* error_text) noexcept;
// "ad" (allow, then deny) 1, "da" 0, in any case; else "Bad value".
int keldon_conf_get_order(keldon_conf_cursor* cursor, const char* name, int32_t* out, int32_t def,
                          int32_t severity) noexcept;
// Read as strtod reads it; not wholly consumed: "Bad floating number". Note the order:
// severity before default.
int keldon_conf_get_float(keldon_conf_cursor* cursor, const char* name, float* out, int32_t severity,
                          float def) noexcept;

// ---- writers and lookups by path ------------------------------------------------------
// notify: when the document is then modified, set changed and call on_change with the
// path's segments. Results 1/0: EINVAL for null arguments, ENOLCK, the pool's error.

// A "$" segment: 1, nothing done. A non-empty value, or a path that exists: the elements
// are found or created and the last one's text replaced (compared first: exactly, or
// with line ends normalised when cdata is set; equal values change nothing). An empty
// or null value at a missing path creates nothing.
int keldon_conf_set_string(keldon_conf_cursor* cursor, const char* path, const char* value, int cdata,
                           int notify) noexcept;
// keldon_conf_set_string of the value in "%u" form.
int keldon_conf_set_uint(keldon_conf_cursor* cursor, const char* path, uint32_t value, int cdata,
                         int notify) noexcept;
// A "$" segment: 1. The elements are found or created (the last one's text removed) and
// a normalised deep copy of the node appended as its last child.
int keldon_conf_set_node(keldon_conf_cursor* cursor, const char* path, const keldon_xmlnode* node,
                         int notify) noexcept;
// keldon_conf_set_node at the destination of the node found at the source; 0 with
// ENOENT when there is none.
int keldon_conf_copy_node(keldon_conf_cursor* cursor, const char* destination, const char* source,
                          int notify) noexcept;
// Appends a copy of each child node of the source, in order, under the destination,
// stopping at the first copy that fails. 1 when every copy was made (also for a missing
// source, which copies nothing).
int keldon_conf_copy_children(keldon_conf_cursor* cursor, const char* destination, const char* source,
                              int notify) noexcept;
// 1 when a node is found at the path.
int keldon_conf_exists(keldon_conf_cursor* cursor, const char* path) noexcept;
// The smallest N from 0 such that path@N does not exist (the index a new element of
// that name would get); 0 on failure.
uint32_t keldon_conf_count(keldon_conf_cursor* cursor, const char* path) noexcept;
// Retained text of the node at the path; when it is missing or has no text, the
// default with a new reference (null stays null, last error 0). Null on failure.
keldon_string* keldon_conf_get_string_at(keldon_conf_cursor* cursor, const char* path,
                                         keldon_string* def) noexcept;
// Removes the node at the path with everything below it; a missing path changes
// nothing. 1 (0 only for EINVAL or ENOLCK).
int keldon_conf_delete(keldon_conf_cursor* cursor, const char* path, int notify) noexcept;
// Swaps two nodes of the same parent. 1 when swapped (also a node with itself, which
// modifies nothing); 0 and no change when either is missing (ENOENT) or the parents
// differ (EINVAL). With notify and modified: on_change for the first, then the second.
int keldon_conf_move_node(keldon_conf_cursor* cursor, const char* first, const char* second,
                          int notify) noexcept;

// ---- reports --------------------------------------------------------------------------

// Severity 0 does nothing; otherwise, under the lock, keldon_errlist_add with the
// cursor's report numbers, file, line, column and key. Keeps the caller's last error.
void keldon_conf_report(keldon_conf_cursor* cursor, int32_t severity, const char* message) noexcept;
// keldon_conf_report of the thread's last error text (at most 1023 characters).
void keldon_conf_report_last_error(keldon_conf_cursor* cursor, int32_t severity) noexcept;

// ---- exchange operations for persistent data -----------------------------------------
// With write_mode set they write the value under the name (plain text, the caller's
// notify flag) and return 1 (0 when the write fails); otherwise they read it as the
// typed readers do.

// Read: see keldon_conf_parse_u64; rejected: "Bad integer" and 0. Missing: default.
int keldon_conf_exchange_u64(keldon_conf_cursor* cursor, const char* name, uint64_t* value, uint64_t def,
                             int32_t severity, int notify) noexcept;
// Read as keldon_conf_get_uint. Missing: default.
int keldon_conf_exchange_uint(keldon_conf_cursor* cursor, const char* name, uint32_t* value, uint32_t def,
                              int32_t severity, int notify) noexcept;
// HTTP date. An unreadable one is reported as "Bad date" and still gives 1; a missing
// one leaves the date as it was (def is not used).
int keldon_conf_exchange_date(keldon_conf_cursor* cursor, const char* name, keldon_time* value,
                              const keldon_time* def, int32_t severity, int notify) noexcept;
// The same for an address: "Bad IP address".
int keldon_conf_exchange_ip(keldon_conf_cursor* cursor, const char* name, keldon_ip* value,
                            const keldon_ip* def, int32_t severity, int notify) noexcept;

// White space skipped, any run of "+" and "-" signs (each "-" turns the sign), then
// decimal digits. The value; *end after the digits. A negative number, no digits, or a
// value above 18446744073709551615 is rejected: 0 with *end = text (ERANGE for an
// overflow, else EINVAL). Characters after the digits are the caller's to refuse.
uint64_t keldon_conf_parse_u64(const char* text, const char** end) noexcept;

// A new string (the calling thread's current pool) in which every CR LF pair and every
// lone CR became LF. Null on failure.
keldon_string* keldon_conf_normalize_newlines(const char* text) noexcept;
