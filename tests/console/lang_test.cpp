// Console dictionaries: expansion of expressions, the fallback to the built-in English
// text, right-to-left dictionaries, and dictionary files that cannot be read.
#include "console/lang.h"

#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "console/detail/embedded.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::temp_dir;
using keldon::test::write_file;

// Takes over the caller's reference: the text is copied out first and the string released after,
// because the characters belong to the object. Do not use the argument afterwards. Null comes back
// as "<null>", so a missing string can be told from an empty one.
std::string text_of(keldon_string* s) {
    std::string out = s != nullptr ? keldon_string_cstr(s) : "<null>";
    if (s != nullptr) {
        keldon_object_release(s);
    }
    return out;
}

// The console's dictionaries: the built-in English one, then the files given, in order.
class LangTest : public keldon::test::PoolTest {
protected:
    // The dictionaries sit in the global console state, so they are emptied before the test fills
    // them. English goes in first and becomes index 0; the first file a test adds is therefore
    // index 1, which the tests below rely on. The error list must exist because a dictionary that
    // cannot be read is reported there.
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_EQ(keldon_errlist_create(), 1);
        keldon_lang_clear(&ds());
        keldon_lang_dictionary* en =
            keldon_lang_dictionary_load(keldon_console_en_lng_data, keldon_console_en_lng_size, nullptr);
        ASSERT_NE(en, nullptr);
        ds().list.push_back(en);
        keldon_lang_set_current(0);
    }
    // Empties the global list before the base class takes its own set-up down, so no dictionary is
    // carried over into the next test.
    void TearDown() override {
        keldon_lang_clear(&ds());
        PoolTest::TearDown();
    }
    static keldon_lang_dictionaries& ds() { return keldon_console_state.dictionaries; }
    // Adds a dictionary file with the text; its index, or -1 when it did not load.
    int add(const std::string& name, const std::string& xml) {
        std::string path = dir_.file(name);
        EXPECT_TRUE(write_file(path, xml));
        keldon_lang_dictionary* d = keldon_lang_dictionary_load(nullptr, 0, path.c_str());
        // A file that does not load leaves the list as it was, so later additions still get
        // consecutive indexes.
        if (d == nullptr) {
            return -1;
        }
        ds().list.push_back(d);
        return static_cast<int>(ds().list.size()) - 1;
    }
    // Selects the language as a request does, from a configuration that names it.
    void select(const std::string& language) {
        // The cursor is filled from a small file, used for the one selection and closed again. A
        // failed ASSERT here leaves only this helper, not the test that called it, so the old
        // language would then still be current.
        keldon_conf_cursor c{};
        ASSERT_EQ(keldon_conf_init(&c, pool_), 1);
        std::string path = dir_.file("keldon.conf");
        // The name goes into the XML as it is, without escaping, so pass plain language codes
        // only.
        ASSERT_TRUE(
            write_file(path, "<root><console><language>" + language + "</language></console></root>"));
        ASSERT_EQ(keldon_conf_set_file(&c, path.c_str(), 0), 1);
        ASSERT_EQ(keldon_conf_load(&c), 1);
        keldon_lang_select(&ds(), &c);
        keldon_conf_close(&c);
    }
    // The result depends on the language selected last, as no dictionary is passed in. Leave out
    // the second argument when the direction of the text does not matter.
    static std::string expand(const char* text, int32_t* rtl = nullptr) {
        return text_of(keldon_lang_expand(text, rtl));
    }
    temp_dir dir_;
};

