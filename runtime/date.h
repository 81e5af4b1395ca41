// Calendar dates and the tick clock.
//
// keldon_date is a broken-down UTC (or local) date. Converting a record to a time value
// is the library's own closed-form arithmetic and always reads the six calendar fields
// as UTC, whatever the zone label says; only the way back (time value to record) uses
// the system's reentrant gmtime/localtime. Time values are signed 64-bit Unix seconds.
//
// Valid range of the record functions: years 1900 to 9999 and instants from
// 1970-01-01 00:00:00 UTC up to, not including, 10000-01-01 00:00:00 UTC. Fields are
// not validated otherwise: day 31 of April or hour 24 run over into the next unit; a
// month outside 0-11 fails.
//
// Record functions (keldon_date_*) report failure by their result only and set no last
// error. Object functions (keldon_time_*, keldon_timestamp_*) set the thread's last
// error: EINVAL for null arguments, ERANGE for dates out of range or unparsable texts,
// E2BIG for strftime failures. Every function may run on any thread.
//
// The tick clock counts whole seconds of CLOCK_MONOTONIC since keldon_clock_init, so a
// step of the wall clock moves neither it nor the time-outs built on it.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_mempool;
struct keldon_string;

struct keldon_date {
    int32_t hour;     // 0-23
    int32_t minute;   // 0-59
    int32_t second;   // 0-60
    int32_t month;    // 0 = January ... 11 = December
    int32_t day;      // 1-31
    int32_t weekday;  // 0 = Sunday; output only, never read to compute a time
    int32_t yearday;  // 0-365; output only
    int32_t year;     // full year
    char zone[64];    // "GMT" for UTC dates, else the system's local abbreviation; a label only
};
static_assert(sizeof(keldon_date) == 8 * 4 + 64, "keldon_date layout");

// Buffer sizes of the two fixed formats, terminator included.
inline constexpr int KELDON_DATE_HTTP_SIZE = 30;  // "Sun, 06 Nov 1994 08:49:37 GMT"
inline constexpr int KELDON_DATE_CLF_SIZE = 27;   // "10/Oct/2000:13:55:36 -0700"

// Modes of keldon_time_format and keldon_time_format_buf.
inline constexpr int KELDON_TIME_HTTP = 0;  // any mode but 1
inline constexpr int KELDON_TIME_CLF = 1;

// ---- plain records --------------------------------------------------------------------

// Fills every field from the time value (null: now), as local time with the system's zone
// abbreviation when local is set, else as UTC with zone "GMT". 1/0 (the system cannot
// convert the value).
int keldon_date_from_time(keldon_date* d, const int64_t* t, int local) noexcept;
// Unix time of the record read as UTC. 1/0: outside the valid range (out unchanged).
int keldon_date_to_time(const keldon_date* d, int64_t* out) noexcept;
// The same as a signed 32-bit value: 0 when the year is outside 1900-2038 or the instant
// lies before 1970 or past 2038-01-19 03:14:07 UTC.
int keldon_date_to_time32(const keldon_date* d, int32_t* out) noexcept;
// Writes the RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT") into a buffer of at least
// KELDON_DATE_HTTP_SIZE bytes; fields are normalised and the day name computed, not read.
// 1/0; on failure the buffer holds "".
int keldon_date_format_http(const keldon_date* d, char* buf) noexcept;
// Writes the common-log date of the instant in local time ("10/Oct/2000:13:55:36 -0700")
// into a buffer of at least KELDON_DATE_CLF_SIZE bytes. 1/0; on failure the buffer holds "".
int keldon_date_format_clf(const keldon_date* d, char* buf) noexcept;
// Parses an RFC 1123, RFC 850 or asctime date (after a leading word that is skipped,
// whatever it is); the zone word is ignored and the time taken as UTC. 1: the record
// holds the normalised UTC date with zone "GMT". 0: it may hold partly parsed values.
// Reads nothing past the text's terminator; a null text gives 0.
int keldon_date_parse_http(keldon_date* d, const char* text) noexcept;
// Difference (a - b, clamped to int) of the first of year, month, day, hour, minute,
// second that differs; 0 when all six are equal. Null records compare as equal.
int keldon_date_compare(const keldon_date* a, const keldon_date* b) noexcept;
// The current UTC date, zone "GMT". 1/0.
int keldon_date_now(keldon_date* d) noexcept;
// Seconds a - b. 1/0: either record is out of range, or the difference does not fit.
int keldon_date_diff(const keldon_date* a, const keldon_date* b, int32_t* out) noexcept;
// Sign-correct a - b clamped to the int32 range: the low-32-bit difference for values
// less than 2^31 seconds apart.
int32_t keldon_time_value_compare(int64_t a, int64_t b) noexcept;
// Adds the seconds in place; null does nothing.
void keldon_time_value_add(int64_t* t, int32_t seconds) noexcept;

