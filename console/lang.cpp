/*
 * Turns dictionary XML into maps from id to text and uses them to replace "@id;" expressions in
 * console texts. Loading parses a document and from_document copies its contents into a
 * dictionary; the list keeps dictionaries in the order they were appended, so an index identifies
 * one. For each request keldon_lang_select sets a thread-local index; lookup reads that
 * dictionary, falls back to the built-in one, and lang_expand builds its output from the result.
 * The list is shared between threads without a lock, so loading and clearing must not overlap with
 * lookups.
 */
#include "console/lang.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/detail/text.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/xml.h"
#include "server/errors.h"
#include "server/helpers.h"

using keldon::detail::held;
using keldon::detail::make_string;
using std::string;
using std::string_view;

namespace {

// Each request chooses its dictionary on its own thread (connection thread or stream
// worker), so no request sees another's choice.
thread_local uint32_t t_current = 0;

// Folds A to Z only, without the locale, so UTF-8 bytes from 128 up pass through: "OK" becomes
// "ok", but accented capitals stay as they are. Storing and searching both go through here;
// folding on one side alone would miss ids written with capitals.
string lower(string_view s) {
    string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

// Attribute of an element, borrowed; null when absent.
const char* attribute(const keldon_xmlnode* node, const char* name) {
    return keldon::detail::node_attr(node, name);
}

using keldon::detail::node_content;

// Searches direct children only, in document order. A null node is turned into a null array before
// its children are read, so a missing parent yields null.
const keldon_xmlnode* first_element(const keldon_xmlnode* node, const char* name) {
    for (uint32_t i = 0, n = keldon_array_count(node != nullptr ? node->children : nullptr); i < n; ++i) {
        auto* c = static_cast<const keldon_xmlnode*>(keldon_array_get(node->children, i));
        if (c != nullptr && c->type == KELDON_XMLNODE_ELEMENT &&
            keldon_string_compare(c->name, name, 0) == 0) {
            return c;
        }
    }
    return nullptr;
}

keldon_lang_dictionary* from_document(const keldon_xmlnode* document) {
    auto* d = new (std::nothrow) keldon_lang_dictionary;
    if (d == nullptr) {
        return nullptr;
    }
    const keldon_xmlnode* dico = first_element(document, "dico");
    // Without dico the defaults stand: no texts, no langid, left to right. Ids looked up in such a
    // dictionary fall through to the built-in one.
    if (dico == nullptr) {
        return d;
    }
    if (const keldon_xmlnode* lang = first_element(dico, "lang")) {
        d->name = node_content(lang);
    }
    const char* rtl = attribute(dico, "rtl");
    d->rtl = rtl != nullptr && strcasecmp(rtl, "yes") == 0 ? 1 : 0;
    const char* id = attribute(dico, "langid");
    // A std::string must not be assigned a null pointer, so an absent attribute is replaced by
    // empty text.
    d->langid = id != nullptr ? id : "";
    for (uint32_t i = 0, n = keldon_array_count(dico->children); i < n; ++i) {
        auto* e = static_cast<const keldon_xmlnode*>(keldon_array_get(dico->children, i));
        if (e == nullptr || e->type != KELDON_XMLNODE_ELEMENT ||
            keldon_string_compare(e->name, "expr", 0) != 0) {
            continue;
        }
        if (const char* eid = attribute(e, "id")) {
            // Assigning through operator[] lets the last one win: "Save" followed by "SAVE" leaves
            // a single entry "save" with the second text.
            d->expressions[lower(eid)] = node_content(e);
        }
    }
    return d;
}

// Indexes are not checked where they are set, and a thread's index can outlast keldon_lang_clear,
// so the bound is tested here: with 3 dictionaries, index 7 gives null and lookup moves on to the
// built-in one.
const keldon_lang_dictionary* at(const keldon_lang_dictionaries& ds, uint32_t index) {
    return index < ds.list.size() ? ds.list[index] : nullptr;
}

// The text of an id in one dictionary, or null.
const string* find(const keldon_lang_dictionary* d, string_view id) {
    if (d == nullptr) {
        return nullptr;
    }
    auto it = d->expressions.find(lower(id));
    // The pointer refers into the map, so it holds only while the dictionary is neither changed
    // nor freed; lookup copies the text at once.
    return it != d->expressions.end() ? &it->second : nullptr;
}

// lookup into a C++ string: false when no dictionary has the id.
bool lookup(const keldon_lang_dictionaries& ds, string_view id, string* out, int32_t* rtl) {
    *rtl = 0;
    const keldon_lang_dictionary* current = at(ds, t_current);
    if (current == nullptr) {
        current = at(ds, ds.builtin);
    }
    // Compared exactly and before the dictionaries are searched, so no file can override this id;
    // "_QS_VERSION_" would be an ordinary id.
    if (id == "_qs_version_") {
        *out = string(KELDON_LANG_QS_VERSION) + "&lng=" + (current != nullptr ? current->langid : "");
        *rtl = current != nullptr ? current->rtl : 0;
        return true;
    }
    if (const string* t = find(current, id)) {
        *out = *t;
        *rtl = current->rtl;
        return true;
    }
    const keldon_lang_dictionary* builtin = at(ds, ds.builtin);
    if (const string* t = find(builtin, id)) {
        *out = *t;
        *rtl = builtin->rtl;
        return true;
    }
    // Tried last, so a dictionary's own "@" entry takes precedence. It makes "@@;" a way to write
    // a plain "@", and the direction stays 0.
    if (id == "@") {
        *out = "@";
        return true;
    }
    return false;
}

}  // namespace

namespace keldon::detail {

// If "ok" means "Fine", "@ok; go" gives "Fine go": the ";" is consumed. In "@ok go" the blank ends
// the id but stays in the text, with the same result.
string lang_expand(const keldon_lang_dictionaries& ds, string_view text, int32_t* rtl) {
    string out;
    out.reserve(text.size());
    int32_t any_rtl = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '@') {
            out += text[i++];
            continue;
        }
        // The expression runs to a ";", a byte below 33 or the end; a backslash takes
        // the byte after it into the id.
        size_t start = i++;
        string id;
        // The cast matters where char is signed: UTF-8 bytes of 128 and up would be negative there
        // and end the id early.
        while (i < text.size() && text[i] != ';' && static_cast<unsigned char>(text[i]) >= 33) {
            // "@a\;b;" therefore has the id "a;b". A backslash that is the last byte of the text
            // has nothing to escape and goes into the id itself.
            if (text[i] == '\\' && i + 1 < text.size()) {
                ++i;
            }
            id += text[i++];
        }
        // Cut from the source text, not from the id, so an unknown expression keeps its
        // backslashes.
        string_view written = text.substr(start, i - start);
        if (i < text.size() && text[i] == ';') {
            ++i;
        }
        string found;
        int32_t found_rtl = 0;
        if (lookup(ds, id, &found, &found_rtl)) {
            // Goes to the output and not back into the text, so an "@0" inside a translation is
            // left for keldon_lang_format to fill, and a translation containing its own id cannot
            // loop.
            out += found;
            any_rtl |= found_rtl;
        } else {
            out += written;
        }
    }
    if (rtl != nullptr) {
        *rtl = any_rtl;
    }
    return out;
}

}  // namespace keldon::detail

