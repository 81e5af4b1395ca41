// The widget class table and the system conditions of the page description.
#include <strings.h>

#include <cstring>
#include <string_view>

#include "console/acme.h"
#include "console/displays.h"
#include "console/dropdowns.h"
#include "console/fields.h"
#include "console/forms.h"
#include "console/hostlist.h"
#include "console/keys.h"
#include "console/lists.h"
#include "console/panes.h"
#include "console/paths.h"
#include "console/status.h"
#include "console/users.h"
#include "console/widget.h"

namespace {

struct condition_token {
    // Compared without regard to case, but over its full length.
    const char* name;
    // The bits that the word demands. A mask may hold several, and then all of them have to be
    // available: freebsd is 0x40001, so it needs both 0x40000 and 0x1.
    uint32_t mask;
};

// The words a condition may use. The search stops at the first matching row, so each name should
// appear once. A new word needs only a new row, unless it is to count as available regardless of
// the system, which the evaluation below decides by mask.
constexpr condition_token kConditions[] = {
    {"all", 0xFFFFFFFFu},
    {"unix", KELDON_SYSTEM_UNIX},
    {"win32", 0x2},
    {"macosx", KELDON_SYSTEM_MACOSX},
    {"linux", KELDON_SYSTEM_LINUX},
    {"freebsd", 0x40001},
    {"ssl", KELDON_SYSTEM_SSL},
    {"dotnet", 0x2000},
    {"nodotnet", 0x100000},
    {"aspnet", 0x1000},
    {"npipes", KELDON_SYSTEM_NPIPES},
};

}  // namespace

