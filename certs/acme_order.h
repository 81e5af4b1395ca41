// ACME orders: one certificate for the names of one host. The order makes sure its account
// is known to the CA, asks for a new order, answers one challenge per name (http-01 by the
// server itself or by hand, dns-01 by hand), finalizes with a signing request for a fresh
// RSA 2048 key, downloads the chain, stores chain and key as a "*.acme.crt" file of the key
// store (and the configured copies) and finally asks for a restart, so that the host serves
// the new certificate. The server core prepares one order per ACME host and queues it with
// the bot (certs/acme_bot.h), whose thread steps it; the console shows orders and drives
// the manual steps through the predicates and actions below.
//
// The state machine: each step runs one state's action, which yields the next state, a
// pause and the result. A request that fails inside a step gives state 34 when the CA
// answered something unusable (an ACME error), else 33 with a pause of retry_delta. Every
// answer is judged: outside 2xx, not a JSON object, or without what the step needs
// ("finalize", the order's Location, a polled "status", the certificate URL, a chain that
// parses and belongs to the new key) ends in 34, so no step posts to an empty URL or
// polls without end.
//
// Threads: steps run on the ACME bot thread without the bot's lock. The state, the
// challenge slots, identifier, chosen_challenge, stall_until, the errors and the copies of
// the problem change under the order's lock, which the console's predicates and actions
// and the challenge responder take too, always after the bot's lock. names, run_date,
// restart_date, cert_expiry and has_cert are set before the bot starts and never change.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "certs/acme_client.h"

struct keldon_acme_account;
struct keldon_acme_bot;
struct keldon_array;
struct keldon_lock;
struct keldon_mempool;
struct keldon_string;
struct keldon_strmap;
struct keldon_time;

// States; every state above 31 is an error state.
inline constexpr int32_t KELDON_ACME_ORDER_QUEUED = 0;
inline constexpr int32_t KELDON_ACME_ORDER_ACCOUNT = 1;
inline constexpr int32_t KELDON_ACME_ORDER_NEWORDER = 2;
inline constexpr int32_t KELDON_ACME_ORDER_AUTHZ = 3;
inline constexpr int32_t KELDON_ACME_ORDER_CHALLENGES_REQUEST = 4;
inline constexpr int32_t KELDON_ACME_ORDER_CHALLENGES_READY = 5;
inline constexpr int32_t KELDON_ACME_ORDER_CHALLENGE_TEST = 6;
inline constexpr int32_t KELDON_ACME_ORDER_CHALLENGE_WAITING = 7;
inline constexpr int32_t KELDON_ACME_ORDER_CHALLENGE_VALID = 8;
inline constexpr int32_t KELDON_ACME_ORDER_CHALLENGE_FAILED = 9;
inline constexpr int32_t KELDON_ACME_ORDER_CHECK_PKEY = 10;
inline constexpr int32_t KELDON_ACME_ORDER_CSR_SUBMIT = 11;
inline constexpr int32_t KELDON_ACME_ORDER_CERT_WAITING = 12;
inline constexpr int32_t KELDON_ACME_ORDER_CERT_GET = 13;
inline constexpr int32_t KELDON_ACME_ORDER_CERT_READY = 14;
inline constexpr int32_t KELDON_ACME_ORDER_RESTART_REQUIRED = 15;
inline constexpr int32_t KELDON_ACME_ORDER_ACCOUNT_ISSUE = 32;
inline constexpr int32_t KELDON_ACME_ORDER_NETWORK_ERROR = 33;
inline constexpr int32_t KELDON_ACME_ORDER_PROTOCOL_ERROR = 34;
inline constexpr int32_t KELDON_ACME_ORDER_ALL_CHALLENGES_FAILED = 35;
inline constexpr int32_t KELDON_ACME_ORDER_NO_SUITABLE_CHALLENGES = 36;
inline constexpr int32_t KELDON_ACME_ORDER_USER_ABORT = 64;

