// Property lists: the writer's exact text (the Launch Daemon list is compared byte for
// byte and checked by xmllint), what the reader takes and refuses, and whole-file saves
// that leave the old file whole on failure and never follow a planted link.
#include "privileged/plist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "privileged/helper_tool.h"
#include "tests/privileged/support.h"

namespace {

using keldon::privileged::launchd_plist_template;
using keldon::privileged::plist_parse;
using keldon::privileged::plist_save;
using keldon::privileged::plist_value;
using keldon::privileged::plist_write;
using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::temp_dir;
using keldon::test::write_file;

// Spelled out by hand instead of being taken from the writer, so a change to the writer's opening
// lines shows up as a failed comparison.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The root path holds all five characters that XML reserves, so one value exercises every escape.
// The program path has a space, which must come out unchanged.
TEST(PropertyList, TheLaunchDaemonListIsWrittenExactlyAndReservedCharactersEscaped) {
    std::string root = "/srv/a&b<c>d\"e'f/";
    std::string text;
    ASSERT_TRUE(plist_write(launchd_plist_template("/Apps/K W.app/Contents/MacOS/keldonws", root), &text));
    EXPECT_EQ(text, keldon::test::launch_daemon_text("/Apps/K W.app/Contents/MacOS/keldonws",
                                                     "/srv/a&amp;b&lt;c&gt;d&quot;e&apos;f/"));
    temp_dir dir;
    std::string path = dir.file("list.plist");
    ASSERT_TRUE(write_file(path, text));
    // --noout keeps xmllint from printing the document back, which leaves its messages as the
    // output shown on failure. --nonet stops it from fetching the DTD that the DOCTYPE names.
    keldon::test::shell_result lint = shell("xmllint --noout --nonet " + shell_quote(path));
    EXPECT_EQ(lint.status, 0) << lint.output;
    plist_value back;
    ASSERT_TRUE(plist_parse(text, &back));
    // Item 0 is the program and item 1 is --root-path, so item 2 is the root. It must come back
    // with its plain characters, not the entities.
    EXPECT_EQ(back.find("ProgramArguments")->items()[2].string_value(), root);
}

TEST(PropertyList, EveryKindReadsBackAsWritten) {
    plist_value inner = plist_value::dictionary();
    inner.set("empty", plist_value::list());
    inner.set("nothing", plist_value::dictionary());
    plist_value v = plist_value::dictionary();
    v.set("z first", plist_value::text("keeps its place"));
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal,
    // so it cannot simply be negated.
    v.set("number", plist_value::number(-9223372036854775807LL - 1));
    v.set("no", plist_value::truth(false));
    // Mixes white space, a two-byte and a four-byte UTF-8 character, and a trailing space that the
    // reader must not trim.
    v.set("text", plist_value::text("tab\tline\ncarriage\r\u00e9\U0001F600 "));
    v.set("list", plist_value::list({plist_value::truth(true), inner, plist_value::text("")}));
    v.set("number", plist_value::number(42));  // replaced where it stands
    std::string text;
    ASSERT_TRUE(plist_write(v, &text));
    EXPECT_NE(text.find("carriage&#13;"), std::string::npos) << "a raw one would read back as a line feed";
    plist_value back;
    ASSERT_TRUE(plist_parse(text, &back)) << text;
    EXPECT_EQ(back, v);
    // Entries keep the order in which they were first set: sorting by key would move "z first" to
    // the end. Setting "number" a second time changed the value at index 1 and added no entry.
    EXPECT_EQ(back.entries()[0].first, "z first");
    EXPECT_EQ(back.entries()[1].second.integer_value(), 42);
}

TEST(PropertyList, TextsXmlCannotCarryAreRefused) {
    // In order: two control characters, a byte that UTF-8 never uses, an overlong zero, the
    // surrogate U+D800, the noncharacter U+FFFE and a three-byte sequence that lacks its last
    // byte.
    for (const char* bad :
         {"\x01", "a\x1f", "\xff", "\xc0\x80", "\xed\xa0\x80", "\xef\xbf\xbe", "\xe2\x82"}) {
        SCOPED_TRACE(keldon::test::shell_quote(bad));
        std::string text;
        EXPECT_FALSE(plist_write(plist_value::text(bad), &text));
        plist_value dict = plist_value::dictionary();
        // The value is a valid number, so the key alone can cause the refusal.
        dict.set(bad, plist_value::number(1));
        text.clear();
        EXPECT_FALSE(plist_write(dict, &text)) << "keys too";
    }
}

TEST(PropertyList, TheReaderRefusesWhatIsNoPropertyListOfTheseKinds) {
    struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"not XML", "plist"},
        {"truncated", "<plist><dict><key>a</key>"},
        {"another top element", "<root><dict/></root>"},
        {"two values", "<plist><dict/><dict/></plist>"},
        {"no value", "<plist></plist>"},
        {"a key without its value", "<plist><dict><key>a</key></dict></plist>"},
        {"a value without its key", "<plist><dict><string>a</string><key>b</key></dict></plist>"},
        {"a key that holds an element", "<plist><dict><key><b/></key><true/></dict></plist>"},
        {"a real", "<plist><real>1.5</real></plist>"},
        {"data", "<plist><data>AAAA</data></plist>"},
        {"a date", "<plist><date>2024-01-01T00:00:00Z</date></plist>"},
        {"an integer with letters", "<plist><integer>12a</integer></plist>"},
        {"an integer too large", "<plist><integer>9223372036854775808</integer></plist>"},
        {"an empty integer", "<plist><integer> </integer></plist>"},
        {"text between values", "<plist><array><true/>x<false/></array></plist>"},
        {"a truth value with content", "<plist><true>yes</true></plist>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh value for each case, so nothing read in an earlier one carries over.
        plist_value v;
        EXPECT_FALSE(plist_parse(c.text, &v));
    }
    plist_value v;
    // The accepted counterpart of the cases above: white space between elements and around the
    // digits of an integer is ignored, while other text in those places is refused.
    EXPECT_TRUE(plist_parse("<plist>\n  <array>\n    <integer> -7 </integer>\n  </array>\n</plist>", &v));
    EXPECT_EQ(v.items().at(0).integer_value(), -7);
}

