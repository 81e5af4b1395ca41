// ACME accounts: the identity under which the bot asks a certificate authority for
// certificates (a name, the CA's directory URL, a contact e-mail, an RSA key of the key
// store). The state machine creates the account at the CA (agreeing to its terms of
// service) the first time an order needs it, then lends its key identifier to every order
// using it. Accounts come from the certificates section of keldon.conf and live in the
// bot's account list (certs/acme_bot.h) as long as the bot; orders step them through their
// own ACME client.
//
// Threads: steps run on the ACME bot thread only. The console reads an account while
// holding the bot's lock; the fields a step changes (state, the error fields, kid,
// directory_copy, order_count) change under the account's own lock, and readers take it
// too (the functions below do).
#pragma once

#include <cstdint>

struct keldon_acme_client;
struct keldon_lock;
struct keldon_mempool;
struct keldon_string;
struct keldon_strmap;

// States; every state above 15 is an error state.
inline constexpr int32_t KELDON_ACME_ACCOUNT_QUEUED = 0;
inline constexpr int32_t KELDON_ACME_ACCOUNT_NEWPKEY = 1;
inline constexpr int32_t KELDON_ACME_ACCOUNT_NEWACCOUNT = 2;
inline constexpr int32_t KELDON_ACME_ACCOUNT_READY = 3;
inline constexpr int32_t KELDON_ACME_ACCOUNT_NEW_TERMSOFSERVICE = 16;
inline constexpr int32_t KELDON_ACME_ACCOUNT_EXTERNAL_ACCOUNT_REQUIRED = 17;
inline constexpr int32_t KELDON_ACME_ACCOUNT_NETWORK_ERROR = 18;
inline constexpr int32_t KELDON_ACME_ACCOUNT_PROTOCOL_ERROR = 19;
inline constexpr int32_t KELDON_ACME_ACCOUNT_PKEY_ERROR = 20;

// One element of the bot's account list. Strings are library objects on the heap, never
// null after init (kid and the problem texts empty until known).
struct keldon_acme_account {
    keldon_mempool* pool;             // the pool given at init
    keldon_lock* lock;                // guards state, the error fields, order_count, kid, directory_copy
    keldon_string* name;              // configuration "name"; also the account's log tag
    keldon_string* directory_url;     // configuration "directory"
    keldon_string* email;             // configuration "email"
    keldon_string* key_file;          // key store file of the account's private key
    keldon_string* kid;               // the account URL once the CA knows the account; empty until then
    keldon_strmap* directory_copy;    // the directory as the client that made the account fetched it
    keldon_string* terms_of_service;  // the directory's "meta.termsOfService", for display
    int32_t state;
    uint32_t library_error;         // of a failed step
    keldon_string* problem_detail;  // "detail" of the CA's last problem
    keldon_string* problem_type;    // "type" of the CA's last problem
    int32_t acme_error;             // ACME error of the last failure
    int32_t order_count;            // orders bound to the account, never below 0
};

// Copies the texts, makes the lock and an empty directory_copy, empty terms and problem
// texts, state 0, errors 0, order_count 0 (kid: a copy of the given one, or empty). 1; 0
// with everything released (EINVAL for a null account or text, ENOMEM, ENOLCK). The server
// core then hands the record to keldon_acme_bot_add_account, which copies it.
int keldon_acme_account_init(keldon_acme_account* account, keldon_mempool* pool, const char* name,
                             const char* directory_url, const char* email, const char* key_file,
                             const char* kid) noexcept;
// Releases every string, the dictionary and the lock (fields left null).
void keldon_acme_account_free(keldon_acme_account* account) noexcept;
// The vector's element routine: keldon_acme_account_free. 1.
int keldon_acme_account_free_element(void* account) noexcept;

// One step on the client of the order that needs the account: at most one transition.
// 1 when the account is settled (ready or in an error state: read state), 0 when it moved
// on and needs more steps. A client without directory URL or key is initialised first
// (with the account's URL and key file, the client's logger and the language); a key that
// cannot be loaded or is not RSA gives state 20 at once. State 2 fetches the directory,
// posts {"termsOfServiceAgreed": true, "contact": ["mailto:" email]} (the e-mail
// JSON-escaped) to "newAccount", takes the answer's Location as the kid (none: ACME error
// 4), posts the same to the kid and, on success, keeps kid and directory: state 3. A
// failure without ACME error gives 18, one with an ACME error 19 with the problem's detail
// and type. In states 3 and 16 to 20 the client gets the kid (and, when it holds a
// directory, the directory copy) and the result is 1. State changes are logged at level 10,
// error states with their description at level 1.
int keldon_acme_account_step(keldon_acme_account* account, keldon_acme_client* client,
                             const char* language) noexcept;

// State above 15; 1 when the lock cannot be taken.
int keldon_acme_account_has_error(keldon_acme_account* account) noexcept;
// The state under the lock; -1 for a null account or a lock that cannot be taken.
int32_t keldon_acme_account_state(keldon_acme_account* account) noexcept;
// "ACME_ACCOUNT_STATE_QUEUED" ... "ACME_ACCOUNT_STATE_PKEY_ERROR" for the account's
// state, "acme_account_unknown_state" for another. Static text.
const char* keldon_acme_account_state_name(keldon_acme_account* account) noexcept;
// The same for a state code.
const char* keldon_acme_account_state_text(int32_t state) noexcept;
// In an error state, appends (under the lock) the library error's text, " - " when a
// problem is known, then the problem: type " (" detail ")", or the detail alone when there
// is no type. Appends nothing in other states. 1 (0 for null arguments).
int keldon_acme_account_error_text(keldon_acme_account* account, keldon_string* out) noexcept;
// order_count under the lock; 0 for a null account.
int32_t keldon_acme_account_order_count(keldon_acme_account* account) noexcept;