// Challenge kinds and modes.
inline constexpr uint32_t KELDON_ACME_CHALLENGE_NONE = 0;
inline constexpr uint32_t KELDON_ACME_CHALLENGE_HTTP01 = 1;
inline constexpr uint32_t KELDON_ACME_CHALLENGE_DNS01 = 2;
inline constexpr uint32_t KELDON_ACME_MODE_DISABLED = 0;
inline constexpr uint32_t KELDON_ACME_MODE_AUTO = 1;
inline constexpr uint32_t KELDON_ACME_MODE_MANUAL = 2;

// The size of the certificate key an order makes.
inline constexpr int KELDON_ACME_CERT_KEY_BITS = 2048;

// The path under which http-01 answers are served.
inline constexpr const char* KELDON_ACME_CHALLENGE_PATH = "/.well-known/acme-challenge/";

// One challenge slot of an order.
struct keldon_acme_challenge {
    uint32_t kind;         // KELDON_ACME_CHALLENGE_*: prepared for http-01 or dns-01
    keldon_string* token;  // the challenge's token
    keldon_string* value;  // http-01: the key authorization; dns-01: the TXT record value
    int32_t index;         // the challenge's index in the authorization; -1 none
    uint32_t mode;         // KELDON_ACME_MODE_*
};

// One element of the bot's order list. Library objects on the heap, never null after init
// unless noted.
struct keldon_acme_order {
    keldon_mempool* pool;          // the pool given at init
    keldon_lock* lock;             // see the thread rule above
    keldon_acme_account* account;  // the bot's account the order uses
    EVP_PKEY* cert_key;            // key of the new certificate (state 10), or null
    keldon_string* stored_file;    // store name of the file written in state 13, or null
    keldon_array* names;           // of keldon_string, the host's order; the first names the order
    keldon_time* run_date;         // not started before
    keldon_time* restart_date;     // no automatic restart before
    keldon_time* cert_expiry;      // of the certificate stored already for the names
    uint32_t has_cert;             // cert_expiry is valid
    int32_t state;
    keldon_time* state_since;   // when the current state was first stepped
    uint32_t state_steps;       // steps in the current state
    int32_t chosen_challenge;   // index of the challenge being tested; -1 none
    keldon_string* identifier;  // DNS name of the authorization being worked on
    keldon_string* finalize_url;
    keldon_string* order_url;
    keldon_string* certificate_url;
    keldon_strmap* order_doc;  // the new-order answer
    int32_t authz_index;       // next "authorizations@%d"
    keldon_string* authz_url;
    keldon_strmap* authz_doc;  // the current authorization (also the finalize answer)
    keldon_string* chain;      // as downloaded
    keldon_acme_client client;
    keldon_acme_challenge http01;
    keldon_acme_challenge dns01;
    keldon_string* challenge_error_type;    // "error.type" of a failed challenge
    keldon_string* challenge_error_detail;  // "error.detail" of a failed challenge
    keldon_string* problem_type;            // the CA's problem when the order entered its error state
    keldon_string* problem_detail;
    keldon_string* name;        // "Order #%d", given when queued; the order's log tag
    uint32_t library_error;     // of the last failed request
    int32_t acme_error;         // of the last failed request
    keldon_time* stall_until;   // not stepped before
    uint32_t retry_delta;       // pause before retrying after a network error, seconds
    keldon_array* key_copies;   // of keldon_string: paths the new key is copied to
    keldon_array* cert_copies;  // of keldon_string: paths the new chain is copied to
};

// ---- preparation (server core, before the bot starts) ---------------------------------------