// Classes of the page description in their fixed order; classes built later take their
// rows at their places. wpath, the base of wrpath and wvpath, has a factory and no row:
// no description can create it.
constexpr keldon_wclass_entry keldon_wclass_table[] = {
    {.name = "wobject", .factory = keldon_wobject_factory},
    {.name = "wbutton", .factory = keldon_wbutton_factory},
    {.name = "wform", .factory = keldon_wform_factory},
    {.name = "wtext", .factory = keldon_wtext_factory},
    {.name = "wautoform", .factory = keldon_wautoform_factory},
    {.name = "wlistitem", .factory = keldon_wlistitem_factory},
    {.name = "wlist", .factory = keldon_wlist_factory},
    {.name = "wiconpanel", .factory = keldon_wiconpanel_factory},
    {.name = "wemailaddr", .factory = keldon_wemailaddr_factory},
    {.name = "wcertdate", .factory = keldon_wcertdate_factory},
    {.name = "wheadername", .factory = keldon_wheadername_factory},
    {.name = "wheadervalue", .factory = keldon_wheadervalue_factory},
    {.name = "wnumber", .factory = keldon_wnumber_factory},
    {.name = "wdouble", .factory = keldon_wdouble_factory},
    {.name = "wbool", .factory = keldon_wbool_factory},
    {.name = "wphantom", .factory = keldon_wphantom_factory},
    {.name = "whidden", .factory = keldon_whidden_factory},
    {.name = "whiddenvalue", .factory = keldon_whiddenvalue_factory},
    {.name = "whostitem", .factory = keldon_whostitem_factory},
    {.name = "wdelhostitemform", .factory = keldon_wdelhostitemform_factory},
    {.name = "wdropdown", .factory = keldon_wdropdown_factory},
    {.name = "whosts", .factory = keldon_whosts_factory},
    {.name = "wstringlistitem", .factory = keldon_wstringlistitem_factory},
    {.name = "wstringlist", .factory = keldon_wstringlist_factory},
    {.name = "wdellistitemform", .factory = keldon_wdellistitemform_factory},
    {.name = "wstatic", .factory = keldon_wstatic_factory},
    {.name = "whtml", .factory = keldon_whtml_factory},
    {.name = "wversion", .factory = keldon_wversion_factory},
    {.name = "wpathset", .factory = keldon_wpathset_factory},
    {.name = "wpathform", .factory = keldon_wpathform_factory},
    {.name = "wrpathform", .factory = keldon_wrpathform_factory},
    {.name = "wrpath", .factory = keldon_wrpath_factory},
    {.name = "wvpathform", .factory = keldon_wvpathform_factory},
    {.name = "wvpath", .factory = keldon_wvpath_factory},
    {.name = "wlangform", .factory = keldon_wlangform_factory},
    {.name = "wpassword", .factory = keldon_wpassword_factory},
    {.name = "wtextselect", .factory = keldon_wtextselect_factory},
    {.name = "wiprange", .factory = keldon_wiprange_factory},
    {.name = "wstatuscode", .factory = keldon_wstatuscode_factory},
    {.name = "wscriptpathslist", .factory = keldon_wscriptpathslist_factory},
    {.name = "wlistitemautoform", .factory = keldon_wlistitemautoform_factory},
    {.name = "wusergroup", .factory = keldon_wusergroup_factory},
    {.name = "werrordump", .factory = keldon_werrordump_factory},
    {.name = "wpattern", .factory = keldon_wpattern_factory},
    {.name = "wregex", .factory = keldon_wregex_factory},
    {.name = "wextension", .factory = keldon_wextension_factory},
    {.name = "wport", .factory = keldon_wport_factory},
    {.name = "wip", .factory = keldon_wip_factory},
    {.name = "wbindip", .factory = keldon_wbindip_factory},
    {.name = "whostname", .factory = keldon_whostname_factory},
    {.name = "wsingleedit", .factory = keldon_wsingleedit_factory},
    {.name = "wlocalhostinlist", .factory = keldon_wlocalhostinlist_factory},
    {.name = "wliveview", .factory = keldon_wliveview_factory},
    {.name = "wstat", .factory = keldon_wstat_factory},
    {.name = "wstatsform", .factory = keldon_wstatsform_factory},
    {.name = "wresetstatsform", .factory = keldon_wresetstatsform_factory},
    {.name = "wsysusers", .factory = keldon_wsysusers_factory},
    {.name = "wsysgroups", .factory = keldon_wsysgroups_factory},
    {.name = "whostslist", .factory = keldon_whostslist_factory},
    {.name = "wurllist", .factory = keldon_wurllist_factory},
    {.name = "wuserlistitemautoform", .factory = keldon_wuserlistitemautoform_factory},
    {.name = "wgrouplistitemautoform", .factory = keldon_wgrouplistitemautoform_factory},
    {.name = "wuserdellistitemform", .factory = keldon_wuserdellistitemform_factory},
    {.name = "wgroupdellistitemform", .factory = keldon_wgroupdellistitemform_factory},
    {.name = "wpane", .factory = keldon_wpane_factory},
    {.name = "wmultipane", .factory = keldon_wmultipane_factory},
    {.name = "wboolpane", .factory = keldon_wboolpane_factory},
    {.name = "wtripane", .factory = keldon_wtripane_factory},
    {.name = "wtristatelist", .factory = keldon_wtristatelist_factory},
    {.name = "waspnetversion", .factory = keldon_waspnetversion_factory},
    {.name = "wcustomlogformats", .factory = keldon_wcustomlogformats_factory},
    {.name = "wsslpkeyitem", .factory = keldon_wsslpkeyitem_factory},
    {.name = "wsslpkeyitemautoform", .factory = keldon_wsslpkeyitemautoform_factory},
    {.name = "wsslpkeys", .factory = keldon_wsslpkeys_factory},
    {.name = "wsslcertautoform", .factory = keldon_wsslcertautoform_factory},
    {.name = "wsslcertdump", .factory = keldon_wsslcertdump_factory},
    {.name = "wsslpkeydump", .factory = keldon_wsslpkeydump_factory},
    {.name = "wsslcert", .factory = keldon_wsslcert_factory},
    {.name = "wsslcertitem", .factory = keldon_wsslcertitem_factory},
    {.name = "wsslcsr", .factory = keldon_wsslcsr_factory},
    {.name = "wsslcsrautoform", .factory = keldon_wsslcsrautoform_factory},
    {.name = "wsslpkeycertdellistitemform", .factory = keldon_wsslpkeycertdellistitemform_factory},
    {.name = "wsslcertinfo", .factory = keldon_wsslcertinfo_factory},
    {.name = "wcountrycode", .factory = keldon_wcountrycode_factory},
    {.name = "wacmeview", .factory = keldon_wacmeview_factory},
    {.name = "wacmeaccount", .factory = keldon_wacmeaccount_factory},
    {.name = "wacmeaccountautoform", .factory = keldon_wacmeaccountautoform_factory},
    {.name = "wacmeaccountitem", .factory = keldon_wacmeaccountitem_factory},
    {.name = "winternalmimetypeslist", .factory = keldon_winternalmimetypeslist_factory},
    {.name = nullptr, .factory = nullptr},
};

