// Access log lines: names, quoting and escaping, the W3C header, and the lines a real
// engine writes for Common, Combined and custom formats, hostile requests included, with
// denied paths and addresses.
#include "modules/accesslog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/modules/support/log_lines.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;
using keldon::test::lines_of;
using keldon::test::ModuleTest;
using keldon::test::read_file;

// Sources and attributes are numbered in separate tables, and 0 means unknown. User-Agent gives 0
// because it is a request header's name and not a built-in attribute; the W3C header test below
// relies on that to print it as cs(User-Agent).
TEST(AccessLogNames, SourcesAndAttributesAreFoundWithoutRegardToCase) {
    EXPECT_EQ(keldon_log_source_number("X-General"), 1);
    EXPECT_EQ(keldon_log_source_number("cs"), 2);
    EXPECT_EQ(keldon_log_source_number("x-std-format"), 6);
    EXPECT_EQ(keldon_log_source_number("nope"), 0);
    EXPECT_EQ(keldon_log_attribute_number("DATE"), 1);
    EXPECT_EQ(keldon_log_attribute_number("cs-version"), 18);
    EXPECT_EQ(keldon_log_attribute_number("x-std-combined"), 17);
    EXPECT_EQ(keldon_log_attribute_number("User-Agent"), 0);
}

// The third argument says whether parentheses may stand bare: with 1, (x) stays as it is, with 0
// it is quoted. An empty value becomes a pair of quotes so that its column does not vanish from
// the line, and a quote inside the text is doubled.
TEST(AccessLogNames, QuotingAndEscaping) {
    struct {
        const char* value;
        int parens;
        const char* quoted;
    } cases[] = {{"plain", 1, "plain"}, {"", 1, "\"\""},
                 {"a b", 1, "\"a b\""}, {"say \"hi\"", 1, "\"say \"\"hi\"\"\""},
                 {"(x)", 1, "(x)"},     {"(x)", 0, "\"(x)\""}};
    for (const auto& c : cases) {
        std::string out;
        keldon_log_quote(&out, c.value, c.parens);
        EXPECT_EQ(out, c.quoted) << c.value;
    }
    std::string esc;
    // The length is given by hand: 12 bytes, from the a to the second byte of the é. CR, LF, the
    // quote, the backslash, 0x01 and 0x7F each turn into \xHH with capital hex digits, while the
    // two UTF-8 bytes pass through unchanged.
    keldon_log_escape(&esc, std::string_view("a\r\nb\"c\\d\x01\x7f\xc3\xa9", 12));
    EXPECT_EQ(esc, "a\\x0D\\x0Ab\\x22c\\x5Cd\\x01\\x7F\xc3\xa9");
}

TEST(AccessLogNames, TheW3CHeaderNamesEveryField) {
    keldon_log_format f;
    ASSERT_EQ(keldon_log_format_create(&f, "mine"), 1);
    ASSERT_EQ(keldon_log_format_add_field(&f, "x-general", "date"), 1);
    ASSERT_EQ(keldon_log_format_add_field(&f, "x-general", "time"), 1);
    ASSERT_EQ(keldon_log_format_add_field(&f, "cs", "User-Agent"), 1);
    ASSERT_EQ(keldon_log_format_add_field(&f, "cs", "date"), 1);  // a known name: no text
    ASSERT_EQ(keldon_log_format_add_field(&f, "bogus", "x"), 1);
    ASSERT_EQ(keldon_log_format_add_field(&f, "x-static", "a (b)"), 1);
    std::string header;
    ASSERT_EQ(keldon_log_w3c_header(&f, &header), 1);
    // The bogus source yields an empty name, which leaves the two spaces in a row. The cs field
    // with a known attribute has no text to show, so its brackets hold a quoted empty string, and
    // the static text is quoted because it contains a space.
    EXPECT_EQ(header, "#Version: 1.0\n#Fields: date time cs(User-Agent) cs(\"\")  x-static(\"a (b)\")\n");
}

class AccessLogTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // Both modules are installed before the server's log conf is created; each host gets a
        // conf of its own later, in logged_host.
        ASSERT_EQ(keldon_log_install(&keldon_module_keys), 1);
        ASSERT_EQ(keldon_logserver_install(&keldon_module_keys), 1);
        ASSERT_EQ(keldon_logserver_create(server_), 1);
    }
    // A host on a fresh port whose log section is the given inner text; its file is log_.
    uint16_t logged_host(const std::string& inner) {
        uint16_t port = free_port();
        keldon_host* host = add_host(port);
        // The conf has to exist before configure fills it. These checks are EXPECT because ASSERT
        // returns without a value and does not compile in a function that returns a port.
        EXPECT_EQ(keldon_log_conf_create(host), 1);
        EXPECT_EQ(
            configure("<log><file>" + log_ + "</file>" + inner + "</log>", "log", keldon_log_configure, host),
            1);
        return port;
    }
    // dir_ must stay above log_: members are initialised in the order of declaration, and log_
    // takes its path from dir_.
    keldon::test::temp_dir dir_;
    std::string log_ = dir_.file("access.log");
};

TEST_F(AccessLogTest, CommonAndCombinedLinesForATableOfRequests) {
    uint16_t common = logged_host("");
    // Defined before the second host so that its log is another file.
    std::string combined_log = dir_.file("combined.log");
    uint16_t combined = free_port();
    keldon_host* host = add_host(combined);
    ASSERT_EQ(keldon_log_conf_create(host), 1);
    ASSERT_EQ(configure("<log><file>" + combined_log + "</file><format>.combined</format></log>", "log",
                        keldon_log_configure, host),
              1);
    start();
    struct {
        std::string request;
        std::string common, combined;  // what follows the date
    } cases[] = {
        {"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", R"("GET /a\.txt HTTP/1\.1" 200 10)",
         R"("GET /a\.txt HTTP/1\.1" 200 10 "" "")"},
        {"GET /missing HTTP/1.1\r\nHost: x\r\nReferer: http://r/\r\nUser-Agent: UA 1\r\nConnection: "
         "close\r\n\r\n",
         R"("GET /missing HTTP/1\.1" 404 \d+)", R"("GET /missing HTTP/1\.1" 404 \d+ "http://r/" "UA 1")"},
        // Hostile values: quotes, backslashes and control bytes (a tab; the parser refuses the
        // others) come out as \xHH.
        {"GET /a.txt?q=%22x HTTP/1.1\r\nHost: x\r\nReferer: a\"b\\c\td\r\nUser-Agent: \"] 1 2\r\n"
         "Connection: close\r\n\r\n",
         R"("GET /a\.txt\?q=%22x HTTP/1\.1" 200 10)",
         R"("GET /a\.txt\?q=%22x HTTP/1\.1" 200 10 "a\\x22b\\x5Cc\\x09d" "\\x22\] 1 2")"},
    };
    // The offset may be any sign and four digits, since the test does not set a time zone.
    const std::string head =
        R"(^127\.0\.0\.1 - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] )";
    for (const auto& c : cases) {
        exchange(common, c.request);
        exchange(combined, c.request);
    }
    // The engine is stopped before the files are read, so the line counts do not race with
    // requests still being finished.
    stop();
    std::vector<std::string> a = lines_of(read_file(log_));
    std::vector<std::string> b = lines_of(read_file(combined_log));
    // One line for each request, checked with ASSERT because the loop below indexes both vectors
    // by the case number.
    ASSERT_EQ(a.size(), std::size(cases));
    ASSERT_EQ(b.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(keldon::test::matches(a[i], (head + cases[i].common + "$"))) << a[i];
        EXPECT_TRUE(keldon::test::matches(b[i], (head + cases[i].combined + "$"))) << b[i];
    }
}