TEST_F(LangTest, ExpressionsExpandThroughTheDictionary) {
    struct Case {
        const char* name;
        const char* text;
        const char* expanded;
    };
    // Each row gives the whole expected output, so text around an expression is checked as well.
    // In the last row the language code comes from the current dictionary: "en" here, "fr" once
    // French is selected in a later test.
    const Case cases[] = {
        {"ended by a semicolon, which goes", "@help;", "Help"},
        {"ended by a blank, which stays", "@help x", "Help x"},
        {"ended by a line end", "@help\nnext", "Help\nnext"},
        {"at the end of the text", "see @help", "see Help"},
        {"ids ignore case", "@HeLp;", "Help"},
        {"inside a word", "x@help;y", "xHelpy"},
        {"unknown id stays, without its semicolon", "@nosuchid;", "@nosuchid"},
        {"an at sign written twice", "a@@;b", "a@b"},
        {"a lone at sign at the end", "a @", "a @"},
        {"empty id", "@;x", "@x"},
        {"several expressions", "@add; @edit; @delete;", "Add Edit Delete"},
        {"a control byte ends the id", "@help\tx", "Help\tx"},
        {"empty text in the dictionary", "[@error_in_2;]", "[]"},
        {"the footer's query", "@_qs_version_;", "v=Q5&iv=2.16.20.1&opsys=macos&lng=en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expand(c.text), c.expanded);
    }
    // Null text must give an empty string object. A null result would show up as "<null>" from
    // text_of and fail here.
    EXPECT_EQ(expand(nullptr), "");
}

TEST_F(LangTest, FormatPutsArgumentsInAfterTheExpansion) {
    // The text passed in has no marker of its own. "8080" still lands before the final blank, so
    // its place comes from the dictionary's text, which is why expansion has to run before the
    // arguments go in.
    const char* port[] = {"8080"};
    EXPECT_EQ(text_of(keldon_lang_format("@default_host_on_port; ", nullptr, 1, port)),
              "Default Host On Port 8080 ");
    // An argument is not expanded, and neither is a marker it brings with it.
    const char* tricky[] = {"@1 @help;", "second"};
    // The first argument itself holds "@1" and "@help;". If the markers were replaced in repeated
    // passes, the result would be "second Help|second" instead of the argument word for word.
    EXPECT_EQ(text_of(keldon_lang_format("@0|@1", nullptr, 2, tricky)), "@1 @help;|second");
    const char* one[] = {"x"};
    EXPECT_EQ(text_of(keldon_lang_format("@0 @1 @9", nullptr, 1, one)), "x @1 @9")
        << "markers past the count stay";
}

TEST_F(LangTest, MissingTextsFallBackToEnglishAndTranslationsAreNotExpandedAgain) {
    // The name is split after \xa7 because a hex escape takes in every hex digit that follows, and
    // the "a" of "ais" is one. The file also holds "edit" twice, differing only in case: ids
    // ignore case, so the two collide and the later text wins.
    int fr = add("fr.lng",
                 "<dico langid=\"fr\"><lang>Fran\xc3\xa7"
                 "ais</lang><expr id=\"help\">Aide @add;</expr>"
                 "<expr id=\"edit\">Modifier</expr><expr id=\"EDIT\">Éditer</expr></dico>");
    ASSERT_EQ(fr, 1);
    select("fr");
    EXPECT_EQ(keldon_lang_current(), 1u);
    // Starting from 7, which is neither direction, proves that the call itself writes the 0.
    int32_t rtl = 7;
    EXPECT_EQ(expand("@help; @delete; @edit;", &rtl), "Aide @add; Delete Éditer")
        << "French where it has a text, English elsewhere, the later of two ids, no second expansion";
    EXPECT_EQ(rtl, 0);
    EXPECT_EQ(expand("@_qs_version_;"), "v=Q5&iv=2.16.20.1&opsys=macos&lng=fr");
    // French is current at index 1 at this point, so the expected 0 shows that an unknown language
    // goes back to the first dictionary instead of keeping the previous choice.
    select("de");
    EXPECT_EQ(keldon_lang_current(), 0u) << "a language no dictionary has";
    EXPECT_EQ(expand("@help;"), "Help");
}

TEST_F(LangTest, RightToLeftComesWithTheTextsThatCameFromSuchADictionary) {
    ASSERT_EQ(
        add("he.lng", "<dico langid=\"he\" rtl=\"YES\"><lang>x</lang><expr id=\"help\">H</expr></dico>"), 1);
    select("he");
    int32_t rtl = 0;
    EXPECT_EQ(expand("@help;", &rtl), "H");
    EXPECT_EQ(rtl, 1);
    // Set back to 0 because the call before left a 1, which would hide whether this expansion
    // reports a direction of its own.
    rtl = 0;
    EXPECT_EQ(expand("@delete; plain", &rtl), "Delete plain");
    EXPECT_EQ(rtl, 0) << "the English fallback is left to right";
    // The lookup takes the bare id, without the at sign and semicolon, and reports the direction
    // of the dictionary the text was found in.
    keldon_string* found = keldon_lang_lookup(&ds(), "help", &rtl);
    EXPECT_EQ(text_of(found), "H");
    EXPECT_EQ(rtl, 1);
}

TEST_F(LangTest, ADuplicateEnglishDictionaryNeverBecomesCurrent) {
    // The second dictionary does load and gets index 1, but selecting "en" stops at index 0, so
    // the built-in "Help" is shown and not "Other".
    ASSERT_EQ(add("en2.lng", "<dico langid=\"en\"><expr id=\"help\">Other</expr></dico>"), 1);
    select("en");
    EXPECT_EQ(keldon_lang_current(), 0u);
    EXPECT_EQ(expand("@help;"), "Help");
}

TEST_F(LangTest, MalformedFilesAreReportedWithTheirPositionAndSkipped) {
    // One file for each outcome: good.lng loads, bad.lng closes a tag with the wrong name,
    // other.txt does not match the pattern, and empty.lng is well-formed XML without a dictionary
    // in it, which still counts as loaded.
    std::string folder = dir_.file("lang");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(folder + "/good.lng", "<dico langid=\"fr\"><expr id=\"help\">Aide</expr></dico>"));
    ASSERT_TRUE(write_file(folder + "/bad.lng", "<dico langid=\"xx\">\n  <expr id=\"a\">x</exp>\n</dico>"));
    ASSERT_TRUE(write_file(folder + "/other.txt", "<dico langid=\"yy\"/>"));
    ASSERT_TRUE(write_file(folder + "/empty.lng", "<something/>"));
    // The list may already hold entries. The count taken now is also the index of the next entry,
    // which is how the new one is fetched below.
    uint32_t errors = keldon_errlist_count();
    EXPECT_EQ(keldon_lang_load_dir(&ds(), folder.c_str(), "*.lng"), 2u) << "good.lng and empty.lng";
    ASSERT_EQ(keldon_errlist_count(), errors + 1);
    const keldon_errlist_entry* e = keldon_errlist_get(errors);
    EXPECT_STREQ(keldon_string_cstr(e->message), "Bad XML file");
    EXPECT_EQ(e->severity, KELDON_SEVERITY_WARNING);
    EXPECT_EQ(e->context, KELDON_CONTEXT_SERVER);
    EXPECT_EQ(std::string(keldon_string_cstr(e->file)), folder + "/bad.lng");
    EXPECT_EQ(e->line, 2);
    EXPECT_GT(e->column, 0);
    // The whole list is searched, as the order in which a folder gives its files is not fixed. No
    // dictionary may carry "xx": the part of bad.lng read before the error must not be kept.
    bool french = false;
    for (keldon_lang_dictionary* d : ds().list) {
        french = french || (d->langid == "fr" && d->expressions.count("help") == 1);
        EXPECT_NE(d->langid, "xx");
    }
    EXPECT_TRUE(french);
    EXPECT_EQ(keldon_lang_load_dir(&ds(), dir_.file("missing").c_str(), "*.lng"), 0u);
}

