// The host module resdnld: protected download areas served through signed, time-limited
// links. An area maps a virtual path to a folder on disk and holds a secret; a link is
//   <virtual path>/<digest>/<time>/<file path below the folder>
// where time is the link's creation time in seconds since 1970-01-01 00:00:00 GMT as exactly
// eight hexadecimal digits (either case), and digest the 32 hexadecimal digits (either case)
// of the MD5 digest of the secret, the file's path beginning with "/", the time as written in
// the link and, for an area bound to client addresses, the client's address in text form
// (keldon_ipaddr_to_text), with nothing between them. Whoever knows the secret can make
// links; the server refuses altered or foreign links with 403, answers 410 once a link is
// older than the area's time-out, and otherwise sends the file as a static file (ranges,
// conditional requests, MIME type).
//
// The fixed width of the time keeps digits from moving between the file's path and the
// time under the same digest (which would make a link that never expires); for the same
// reason a link dated more than the area's time-out ahead of the server's clock is refused.
//
// The areas are read at start-up and only read afterwards: no lock.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_conf_cursor;
struct keldon_host;
struct keldon_string;
struct keldon_vector;

// Digits of a link's time field.
inline constexpr uint32_t KELDON_RESDNLD_TIME_DIGITS = 8;
// Time-out of an area that does not configure one, in seconds.
inline constexpr uint32_t KELDON_RESDNLD_DEFAULT_TIMEOUT = 300;

// One area (an element of the host's keldon_vector, attached under the host-level key
// "resdnld"); its strings live in the host's pool.
struct keldon_resdnld_area {
    keldon_string* virtual_path;  // trailing "/" removed, "/" when nothing is left
    keldon_string* real_path;     // absolute, trailing "/" removed
    keldon_string* secret;
    uint32_t timeout;  // seconds a link stays valid after its time
    int32_t by_ip;     // the digest covers the client's address
};

extern const keldon_module_def keldon_resdnld_module;

// Registers the host-level key "resdnld". 1/0 with the registry's error.
int keldon_resdnld_install(keldon_module_registries* registries) noexcept;
// Attaches the empty area list. 1/0: EINVAL, the pool's error.
int keldon_resdnld_conf_create(void* host) noexcept;
// The host's areas (borrowed keldon_vector of keldon_resdnld_area), or null.
keldon_vector* keldon_resdnld_areas(keldon_host* host) noexcept;

// Appends an area; a relative real path is made absolute against the working folder.
// 1/0: EINVAL without data or for a null or empty text, the working folder's or the pool's
// error.
int keldon_resdnld_add_area(keldon_host* host, const char* virtual_path, const char* real_path,
                            const char* secret, uint32_t timeout, int32_t by_ip) noexcept;
// Reads areas/area@N under the cursor: virtual, real and secret (an area without one of
// them is skipped), timeout (seconds, KELDON_RESDNLD_DEFAULT_TIMEOUT) and byiplimit (no);
// a bad number or Boolean (reported with severity 8) or a real path that cannot be made
// absolute fails. Adds keldon_resdnld_handler to host phase 2 at KELDON_HOOK_MIDDLE when
// an area was read. 1/0.
int keldon_resdnld_configure(void* host, keldon_conf_cursor* cursor) noexcept;

// The digest a link of the area carries for the file's path (beginning with "/"), the time
// text and, for a by-IP area, the client's address text (ignored otherwise): 32 lower-case
// hexadecimal digits appended to out. 1/0: EINVAL, the string's error.
int keldon_resdnld_sign(const keldon_resdnld_area* area, const char* file_path, const char* time_text,
                        const char* client, keldon_string* out) noexcept;

// Host phase 2. For a request under an area (the first, in configuration order, whose
// virtual path equals the path or is a folder prefix of it, with regard to case): 404 for
// fewer than three parts after the virtual path; 403 for a malformed or wrong digest, a
// malformed time, a file path that climbs above the folder, a by-IP area without a client
// address, or a time more than the time-out ahead; 410 once the time plus the time-out has
// passed; else the file is mapped (403, 404 or 500 when it cannot be examined; 403 for a
// directory) and sent with the static-file handler (500 when that does not handle it).
// 3 for those, 1 outside every area.
int keldon_resdnld_handler(void* request, void* unused) noexcept;