// Every class's record lies inside the one block size that all widgets share.
static_assert(sizeof(keldon_wobject) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wbutton) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wtext) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wform) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wautoform) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wlist) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wlistitem) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wnumber) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wdouble) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wdropdown) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wtextselect) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_whtml) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wpassword) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wlangform) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wpath) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wpathform) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_whostitem) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wiconpanel) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wusergroup) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wstatsform) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wrefitem) <= KELDON_WIDGET_BLOCK_SIZE,
              "each widget class fits the block");
// Finds the factory row for a class name from the page description. The result points into the
// constant table, so it stays valid for the whole run and must not be freed. Null means that there
// is no such class.
const keldon_wclass_entry* keldon_wclass_find(const char* name) noexcept {
    // Tested first because strcmp must not be given a null pointer.
    if (name == nullptr) {
        return nullptr;
    }
    // The loop has no count and relies on the row with the null name at the end of the table. That
    // row has to remain the last one: without it the loop would run past the array, and rows
    // placed behind it would never be found.
    for (const keldon_wclass_entry* e = keldon_wclass_table; e->name != nullptr; ++e) {
        // Class names must match exactly, including case, so "wText" does not find wtext. This
        // differs from the condition words below, where case is ignored.
        if (std::strcmp(e->name, name) == 0) {
            return e;
        }
    }
    return nullptr;
}

// Decides whether a part of the page description applies to a system with the given feature bits.
// The words of the value are gathered into one mask of demanded bits, and a single test at the end
// compares it with what is available. The words therefore combine as "and", and their order has no
// effect on the result.
int keldon_console_system_condition_for(const char* value, uint32_t available) noexcept {
    // No condition means no restriction, so the answer is yes. An empty text gives the same answer
    // by another way: the loop never runs and nothing is demanded.
    if (value == nullptr) {
        return 1;
    }
    // Starts with no demands and only gains bits, so a later word can never take back what an
    // earlier one asked for.
    uint32_t demanded = 0;
    // The view walks over the caller's text without copying it. Its pieces have no terminator of
    // their own, which matters for the comparison below.
    std::string_view rest(value);
    while (!rest.empty()) {
        size_t space = rest.find(' ');
        // When no space is left, find returns npos and substr takes the whole remainder as the
        // last word.
        std::string_view token = rest.substr(0, space);
        // Skips exactly one space. Two spaces in a row produce an empty word, which matches no row
        // because no name in the table is empty. Tabs are not separators and would become part of
        // a word.
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // The test for emptiness has to come first, since an empty view has no first character to
        // read.
        bool negated = !token.empty() && token[0] == '!';
        if (negated) {
            // Removes the mark so that the bare word can be looked up. A lone "!" leaves an empty
            // word, which matches nothing.
            token.remove_prefix(1);
        }
        for (const condition_token& t : kConditions) {
            // The lengths are compared first for two reasons. A word that merely begins like a
            // name, such as "unixes", must not match unix, and strncasecmp must not read beyond
            // the word into the text that follows. "Linux" and "LINUX" both match linux.
            if (token.size() == std::strlen(t.name) && strncasecmp(token.data(), t.name, token.size()) == 0) {
                // ssl and npipes are always there.
                if (t.mask == KELDON_SYSTEM_SSL || t.mask == KELDON_SYSTEM_NPIPES) {
                    // This changes only the function's own copy of the mask, so the caller's value
                    // is untouched. As the final test waits until all words are read, the place of
                    // the word in the text makes no difference.
                    available |= t.mask;
                }
                // For plain words the masks are joined: "win32 aspnet" gives 0x2 | 0x1000 =
                // 0x1002, and both bits must then be available. A word found in no row never gets
                // here and so adds no demand.
                demanded |= negated ? ~t.mask : t.mask;
                break;
            }
        }
    }
    // Keeps the demanded bits that are not available, and any such bit makes the answer 0. For
    // "freebsd" with 0x1 available, 0x40001 & ~0x1 leaves 0x40000, so the answer is 0. With
    // 0x40003 available nothing is left and the answer is 1.
    return (demanded & ~available) == 0 ? 1 : 0;
}

// Asks the same question for the feature set this program is built with. The mask is a parameter
// of the function above, so a condition can also be worked out for a different set of features.
int keldon_console_system_condition(const char* value) noexcept {
    return keldon_console_system_condition_for(value, KELDON_SYSTEM_AVAILABLE);
}