TEST_F(LangTest, TheBuiltInDictionaryHoldsTheFrameworkTexts) {
    const keldon_lang_dictionary* en = ds().list[0];
    EXPECT_EQ(en->langid, "en");
    EXPECT_EQ(en->name, "English");
    EXPECT_EQ(en->rtl, 0);
    for (const char* id : {"keldon_console",
                           "ok",
                           "cancel",
                           "restart",
                           "restart_message",
                           "help",
                           "help_about",
                           "error_in_1",
                           "error_in_2",
                           "empty_parameter",
                           "the_configuration_has_changed",
                           "press_restart_to_apply_modifications_1",
                           "press_restart_to_apply_modifications_2",
                           "validate_and_restart_to_apply_modifications",
                           "default_host_on_port",
                           "default_secure_host_on_port",
                           "add",
                           "edit",
                           "delete",
                           "move_up",
                           "move_down",
                           "make_first",
                           "make_last",
                           "empty_list",
                           "delete_item_question",
                           "duplicated_item"}) {
        EXPECT_EQ(en->expressions.count(id), 1u) << id;
    }
    // The trailing blank matters: the Restart button is drawn right after this text on the page.
    // The label of OK is padded with a no-break space, the bytes c2 a0, and a plain blank on each
    // side.
    EXPECT_EQ(expand("@press_restart_to_apply_modifications_1;"), "Press ");
    EXPECT_EQ(expand("@ok;"), "\xc2\xa0 OK \xc2\xa0");
}

}  // namespace
