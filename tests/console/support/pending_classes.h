// The classes of the console's server views (host list and icon panel, users and groups,
// status views, keys, certificates, ACME), which the page description names and which
// are built apart from the rest of the console. Until every one is in the class table the
// program cannot draw its built-in pages (a class the table lacks is fatal by design), so
// the tests of those pages skip, saying which classes they wait for; once all are there
// the tests run, and this file goes.
#pragma once

#include <set>
#include <string>

#include "console/widget.h"

namespace keldon::test {

inline const std::set<std::string>& server_view_classes() {
    static const std::set<std::string> names = {"wiconpanel",
                                                "whostitem",
                                                "wdelhostitemform",
                                                "wusergroup",
                                                "werrordump",
                                                "wliveview",
                                                "wstat",
                                                "wstatsform",
                                                "wresetstatsform",
                                                "whostslist",
                                                "wuserlistitemautoform",
                                                "wgrouplistitemautoform",
                                                "wuserdellistitemform",
                                                "wgroupdellistitemform",
                                                "wsslpkeyitem",
                                                "wsslpkeyitemautoform",
                                                "wsslpkeys",
                                                "wsslcertautoform",
                                                "wsslcertdump",
                                                "wsslpkeydump",
                                                "wsslcert",
                                                "wsslcertitem",
                                                "wsslcsr",
                                                "wsslcsrautoform",
                                                "wsslpkeycertdellistitemform",
                                                "wsslcertinfo",
                                                "wcountrycode",
                                                "wacmeview",
                                                "wacmeaccount",
                                                "wacmeaccountautoform",
                                                "wacmeaccountitem"};
    return names;
}

// The server views' classes the table lacks, joined by blanks ("" when none).
inline std::string missing_server_view_classes() {
    std::string out;
    for (const std::string& c : server_view_classes()) {
        if (keldon_wclass_find(c.c_str()) == nullptr) {
            out += (out.empty() ? "" : " ") + c;
        }
    }
    return out;
}

}  // namespace keldon::test

// Skips a test of the built-in pages while the table lacks some of the server views' classes.
#define KELDON_SKIP_UNTIL_SERVER_VIEWS()                                            \
    do {                                                                            \
        std::string missing_ = keldon::test::missing_server_view_classes();         \
        if (!missing_.empty()) {                                                    \
            GTEST_SKIP() << "the built-in pages wait for the classes " << missing_; \
        }                                                                           \
    } while (0)