keldon_lang_dictionary* keldon_lang_dictionary_load(const void* data, uint32_t stored_size,
                                                    const char* path) noexcept {
    if (path == nullptr && data == nullptr) {
        return keldon::detail::fail_null<keldon_lang_dictionary>(EINVAL);
    }
    // The pool serves the parser. The dictionary is allocated with new and copies its texts into
    // std::string, so it outlives both pool and document.
    keldon_mempool* pool = keldon_mempool_new(keldon_thread_get_pool(KELDON_BASE), 0, 0);
    if (pool == nullptr) {
        return nullptr;
    }
    held<keldon_mempool> own_pool(pool);
    held<keldon_xmlparser> parser(keldon_xmlparser_new(pool, KELDON_OBJ_UNREGISTERED));
    if (parser.p == nullptr) {
        return nullptr;
    }
    // The path wins when both sources are given. For embedded text, the feed with no bytes runs
    // only after a successful load, and both must succeed.
    int ok = path != nullptr ? keldon_xmlparser_parse_file(parser.p, path)
                             : keldon_embedded_text_load(parser.p, data, stored_size) &&
                                   keldon_xmlparser_feed(parser.p, nullptr, 0);
    held<keldon_xmlnode> root(ok ? keldon_xmlparser_root(parser.p) : nullptr);
    if (root.p == nullptr) {
        if (parser.p->state == 2) {
            keldon::detail::error_keeper keep;
            keldon_errlist_add(0, KELDON_CONTEXT_SERVER, KELDON_SEVERITY_WARNING, KELDON_MSG_BAD_XML_FILE,
                               path != nullptr ? path : KELDON_LANG_BUILTIN_NAME, parser.p->error_line,
                               parser.p->error_column, nullptr);
        }
        return nullptr;
    }
    try {
        return from_document(root.p);
    } catch (...) {
        return keldon::detail::fail_null<keldon_lang_dictionary>(ENOMEM);
    }
}

void keldon_lang_dictionary_free(keldon_lang_dictionary* dictionary) noexcept {
    delete dictionary;
}