// Lock, empty lists and texts, run_date, restart_date and stall_until now, state 0,
// chosen_challenge -1, both slots empty with index -1 and mode 0, an empty client. 1; 0 with
// everything released.
int keldon_acme_order_init(keldon_acme_order* order, keldon_mempool* pool) noexcept;
// Releases everything (the client and cert_key included) and unbinds the account. A record
// emptied by keldon_acme_bot_queue_order gives nothing to free.
void keldon_acme_order_free(keldon_acme_order* order) noexcept;
// The vector's element routine: keldon_acme_order_free. 1.
int keldon_acme_order_free_element(void* order) noexcept;
// Appends a copy of the name. 1/0.
int keldon_acme_order_add_name(keldon_acme_order* order, const char* name) noexcept;
// Points the client's logger and proxy at the bot's, then binds the bot's account whose
// name equals the given one exactly. 1; 0 with ENOENT when the bot has no such account.
int keldon_acme_order_set_account(keldon_acme_order* order, keldon_acme_bot* bot, const char* name) noexcept;
// Moves the order to the account (null: none): the old one's order_count decremented (not
// below 0), the new one's incremented, each under its lock. 1 when an account is bound.
int keldon_acme_order_bind_account(keldon_acme_order* order, keldon_acme_account* account) noexcept;
// Copies the date and sets has_cert. 1/0.
int keldon_acme_order_set_cert_expiry(keldon_acme_order* order, const keldon_time* date) noexcept;
int keldon_acme_order_set_run_date(keldon_acme_order* order, const keldon_time* date) noexcept;
int keldon_acme_order_set_restart_date(keldon_acme_order* order, const keldon_time* date) noexcept;

// ---- stepping (bot thread) ------------------------------------------------------------------

// One step at the date now with the language (null: none). 1 when the order is at rest
// (states 14, 15, 32 to 36 and 64), 0 while it works or waits. An order stalled past now
// returns 0 at once. A step interrupted because the thread was asked to stop leaves the
// state as it was.
int keldon_acme_order_step(keldon_acme_order* order, const keldon_time* now, const char* language) noexcept;

// The pause after the n-th poll (from 1) of a pending challenge: ((n x 2 - 2) / 5) x 5 + 3
// seconds, at most retry_delta when that is not 0.
uint32_t keldon_acme_challenge_pause(uint32_t steps, uint32_t retry_delta) noexcept;

// ---- console and responder: under the order's lock (the value in brackets when it cannot
// be taken) --------------------------------------------------------------------------------

int keldon_acme_order_is_ready_for_challenge(keldon_acme_order* order) noexcept;  // state 5 [0]
int keldon_acme_order_is_challenging(keldon_acme_order* order) noexcept;          // 5, 6 or 7 [0]
int keldon_acme_order_is_challenge_waiting(keldon_acme_order* order) noexcept;    // 7 [0]
int keldon_acme_order_is_challenge_failed(keldon_acme_order* order) noexcept;     // 9 [1]
int keldon_acme_order_is_cert_ready(keldon_acme_order* order) noexcept;           // 14 [0]
int keldon_acme_order_needs_restart(keldon_acme_order* order) noexcept;           // 15 [1]
int keldon_acme_order_is_idle(keldon_acme_order* order) noexcept;                 // 0, 5 or 7 [0]
int keldon_acme_order_has_error(keldon_acme_order* order) noexcept;               // above 31 [1]
// The state; -1 when the lock cannot be taken.
int32_t keldon_acme_order_state(keldon_acme_order* order) noexcept;
// In state 5: chosen_challenge = index, state 6; whether it happened [0].
int keldon_acme_order_start_challenge_test(keldon_acme_order* order, int32_t index) noexcept;
// State 9 becomes 4. 1.
int keldon_acme_order_retry_challenge(keldon_acme_order* order) noexcept;
// A state above 31 (64 included) becomes 0. 1.
int keldon_acme_order_retry(keldon_acme_order* order) noexcept;
// A state up to 31 becomes 64, stall_until now minus 60 seconds. 1.
int keldon_acme_order_abort(keldon_acme_order* order) noexcept;
// In state 32 the account's acme_error, else the order's.
int32_t keldon_acme_order_error_code(keldon_acme_order* order) noexcept;
// In states 1 and 32 the account's state name, else the order's. Static text.
const char* keldon_acme_order_display_state(keldon_acme_order* order) noexcept;
// "ACME_ORDER_STATE_QUEUED" ... for a state code, "acme_order_unknown_state" for another.
const char* keldon_acme_order_state_text(int32_t state) noexcept;
// Appends the error description: in state 32 the account's; in other error states the
// library error's text, " - " when a detail or type follows, then the detail and " (" type
// ")" (the type alone without detail), taken from the failed challenge when it has a type,
// else from the CA's problem. 1 [1].
int keldon_acme_order_error_text(keldon_acme_order* order, keldon_string* out) noexcept;
