// Common: the one table that ties each privileged command of the helper tool to a right
// of the system's rights database (its name, its default rule and the text shown when it
// is asked), shared by the helper tool, which asks for a command's right, and the XPC
// service, which creates the rights that are missing.
//
// Thread rule: every method may be called from any thread; the table is built once.
#pragma once

#include <functional>
#include <string>

#include "privileged/platform/authorization.h"
#include "privileged/plist.h"

namespace keldon::privileged {

// The selector names of the commands, as the table keys them.
inline constexpr const char* kSelRepairPermission = "doRepairPermission:withReply:";
inline constexpr const char* kSelInstallLaunchd = "doInstallLaunchd:rootPath:withReply:";
inline constexpr const char* kSelUninstallLaunchd = "doUninstallLaunchd:withReply:";

class Common {
public:
    // The table: a dictionary keyed by selector name, each value a dictionary with
    // "authRightName", "authRightDefault" and "authRightDescription". Built on the first
    // call, once even when threads call at the same time; borrowed for the process's life.
    static const plist_value& commandInfo();
    // The right's name for the command's selector; empty when the table has none.
    static std::string authorizationRightForCommand(const std::string& selector);
    // Calls the block once per entry, in table order, with the right's name, its default
    // rule and its description.
    static void enumerateRightsUsingBlock(
        const std::function<void(const std::string& name, const plist_value& rule,
                                 const std::string& description)>& block);
    // Creates each right the database lacks, with the given reference (not null). A right
    // that exists is left as it is, whatever its rule. When creating one fails (the
    // administrator refused or cancelled), the rest are not asked for: they stay missing
    // until the next set-up.
    static void setupAuthorizationRights(AuthorizationRef auth);
};

}  // namespace keldon::privileged
