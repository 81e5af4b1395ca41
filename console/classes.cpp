// The widget class table and the system conditions of the page description.
#include <strings.h>

#include <cstring>
#include <string_view>

#include "console/fields.h"
#include "console/forms.h"
#include "console/lists.h"
#include "console/widget.h"

namespace {

struct condition_token {
    const char* name;
    uint32_t mask;
};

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
// rows at their places.
constexpr keldon_wclass_entry keldon_wclass_table[] = {
    {.name = "wobject", .factory = keldon_wobject_factory},
    {.name = "wbutton", .factory = keldon_wbutton_factory},
    {.name = "wform", .factory = keldon_wform_factory},
    {.name = "wtext", .factory = keldon_wtext_factory},
    {.name = "wautoform", .factory = keldon_wautoform_factory},
    {.name = "wlistitem", .factory = keldon_wlistitem_factory},
    {.name = "wlist", .factory = keldon_wlist_factory},
    {.name = "wstringlistitem", .factory = keldon_wstringlistitem_factory},
    {.name = "wstringlist", .factory = keldon_wstringlist_factory},
    {.name = "wdellistitemform", .factory = keldon_wdellistitemform_factory},
    {.name = "wlistitemautoform", .factory = keldon_wlistitemautoform_factory},
    {.name = "wsingleedit", .factory = keldon_wsingleedit_factory},
    {.name = nullptr, .factory = nullptr},
};

// Every class's record lies inside the one block size that all widgets share.
static_assert(sizeof(keldon_wobject) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wbutton) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wtext) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wform) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wautoform) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wlist) <= KELDON_WIDGET_BLOCK_SIZE &&
                  sizeof(keldon_wlistitem) <= KELDON_WIDGET_BLOCK_SIZE,
              "each widget class fits the block");

const keldon_wclass_entry* keldon_wclass_find(const char* name) noexcept {
    if (name == nullptr) {
        return nullptr;
    }
    for (const keldon_wclass_entry* e = keldon_wclass_table; e->name != nullptr; ++e) {
        if (std::strcmp(e->name, name) == 0) {
            return e;
        }
    }
    return nullptr;
}

int keldon_console_system_condition_for(const char* value, uint32_t available) noexcept {
    if (value == nullptr) {
        return 1;
    }
    uint32_t demanded = 0;
    std::string_view rest(value);
    while (!rest.empty()) {
        size_t space = rest.find(' ');
        std::string_view token = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        bool negated = !token.empty() && token[0] == '!';
        if (negated) {
            token.remove_prefix(1);
        }
        for (const condition_token& t : kConditions) {
            if (token.size() == std::strlen(t.name) && strncasecmp(token.data(), t.name, token.size()) == 0) {
                // ssl and npipes are always there.
                if (t.mask == KELDON_SYSTEM_SSL || t.mask == KELDON_SYSTEM_NPIPES) {
                    available |= t.mask;
                }
                demanded |= negated ? ~t.mask : t.mask;
                break;
            }
        }
    }
    return (demanded & ~available) == 0 ? 1 : 0;
}

int keldon_console_system_condition(const char* value) noexcept {
    return keldon_console_system_condition_for(value, KELDON_SYSTEM_AVAILABLE);
}