uint32_t keldon_lang_load_dir(keldon_lang_dictionaries* dictionaries, const char* folder,
                              const char* pattern) noexcept {
    if (dictionaries == nullptr || folder == nullptr) {
        keldon_error_set(EINVAL);
        return 0;
    }
    held<keldon_array> names(keldon_console_list_dir(folder, pattern));
    uint32_t loaded = 0;
    string base(folder);
    // Joins without doubling the slash: "lang" and "lang/" both give "lang/". An empty folder
    // stays empty, since a slash alone would point at the file system's root.
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    for (uint32_t i = 0, n = keldon_array_count(names.p); i < n; ++i) {
        auto* name = static_cast<keldon_string*>(keldon_array_get(names.p, i));
        try {
            string path = base + keldon_string_cstr(name);
            if (keldon_lang_dictionary* d = keldon_lang_dictionary_load(nullptr, 0, path.c_str())) {
                // Two dictionaries with the same langid are both kept; keldon_lang_select takes
                // the earlier one.
                dictionaries->list.push_back(d);
                ++loaded;
            }
        } catch (...) {
            keldon_error_set(ENOMEM);
        }
    }
    return loaded;
}

// Threads keep their current index, which at() answers with null while the list is empty.
// Dictionary pointers borrowed from the list dangle afterwards.
void keldon_lang_clear(keldon_lang_dictionaries* dictionaries) noexcept {
    if (dictionaries == nullptr) {
        return;
    }
    for (keldon_lang_dictionary* d : dictionaries->list) {
        delete d;
    }
    dictionaries->list.clear();
    dictionaries->builtin = 0;
}

void keldon_lang_select(keldon_lang_dictionaries* dictionaries, keldon_conf_cursor* cursor) noexcept {
    // Set first so that the early returns leave the built-in dictionary: a thread keeps t_current
    // between requests and would otherwise carry the previous request's language over.
    t_current = dictionaries != nullptr ? dictionaries->builtin : 0;
    if (dictionaries == nullptr || cursor == nullptr) {
        return;
    }
    held<keldon_string> language(keldon_conf_get_string_at(cursor, "root/console/language", nullptr));
    if (language.p == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < dictionaries->list.size(); ++i) {
        // With the ids en, fr and de and the setting "fr", index 1 is chosen; "FR" would match
        // none of them.
        if (dictionaries->list[i]->langid == keldon::detail::view(language.p)) {
            t_current = i;
            return;
        }
    }
}

uint32_t keldon_lang_current() noexcept {
    return t_current;
}

void keldon_lang_set_current(uint32_t index) noexcept {
    t_current = index;
}

keldon_string* keldon_lang_lookup(const keldon_lang_dictionaries* dictionaries, const char* id,
                                  int32_t* rtl) noexcept {
    int32_t dummy = 0;
    int32_t* r = rtl != nullptr ? rtl : &dummy;
    *r = 0;
    if (dictionaries == nullptr || id == nullptr) {
        return keldon::detail::fail_null<keldon_string>(EINVAL);
    }
    try {
        string text;
        if (!lookup(*dictionaries, id, &text, r)) {
            // Tells an unknown id apart from a bad argument or lack of memory, which set EINVAL
            // and ENOMEM.
            keldon_error_set(0);
            return nullptr;
        }
        return make_string(text);
    } catch (...) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}

keldon_string* keldon_lang_expand(const char* text, int32_t* rtl) noexcept {
    try {
        return make_string(
            keldon::detail::lang_expand(keldon_console_state.dictionaries, text != nullptr ? text : "", rtl));
    } catch (...) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}

keldon_string* keldon_lang_format(const char* text, int32_t* rtl, uint32_t count,
                                  const char* const* arguments) noexcept {
    try {
        string expanded =
            keldon::detail::lang_expand(keldon_console_state.dictionaries, text != nullptr ? text : "", rtl);
        string out;
        for (size_t i = 0; i < expanded.size(); ++i) {
            char next = i + 1 < expanded.size() ? expanded[i + 1] : 0;
            // A single digit is read, so at most ten arguments can be addressed: "@12" with three
            // arguments gives argument 1 followed by "2". At the last byte next is 0, so a
            // trailing "@" is copied.
            uint32_t index = static_cast<uint32_t>(next - '0');
            if (expanded[i] == '@' && next >= '0' && next <= '9' && index < count && arguments != nullptr) {
                // The argument itself is not scanned: expanded text "@0 of @1" with "@1" and "5"
                // gives "@1 of 5". A null argument removes its placeholder; an index not below
                // count leaves it in the text.
                out += arguments[index] != nullptr ? arguments[index] : "";
                ++i;
            } else {
                out += expanded[i];
            }
        }
        return make_string(out);
    } catch (...) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}
