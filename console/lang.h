// Console dictionaries. Every text the console shows is an expression: "@", an id, then
// ";" or a blank, looked up in the dictionary of the configured language
// (root/console/language) and, failing that, in the built-in English one. A dictionary is
// an XML file (".lng"): root element dico with "langid" and "rtl", a lang element with the
// language's own name and expr elements with an "id" each; ids compare without regard to
// case and a later expr replaces an earlier one of the same id. Pages whose texts came
// from a right-to-left dictionary are drawn right to left.
//
// Dictionaries are loaded once at console set-up and only read afterwards. The current
// dictionary is the calling thread's, chosen by keldon_lang_select for each request, so
// two requests never see each other's choice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct keldon_conf_cursor;
struct keldon_string;

struct keldon_lang_dictionary {
    std::unordered_map<std::string, std::string> expressions;  // lower-cased id -> text
    std::string name;                                          // the lang element's text
    std::string langid;                                        // the "langid" attribute
    int32_t rtl = 0;                                           // "rtl" is "yes" (any case)
};

struct keldon_lang_dictionaries {
    std::vector<keldon_lang_dictionary*> list;  // owned, in load order; the built-in one first
    uint32_t builtin = 0;
};

// The query the page footer appends to the maker's site, without the language.
inline constexpr const char* KELDON_LANG_QS_VERSION = "v=Q5&iv=2.16.20.1&opsys=macos";
inline constexpr const char* KELDON_MSG_BAD_XML_FILE = "Bad XML file";
// The file name reported for the built-in dictionary.
inline constexpr const char* KELDON_LANG_BUILTIN_NAME = "<internal en.lng>";

// Loads a dictionary: from the file when path is given, else from the embedded zlib text
// of stored_size bytes. A document that is not well-formed is reported as "Bad XML file"
// (severity 4, context 0, the file name, line and column) and gives null; one without
// dico gives an empty dictionary. A new dictionary (keldon_lang_dictionary_free), or null.
keldon_lang_dictionary* keldon_lang_dictionary_load(const void* data, uint32_t stored_size,
                                                    const char* path) noexcept;
void keldon_lang_dictionary_free(keldon_lang_dictionary* dictionary) noexcept;

// Appends every file of the folder that matches the pattern ("*.lng"), in the order the
// folder lists them; a file that fails to load is skipped. The number loaded.
uint32_t keldon_lang_load_dir(keldon_lang_dictionaries* dictionaries, const char* folder,
                              const char* pattern) noexcept;
// Frees every dictionary of the list and empties it.
void keldon_lang_clear(keldon_lang_dictionaries* dictionaries) noexcept;

// Makes the first dictionary whose language id equals root/console/language (exactly)
// the calling thread's current one; the built-in one when the setting is absent or no
// dictionary has that id.
void keldon_lang_select(keldon_lang_dictionaries* dictionaries, keldon_conf_cursor* cursor) noexcept;
// The calling thread's current index into the console's dictionaries.
uint32_t keldon_lang_current() noexcept;
// Makes the index current for the calling thread (an index past the list means the
// built-in one).
void keldon_lang_set_current(uint32_t index) noexcept;

// The text of an id: "_qs_version_" gives KELDON_LANG_QS_VERSION + "&lng=" + the current
// language id (with the current dictionary's direction); then the current dictionary's
// text, else the built-in one's; the id "@" gives "@". *rtl (may be null) receives the
// direction of the dictionary the text came from. A new string, or null (last error 0)
// when no dictionary has it.
keldon_string* keldon_lang_lookup(const keldon_lang_dictionaries* dictionaries, const char* id,
                                  int32_t* rtl) noexcept;

// The text with each expression replaced through the console's dictionaries (an
// expression with no text stays as written, without its ";"); translations are not
// expanded again. *rtl (may be null) becomes 1 when any text came from a right-to-left
// dictionary. A new string; null only when memory runs out. A null text gives "".
keldon_string* keldon_lang_expand(const char* text, int32_t* rtl) noexcept;
// keldon_lang_expand, then "@0" ... "@<count - 1>" replaced by the arguments (not
// expanded) in one pass.
keldon_string* keldon_lang_format(const char* text, int32_t* rtl, uint32_t count,
                                  const char* const* arguments) noexcept;

namespace keldon::detail {
// The same expansion into a C++ string, over given dictionaries.
std::string lang_expand(const keldon_lang_dictionaries& dictionaries, std::string_view text, int32_t* rtl);
}  // namespace keldon::detail