TEST(PropertyList, SavesReplaceTheFileWholeWithExactlyTheModeAndLeaveNothingOnFailure) {
    temp_dir dir;
    std::string path = dir.file("list.plist");
    ASSERT_TRUE(write_file(path, "old"));
    // With this mask a plain create at 0644 would end up as 0600, so the check below fails unless
    // the save sets the mode itself. The mask belongs to the whole process and is put back right
    // after the save.
    mode_t old_mask = umask(077);
    EXPECT_TRUE(plist_save(path, plist_value::dictionary(), 0644));
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "whatever the umask";
    EXPECT_EQ(read_file(path), kHead + "<dict/>\n</plist>\n");

    // Refused values and folders that cannot be written leave the old file and no other.
    plist_value bad = plist_value::text("\x01");
    // A string holding a control character cannot be written. EINVAL marks such a value, while the
    // missing folder below gives ENOENT, so callers can tell the two failures apart.
    EXPECT_FALSE(plist_save(path, bad, 0644));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_file(path), kHead + "<dict/>\n</plist>\n");
    // -A lists dot files too, so a temporary file left behind under a hidden name would also show.
    EXPECT_EQ(shell("ls -A " + shell_quote(dir.path())).output, "list.plist\n");
    EXPECT_FALSE(plist_save(dir.file("missing/list.plist"), plist_value::dictionary(), 0644));
    EXPECT_EQ(errno, ENOENT);

    // A link planted where the list goes is replaced, never written through.
    std::string target = dir.file("target");
    ASSERT_TRUE(write_file(target, "secret"));
    std::string link = dir.file("link.plist");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_TRUE(plist_save(link, plist_value::truth(true), 0600));
    EXPECT_EQ(read_file(target), "secret");
    struct stat lst {};
    // lstat looks at the link's own path. stat would follow a surviving link to the target, which
    // is a regular file as well, and the check would prove nothing.
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISREG(lst.st_mode));
}

}  // namespace
