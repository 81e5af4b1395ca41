// The host module customerrors: replaces the engine's built-in error page by a page of the
// host's choosing, per status code with a default for every status without its own entry.
// A page URI beginning with "/" is fetched with an internal GET request on the same host and
// sent with the error status (a page answered with 200 keeps the error status; another
// status from 201 to 399 replaces it), together with the page's headers; any other URI is
// an address elsewhere, to which the client is redirected with 302. A page that cannot be
// fetched, or answers with a status outside 200 to 399, leaves the engine's page in place.
//
// Every 401 answer of a host with this hook waits one second first (only that request's
// thread waits), to slow down password guessing; the wait happens once per client request,
// not again for pages fetched on its behalf.
//
// The record is filled on the start-up thread and only read afterwards: no lock.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_conf_cursor;
struct keldon_host;
struct keldon_object;
struct keldon_string;
struct keldon_strmap;

// Pages are looked up for requests with at most this many parent requests.
inline constexpr int32_t KELDON_CUSTOMERRORS_MAX_DEPTH = 16;
// Wait before every 401 answer, in milliseconds.
inline constexpr int32_t KELDON_CUSTOMERRORS_401_DELAY_MS = 1000;

// The host's data, attached under the host-level key "customerrors"; its members live in the
// host's pool.
struct keldon_customerrors_conf {
    keldon_strmap* pages;         // status in decimal -> page URI; only statuses of 400 and above
    keldon_string* default_page;  // page for every error status without an entry, or null
};

extern const keldon_module_def keldon_customerrors_module;

// Registers the host-level key "customerrors" with keldon_customerrors_data_free. 1/0 with
// the registry's error.
int keldon_customerrors_install(keldon_module_registries* registries) noexcept;
// Attaches an empty page list and no default page. 1/0: EINVAL, the pool's error.
int keldon_customerrors_conf_create(void* host) noexcept;
// The key's free routine: releases both members and gives the block back to the host's pool.
void keldon_customerrors_data_free(void* value, keldon_object* owner) noexcept;
// The host's data (borrowed), or null (last error kept).
keldon_customerrors_conf* keldon_customerrors_get(keldon_host* host) noexcept;

// Stores the URI for a status of 400 or above (the first stored for a status is used; an
// empty URI stores nothing); statuses up to 399 are ignored. 1/0: EINVAL without data or for a null
// URI, the list's error.
int keldon_customerrors_add(keldon_host* host, uint32_t status, const char* uri) noexcept;
// Replaces the default page (null or empty: none). 1/0: EINVAL without data, the pool's
// error.
int keldon_customerrors_set_default(keldon_host* host, const char* uri) noexcept;
// Reads the section under the cursor: default, and errors/error@N with status and url (an
// entry with an empty url, a status of 0 or a malformed status, reported as "Bad integer"
// with severity 4, is skipped). Adds keldon_customerrors_handler to host phase 5 at
// KELDON_HOOK_MIDDLE when a default page was set or an entry accepted. 1/0.
int keldon_customerrors_configure(void* host, keldon_conf_cursor* cursor) noexcept;

// Host phase 5: 3 when it answered with a custom page or a redirect, 1 to let the engine
// write its own page (no page for the status, a page that failed, a status below 400 other
// than 200, or a request nested too deep).
int keldon_customerrors_handler(void* request, void* unused) noexcept;
