// The key store's pages: private keys (generated or imported, listed with their type,
// shown as type, size and SHA-256 fingerprint, never as PEM), certificate chains (imported
// from a certification authority's PEM texts or made self-signed), the certificate
// signing request, and the drop-downs that choose a key, a certificate or a country.
// Keys are named by certificates and ACME accounts, certificates by hosts and the
// console's TLS settings: renaming rewrites those references, and an item that something
// still refers to offers no delete button and refuses a posted delete. Key and chain
// files are written whole into the key store (keys mode 0600); a failure shows "Key
// creation failed" or "Certificate creation failed" with the TLS library's reason and
// leaves keldon.conf and the store as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "console/lists.h"
#include "console/widget.h"

// A list row that knows whether anything refers to its item (set by its values).
struct keldon_wrefitem : keldon_wlistitem {
    int32_t deletable;
};

// The rows' buttons: edit, then delete only when nothing refers to the item (else an
// empty cell); two action columns.
keldon_array* keldon_wrefitem_action_buttons(keldon_wlistitem* item) noexcept;
int32_t keldon_wrefitem_action_count(keldon_wlistitem* item) noexcept;

void keldon_wsslpkeys_factory(keldon_wobject* w) noexcept;
void keldon_wsslpkeyitem_factory(keldon_wobject* w) noexcept;
void keldon_wsslpkeyitemautoform_factory(keldon_wobject* w) noexcept;
void keldon_wsslpkeycertdellistitemform_factory(keldon_wobject* w) noexcept;
void keldon_wsslpkeydump_factory(keldon_wobject* w) noexcept;

void keldon_wsslcert_factory(keldon_wobject* w) noexcept;
void keldon_wsslcertitem_factory(keldon_wobject* w) noexcept;
void keldon_wsslcertautoform_factory(keldon_wobject* w) noexcept;
void keldon_wsslcsrautoform_factory(keldon_wobject* w) noexcept;
void keldon_wsslcsr_factory(keldon_wobject* w) noexcept;
void keldon_wsslcertinfo_factory(keldon_wobject* w) noexcept;
void keldon_wsslcertdump_factory(keldon_wobject* w) noexcept;
void keldon_wcountrycode_factory(keldon_wobject* w) noexcept;

// Counts the elements prefix + N (N from 0 while they exist; absolute paths of the
// console's cursor) whose value at prefix + N + sub equals the name exactly, and writes
// the new name there when one is given (notified). With a filter sub-path and value, an
// element whose value at the filter sub-path differs is skipped.
uint32_t keldon_conf_rename_references(const char* prefix, const char* sub, const char* name,
                                       const char* new_name, const char* filter_sub,
                                       const char* filter_value) noexcept;
// The store file of the key with that name (exactly), or none.
std::optional<std::string> keldon_pkey_file_by_name(const std::string& name);

// How many certificates and ACME accounts name the key; how many hosts (of certificate
// type "store") and console sections name the certificate; how many hosts of type "acme"
// name the ACME account.
uint32_t keldon_console_key_references(const std::string& name);
uint32_t keldon_console_certificate_references(const std::string& name);
uint32_t keldon_console_account_references(const std::string& name);

// The end of validity of a self-signed certificate for a date "YYYY-MM-DD": the digits
// followed by "235959Z" ("20491231235959Z"), four-digit year.
std::string keldon_console_cert_not_after(const std::string& date);

// The form's error := the expression, its detail := the TLS library's last reason.
void keldon_console_creation_failed(keldon_wobject* w, const char* expression) noexcept;

// The handle_page of wsslpkeycertdellistitemform, and of the ACME accounts' delete form: OK
// deletes the row's store file and element unless something refers to the item (a key,
// certificate or account, by the row's class; then nothing is deleted).
int keldon_wsslpkeycertdellistitemform_handle_page(keldon_wobject* w) noexcept;
