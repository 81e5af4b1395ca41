/*
 * Ties each helper command's selector to a right: a constant array of rows is turned once into a
 * nested dictionary, and the methods read only that. One method finds the right for a selector,
 * another walks the entries, and set-up uses that walk to add the missing rights to the platform's
 * authorization service. Set-up needs a live reference, because creating a right acts on behalf of
 * its holder.
 */
#include "privileged/common.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "privileged/platform/platform.h"

namespace keldon::privileged {

namespace {

struct entry {
    const char* selector;
    const char* right;
    const char* rule;
    const char* description;
};

// A changed rule or description here reaches only databases that lack the right, since set-up
// skips rights that exist.
constexpr entry kEntries[] = {
    {kSelRepairPermission, "com.morvel.KeldonWebServer.HelperTool.AllowPorts", "authenticate-admin",
     "Keldon Web Server is trying to allow access to ports lower than 1024."},
    {kSelInstallLaunchd, "com.morvel.KeldonWebServer.HelperTool.InstallLaunchd", "authenticate-admin",
     "Keldon Web Server is trying to install itself as a system service (daemon)."},
    {kSelUninstallLaunchd, "com.morvel.KeldonWebServer.HelperTool.UninstallLaunchd", "authenticate-admin",
     "Keldon Web Server is trying to uninstall itself as a system service (daemon)."},
};

plist_value build_table() {
    plist_value table = plist_value::dictionary();
    for (const entry& e : kEntries) {
        plist_value info = plist_value::dictionary();
        info.set("authRightName", plist_value::text(e.right));
        info.set("authRightDefault", plist_value::text(e.rule));
        info.set("authRightDescription", plist_value::text(e.description));
        table.set(e.selector, std::move(info));
    }
    return table;
}

}  // namespace

const plist_value& Common::commandInfo() {
    // Built once, whichever thread comes first, and never destroyed: threads of the process
    // may still read it while it exits.
    static const plist_value* table = new plist_value(build_table());
    return *table;
}

// An unknown selector gives an empty string, so a caller must take empty as "no such command" and
// not as the name of a right.
std::string Common::authorizationRightForCommand(const std::string& selector) {
    const plist_value* info = commandInfo().find(selector);
    const plist_value* name = info != nullptr ? info->find("authRightName") : nullptr;
    return name != nullptr && name->is(plist_value::kind::string) ? name->string_value() : std::string();
}

void Common::enumerateRightsUsingBlock(
    const std::function<void(const std::string&, const plist_value&, const std::string&)>& block) {
    for (const auto& [selector, info] : commandInfo().entries()) {
        const plist_value* name = info.find("authRightName");
        const plist_value* rule = info.find("authRightDefault");
        const plist_value* description = info.find("authRightDescription");
        // The table is built in: these always hold.
        assert(info.is(plist_value::kind::dict) && name != nullptr && name->is(plist_value::kind::string) &&
               rule != nullptr && description != nullptr && description->is(plist_value::kind::string));
        // The rule goes on as a plist value, not as text, because that is the form in which the
        // rights database takes it.
        block(name->string_value(), *rule, description->string_value());
    }
}

void Common::setupAuthorizationRights(AuthorizationRef auth) {
    if (auth == nullptr) {
        std::fprintf(stderr, "setupAuthorizationRights: no authorization reference\n");
        std::abort();
    }
    authorization_services& a = *privileged_platform().authorization;
    // The walk cannot be broken off from inside the block, so this flag turns the remaining calls
    // into no-ops. If the second of three missing rights is refused, the first stays created and
    // the third is never asked for.
    bool refused = false;
    enumerateRightsUsingBlock(
        [&](const std::string& name, const plist_value& rule, const std::string& description) {
            // Passing null asks only whether the right exists. Only errAuthorizationDenied counts
            // as missing; with any other status the right is left alone.
            if (refused || a.AuthorizationRightGet(name, nullptr) != errAuthorizationDenied) {
                return;
            }
            // The description is its own localisation key; the bundle carries no translation.
            OSStatus status = a.AuthorizationRightSet(auth, name, rule, description, "Common");
            refused = status != errAuthorizationSuccess;
        });
}

}  // namespace keldon::privileged
