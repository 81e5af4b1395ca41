// The console's view of the ACME bot. wacmeview lists the bot's orders (those waiting for
// the user's challenge first, then those in error, then the others) and the accounts that
// have orders, all read under the bot's lock, with two buttons per order: test the dns-01
// or the http-01 challenge, and on the first, as the state asks, Continue, Retry, Restart
// or Stop. Showing it records the bot's status as seen, which ends the ACME banner of the
// other pages. wacmeaccount is the host forms' account drop-down, wacmeaccountitem a row
// of the account list (no delete while a host of type "acme" names the account, and a
// posted delete is refused), wacmeaccountautoform its form (renames follow the hosts).
// Names, dates and texts from the bot and the configuration are HTML-escaped before they
// enter the dictionary's markup.
#pragma once

#include "console/forms.h"
#include "console/widget.h"

void keldon_wacmeview_factory(keldon_wobject* w) noexcept;
void keldon_wacmeaccount_factory(keldon_wobject* w) noexcept;
void keldon_wacmeaccountautoform_factory(keldon_wobject* w) noexcept;
void keldon_wacmeaccountitem_factory(keldon_wobject* w) noexcept;

// The language the bot sends to the CA follows the console's: sets the running bot's
// language (nothing without a bot).
void keldon_console_acme_set_language(const char* language) noexcept;
