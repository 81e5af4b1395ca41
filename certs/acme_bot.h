// The ACME bot: everything ACME in the server process (the accounts, the queue of orders,
// the certificate store, the log, the shared settings) and the "ACME Bot" thread that steps
// the orders until their certificates are stored and then asks the server to restart. The
// server core creates it at start-up from the certificates section of keldon.conf, queues
// one order per ACME host, installs the challenge responder, starts the thread after the
// hosts listen, and at the end stops it, waits until the thread has ended (which the thread
// shows as its last act) and frees the record after the server is taken down. One bot
// exists per server process; keldon_acme_bot_current points at it while the server runs.
//
// The challenge responder answers http-01 validation requests for
// "/.well-known/acme-challenge/" + the token of an order under test with the key
// authorization, on every host and port (a server phase 5 hook), and a host of its own on
// port 80 makes sure something listens there and refuses every other request.
//
// Locks: the bot's lock guards the lists, stopping, order_changes, language and server, and
// is taken before any order's or account's lock (the console's ACME status text lock comes
// before it). The thread holds it only to walk and sort the list and to check stopping; it
// releases it for every order step, so the console and the responder are never blocked by
// a CA request. Orders are appended during start-up only, so the list does not move while
// the thread runs. The console reads the lists and the records (certs/acme_order.h,
// certs/acme_account.h) holding the bot's lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "certs/acme_log.h"
#include "certs/acme_store.h"
#include "gateways/upstream_pool.h"
#include "runtime/thread.h"

struct keldon_acme_account;
struct keldon_acme_order;
struct keldon_httpd;
struct keldon_host;
struct keldon_lock;
struct keldon_mempool;
struct keldon_string;
struct keldon_vector;

// Defaults of the settings.
inline constexpr uint32_t KELDON_ACME_RENEWAL_DELTA = 2592000;
inline constexpr uint32_t KELDON_ACME_RESTART_DELTA = 3600;
inline constexpr uint32_t KELDON_ACME_RETRY_DELTA = 60;
// The grace of the restart the bot asks for once a certificate is stored.
inline constexpr int32_t KELDON_ACME_RESTART_GRACE_MS = 5000;
// The idle wait between passes, and how many idle passes make one cleaning of the store.
inline constexpr int32_t KELDON_ACME_IDLE_MS = 1000;
inline constexpr uint32_t KELDON_ACME_CLEAN_PASSES = 362;
inline constexpr const char* KELDON_ACME_RESPONDER_NAME = "ZIDIDiz Challenge Responder";

struct keldon_acme_bot {
    keldon_lock* lock;
    keldon_vector* accounts;  // of keldon_acme_account
    keldon_vector* orders;    // of keldon_acme_order
    keldon_thread* thread;    // the "ACME Bot" thread, or null
    uint32_t stopping;        // set to end the thread; also set by the thread as it ends
    uint32_t order_changes;   // incremented whenever an order is appended
    uint32_t renewal_delta;   // seconds
    uint32_t restart_delta;   // seconds
    keldon_acme_store store;
    keldon_httpd* server;         // set when the responder is installed
    keldon_acme_logger logger;    // every order's client points at it
    keldon_string* language;      // Accept-Language sent to the CA; empty: none
    uint32_t retry_delta;         // seconds; copied into each order
    keldon_upstream_proxy proxy;  // for every ACME request (port 0: direct)
    keldon_mempool* pool;
    keldon_host* responder;  // the port-80 host once installed (the server holds it)
    keldon_llevent ended;    // set as the thread's last act
    uint32_t ready;          // 1 once init succeeded
};

// The bot while the server runs (null otherwise), read by the challenge hook and the console.
extern std::atomic<keldon_acme_bot*> keldon_acme_bot_current;