TEST_F(AccessLogTest, ACustomFormatWritesItsHeaderAndQuotedFields) {
    keldon_logserver_conf* s = keldon_logserver_get(server_);
    ASSERT_NE(s, nullptr);
    // The server's formats are defined before logged_host names one of them. The host asks for
    // "mine" while the definition says "Mine", so the name is matched without regard to case.
    ASSERT_EQ(configure("<log><formats><format><name>Mine</name><fields>"
                        "<field><source>x-general</source><attr>date</attr></field>"
                        "<field><source>x-general</source><attr>time</attr></field>"
                        "<field><source>cs</source><attr>User-Agent</attr></field>"
                        "<field><source>x-general</source><attr>cs-uri-stem</attr></field>"
                        "<field><source>x-general</source><attr>sc-status</attr></field>"
                        "<field><source>x-general</source><attr>cs-username</attr></field>"
                        "</fields></format><format><name>empty</name></format></formats></log>",
                        "log", keldon_logserver_configure, server_),
              1);
    // Two formats were given, but the one without fields is dropped.
    ASSERT_EQ(s->formats.size(), 1u);
    uint16_t port = logged_host("<format>mine</format>");
    start();
    exchange(port, "GET /a.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: my \"agent\"\r\nConnection: close\r\n\r\n");
    exchange(port, "GET /page.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    stop();
    std::vector<std::string> l = lines_of(read_file(log_));
    // Two header lines, then one line for each of the two requests.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "#Version: 1.0");
    EXPECT_EQ(l[1], "#Fields: date time cs(User-Agent) cs-uri-stem sc-status cs-username");
    // The agent's quotes are escaped to \x22 first, and the value is then quoted for its space, so
    // no doubled quotes appear. The user name is empty without a login and comes out as "".
    EXPECT_TRUE(keldon::test::matches(
        l[2], (R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} "my \\x22agent\\x22" /a\.txt 200 "")")))
        << l[2];
    // A request without a User-Agent still fills that column with "", which keeps the later
    // columns in place.
    EXPECT_TRUE(keldon::test::matches(l[3], (R"(\S+ \S+ "" /page\.htm 200 "")"))) << l[3];
}

TEST_F(AccessLogTest, DeniedPathsAndAddressesLeaveNoLineAndUnknownFormatsLogCommon) {
    // The unknown format name does not fail the configuration. The path is denied as a prefix and
    // without regard to case, so both upload requests vanish; the third request is dropped for its
    // client address, passed as the last argument of exchange. Of four requests, one line is left.
    uint16_t port =
        logged_host("<format>nosuch</format><denied><path>/upload/</path><ip>127.0.0.2</ip></denied>");
    start();
    exchange(port, "GET /upload/u.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    exchange(port, "GET /UPLOAD/u.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    exchange(port, "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "127.0.0.2");
    exchange(port, "GET /page.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    stop();
    std::vector<std::string> l = lines_of(read_file(log_));
    ASSERT_EQ(l.size(), 1u) << read_file(log_);
    EXPECT_NE(l[0].find("\"GET /page.htm HTTP/1.1\" 200 "), std::string::npos) << l[0];
}

TEST_F(AccessLogTest, ABadDeniedRangeOrAnUnopenableFileFailsTheHost) {
    keldon_host* host = add_host(free_port());
    ASSERT_EQ(keldon_log_conf_create(host), 1);
    EXPECT_EQ(configure("<log><file>" + log_ + "</file><denied><ip>not-a-range</ip></denied></log>", "log",
                        keldon_log_configure, host),
              0);
    keldon_host* other = add_host(free_port());
    ASSERT_EQ(keldon_log_conf_create(other), 1);
    // A path below a regular file cannot be opened by any user, root included, so this failure
    // does not depend on file permissions.
    ASSERT_TRUE(keldon::test::write_file(dir_.file("plain"), "a file, not a folder"));
    EXPECT_EQ(configure("<log><file>" + dir_.file("plain/x.log") + "</file></log>", "log",
                        keldon_log_configure, other),
              0);
    EXPECT_FALSE(new_errors().empty());
}

}  // namespace