// ---- date and timestamp objects -------------------------------------------------------

// A library object holding one date. A new one is not initialised: set it first.
struct keldon_time : keldon_object {
    keldon_date date;
};

// A library object holding one Unix time in seconds.
struct keldon_timestamp : keldon_object {
    int64_t value;
};

// New objects in the pool (null: the heap) with the object flags; one reference for the
// caller. Null with the pool's error.
keldon_time* keldon_time_new(keldon_mempool* pool, uint32_t flags) noexcept;
keldon_timestamp* keldon_timestamp_new(keldon_mempool* pool, uint32_t flags) noexcept;

// 1/0 unless noted; EINVAL for a null object or required argument.
int keldon_time_copy(keldon_time* dst, const keldon_time* src) noexcept;
// The current UTC date. ERANGE when the system cannot convert it.
int keldon_time_now(keldon_time* t) noexcept;
// Copies the record in unchanged, without validation.
int keldon_time_set_record(keldon_time* t, const keldon_date* d) noexcept;
// From a time value as UTC; every failure (also a failed conversion) sets EINVAL.
int keldon_time_set_time(keldon_time* t, int64_t value) noexcept;
// From the timestamp's value, as local time (local 1) or UTC (0). ERANGE: not convertible.
int keldon_time_set_timestamp(keldon_time* t, const keldon_timestamp* ts, int local) noexcept;
// Reads the record as UTC and replaces it with the same instant in local time, with the
// local zone name. ERANGE out of range (the date unchanged).
int keldon_time_to_local(keldon_time* t) noexcept;
// Adds the seconds and converts back as UTC, labelled "GMT". A date out of range gives
// 0 without an error code, the date unchanged.
int keldon_time_add_seconds(keldon_time* t, int32_t seconds) noexcept;
// Seconds a - b as keldon_date_diff. A failed conversion gives 0 without an error code.
int keldon_time_diff(const keldon_time* a, const keldon_time* b, int32_t* out) noexcept;
// As keldon_date_compare; 0 and EINVAL when either is null.
int keldon_time_compare(const keldon_time* a, const keldon_time* b) noexcept;
// Field by index: 0 second, 1 minute, 2 hour, 3 day, 4 weekday, 5 month (0-11), 6 year.
// -1 and EINVAL for any other index or a null date.
int32_t keldon_time_field(const keldon_time* t, int index) noexcept;
// Parses an HTTP date (keldon_date_parse_http); only success changes the date. ERANGE
// for a text that does not parse.
int keldon_time_parse(keldon_time* t, const char* text) noexcept;
// Appends the common-log date (mode KELDON_TIME_CLF) or the HTTP date (any other mode).
// ERANGE when the date cannot be formatted (nothing appended); else the append's result.
int keldon_time_format(const keldon_time* t, keldon_string* s, int mode) noexcept;
// The same into a caller's buffer of KELDON_DATE_CLF_SIZE (mode 1) or
// KELDON_DATE_HTTP_SIZE bytes; "" in the buffer on failure.
int keldon_time_format_buf(const keldon_time* t, char* buf, int mode) noexcept;
// Appends the date formatted by a strftime pattern (null or "": "%A, %d-%b-%Y %H:%M:%S
// %Z"). %a %A %b %B %p %c %x %X are fixed English texts, %z and %Z the record's zone
// name, %e the day in two columns; the rest is the system's strftime in the "C" locale.
// E2BIG when the result is empty or longer than 1019 bytes (nothing appended).
int keldon_time_strftime(const keldon_time* t, keldon_string* s, const char* pattern) noexcept;

// The date's Unix time (record read as UTC). ERANGE outside the valid range.
int keldon_timestamp_set_time(keldon_timestamp* ts, const keldon_time* t) noexcept;
// As keldon_time_value_compare; 0 and EINVAL when either is null.
int32_t keldon_timestamp_compare(const keldon_timestamp* a, const keldon_timestamp* b) noexcept;

// ---- tick clock -----------------------------------------------------------------------

// Records the start once; later calls do nothing. keldon_init calls it before any other
// thread exists.
void keldon_clock_init() noexcept;
// Milliseconds since the start, advancing in steps of 1000 and wrapping modulo 2^32
// (about 49.7 days): compare differences of recent readings only.
uint32_t keldon_clock_ms() noexcept;
// The same count advancing every millisecond, for waits shorter than a second; the
// offset below moves it too.
uint32_t keldon_clock_fine_ms() noexcept;
// Whole seconds since the start.
uint32_t keldon_clock_seconds() noexcept;
// Moves the readings by a number of seconds from now on (0 restores the real clock), so
// tests of rules on idle and elapsed times need not wait. Any thread; readings taken
// before the change are not adjusted.
void keldon_clock_set_offset(int32_t seconds) noexcept;