// Lock, account and order lists, the store (logging through the bot's logger), empty
// language, the logger (no file, level 0), renewal delta 2592000, restart delta 3600, retry
// delta 0, proxy port 0, no thread, no server, stopping 0, order_changes 0. 1; 0 with
// everything made released.
int keldon_acme_bot_init(keldon_acme_bot* bot, keldon_mempool* pool) noexcept;
// Releases everything (orders, then accounts, the store, the logger). Only once the thread
// has ended (keldon_acme_bot_wait) or never started.
void keldon_acme_bot_free(keldon_acme_bot* bot) noexcept;
// language := the text, followed by ", en;q=0.5" unless it is exactly "en"; empty for null.
// 1/0.
int keldon_acme_bot_set_language(keldon_acme_bot* bot, const char* language) noexcept;
// Sets the log level, releases any open log file and opens the path for appending
// (keldon_file_open_owned). 1 when a file is open; 0 with the open's error.
int keldon_acme_bot_open_log(keldon_acme_bot* bot, const char* path, uint32_t level) noexcept;
// Appends a copy of an initialised account record, which then belongs to the bot. 1/0.
int keldon_acme_bot_add_account(keldon_acme_bot* bot, const keldon_acme_account* account) noexcept;
// Under the lock: when a queued order has the same first host name (ignoring case), the two
// copy paths (null: empty) go to that order and this one is not queued (the caller frees
// it); otherwise they go to this one, which is named "Order #%d" (its position from 1) and
// appended: the record then belongs to the bot and the caller's copy is emptied, so that
// freeing it does nothing. A pair of paths the order has already is not added twice. 1/0.
int keldon_acme_bot_queue_order(keldon_acme_bot* bot, keldon_acme_order* order, const char* key_copy,
                                const char* cert_copy) noexcept;
// Under the lock, starts the thread in the calling thread's base pool. 1/0.
int keldon_acme_bot_start(keldon_acme_bot* bot) noexcept;
// Under the lock, sets stopping and asks the thread to stop (keldon_thread_cancel), so that
// its idle wait and a CA request in progress end at once. Returns at once. 1; 0 when the
// lock cannot be taken.
int keldon_acme_bot_stop(keldon_acme_bot* bot) noexcept;
// Waits up to ms for the thread to end. 1 when it has ended or never started; 0 after the
// time-out (the record must then not be freed).
int keldon_acme_bot_wait(keldon_acme_bot* bot, uint32_t ms) noexcept;
// The bot's lock for the console. 1/0.
int keldon_acme_bot_lock(keldon_acme_bot* bot) noexcept;
int keldon_acme_bot_unlock(keldon_acme_bot* bot) noexcept;
// Under the lock, appends for each order i in list order "t" i (state 5), "e" i (an error
// state) or "r" i (state 14); nothing for other states. 1; 0 for a null bot or a lock that
// cannot be taken.
int keldon_acme_bot_status_string(keldon_acme_bot* bot, keldon_string* out) noexcept;

// The thread's routine (argument: the bot). Each pass, under the lock, sorts the orders by
// run date when one was appended, then steps them in order with the lock released around
// each step; a stored certificate in state 15 logs the restart request and stops the
// server with KELDON_ACME_RESTART_GRACE_MS; without a working order the thread waits
// KELDON_ACME_IDLE_MS (a wake-up poll that a stop ends at once), cleaning the store on the
// first idle pass and every KELDON_ACME_CLEAN_PASSES-th after. At the end it logs "ACME Bot
// is stopping", sets stopping, closes the log file and, last, sets ended.
void keldon_acme_bot_thread(void* bot) noexcept;

// ---- the challenge responder ---------------------------------------------------------------

// Under the bot's lock records the server in the bot; when a queued order answers http-01
// automatically, installs once the server phase 5 hook and a host on port 80 bound to every
// address, without TLS, enabled and a fallback (a configured host on port 80 that takes the
// requests comes first), named KELDON_ACME_RESPONDER_NAME, whose host phase 0 hook refuses
// everything. 1 (also when nothing is installed); 0 when a step failed (the host released).
int keldon_acme_responder_install(keldon_acme_bot* bot, keldon_httpd* server) noexcept;
// Server phase 5: a GET for KELDON_ACME_CHALLENGE_PATH + the http-01 token of an order in
// states 5 to 7 whose identifier is the request's host name (ignoring case) is answered 200
// with the key authorization, logged at level 5 under the tag "HTTPResponder", and an order
// still in state 5 moves to 6. 3 when an order matched, else 1. Other requests cost one
// prefix test.
int keldon_acme_challenge_hook(void* request, void* unused) noexcept;
// Host phase 0 of the responder host: status 403. 3.
int keldon_acme_responder_deny(void* request, void* unused) noexcept;
