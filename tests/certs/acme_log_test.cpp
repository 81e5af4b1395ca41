// The ACME log: its line layout, levels, tags, escaping and cut, one stack of tags per thread.
#include "certs/acme_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "runtime/context.h"
#include "tests/server/fixtures/support.h"

namespace {

// The line begins with a date "19/Dec/2026:14:54:46 +0000" and a tab.
bool dated(const std::string& line) {
    // Each character of the shape stands for a class: 9 a digit, M a capital, m a small letter, +
    // either sign. All others, the tab included, must match exactly.
    const std::string shape = "99/Mmm/9999:99:99:99 +9999\t";
    if (line.size() < shape.size()) {
        return false;
    }
    // A month name starts at a multiple of three: "Feb" is found at 3, while "anF" is found at 1
    // and refused.
    size_t month = std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(line.substr(3, 3));
    if (month == std::string::npos || month % 3 != 0) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        bool fits = shape[i] == '9'   ? std::isdigit(c) != 0
                    : shape[i] == 'M' ? std::isupper(c) != 0
                    : shape[i] == 'm' ? std::islower(c) != 0
                    : shape[i] == '+' ? c == '+' || c == '-'
                                      : c == static_cast<unsigned char>(shape[i]);
        if (!fits) {
            return false;
        }
    }
    return true;
}

using keldon::test::read_file;
using keldon::test::temp_dir;

// Splits at line ends without adding an empty last line: "a\nb\n" gives two lines. A last line
// without its end is still kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        out.push_back(text.substr(at, eol - at));
        at = eol == std::string::npos ? text.size() : eol + 1;
    }
    return out;
}

// The file is read back while the logger still has it open, so a message has to reach the file
// within its own call, without waiting for a close.
class AcmeLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keldon_thread_context_ensure());
        ASSERT_EQ(keldon_acme_log_init(&log_, nullptr), 1);
        path_ = dir_.file("acme.log");
        ASSERT_EQ(keldon_acme_log_open(&log_, path_.c_str()), 1);
    }
    void TearDown() override { keldon_acme_log_free(&log_); }
    std::vector<std::string> lines() const { return lines_of(read_file(path_)); }
    // A line without its date and first tab.
    static std::string after_date(const std::string& line) {
        size_t tab = line.find('\t');
        return tab == std::string::npos ? line : line.substr(tab + 1);
    }

    temp_dir dir_;
    std::string path_;
    keldon_acme_logger log_{};
};

// Tags are joined with "-" from the oldest to the newest, and a pop takes the newest. With no tags
// the brackets stay, so every line keeps the same three columns.
TEST_F(AcmeLog, LinesShowTheDateTheTagsAndTheMessage) {
    keldon_acme_log_set_level(&log_, 10);
    keldon_acme_log(&log_, 10, "first %d", 1);
    keldon_acme_log_push(&log_, "Order #1");
    keldon_acme_log_push(&log_, "acct");
    keldon_acme_log_push(&log_, "HTTPRequest");
    keldon_acme_log(&log_, 5, "URL: [%s]", "https://ca.test/dir");
    keldon_acme_log_pop(&log_);
    keldon_acme_log(&log_, 10, "two tags");
    keldon_acme_log_pop(&log_);
    keldon_acme_log_pop(&log_);
    EXPECT_EQ(keldon_acme_log_pop(&log_), 0);  // balanced: nothing left
    keldon_acme_log(&log_, 10, "none again");
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 4u);
    for (const std::string& line : l) {
        EXPECT_TRUE(dated(line)) << line;
    }
    EXPECT_EQ(after_date(l[0]), "[]\tfirst 1");
    EXPECT_EQ(after_date(l[1]), "[Order #1-acct-HTTPRequest]\tURL: [https://ca.test/dir]");
    EXPECT_EQ(after_date(l[2]), "[Order #1-acct]\ttwo tags");
    EXPECT_EQ(after_date(l[3]), "[]\tnone again");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mask removes the file type bits; what is left lets only the owner read and write the
    // log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A message is written if its level is not above the logger's. Level 0 therefore writes nothing, 1
// only the error, 10 also the state, and 25 all four.
TEST_F(AcmeLog, LevelsAboveTheLoggersAreNotWritten) {
    struct row {
        uint32_t level;
        std::vector<std::string> want;
    };
    const row cases[] = {
        {0, {}},
        {1, {"[]\terror"}},
        {10, {"[]\terror", "[]\tstate"}},
        {25, {"[]\terror", "[]\tstate", "[]\thttp", "[]\tjws"}},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_EQ(keldon_acme_log_open(&log_, path_.c_str()), 1);
        // All rows use the same path, so the file is emptied for each row to see only its own
        // lines.
        ASSERT_EQ(truncate(path_.c_str(), 0), 0);
        keldon_acme_log_set_level(&log_, c.level);
        keldon_acme_log(&log_, KELDON_ACME_LOG_ERROR, "error");
        keldon_acme_log(&log_, KELDON_ACME_LOG_STATE, "state");
        keldon_acme_log(&log_, KELDON_ACME_LOG_HTTP, "http");
        keldon_acme_log(&log_, KELDON_ACME_LOG_JWS, "jws");
        std::vector<std::string> got;
        for (const std::string& line : lines()) {
            got.push_back(after_date(line));
        }
        EXPECT_EQ(got, c.want);
    }
    keldon_acme_log_close(&log_);
    // A closed log and a null logger are not errors: the call returns 1, and callers can log
    // without checking first.
    EXPECT_EQ(keldon_acme_log(&log_, 1, "no file"), 1);
    EXPECT_EQ(keldon_acme_log(nullptr, 1, "no logger"), 1);
}

TEST_F(AcmeLog, EveryCallIsOneLineWithinTheBuffer) {
    keldon_acme_log_set_level(&log_, 25);
    std::string body(10000, 'b');
    // Each of these bytes takes four characters once escaped, so 3000 of them need 12000 and the
    // cut falls among escapes.
    std::string controls(3000, '\x01');
    keldon_acme_log(&log_, 20, "RESPONSEBODY = [%s]", body.c_str());
    keldon_acme_log(&log_, 20, "line\none\tand\r\x7f\\end\n");
    keldon_acme_log(&log_, 20, "%s", controls.c_str());
    keldon_acme_log_push(&log_, "bad\ntag");
    keldon_acme_log(&log_, 20, "tagged");
    keldon_acme_log_pop(&log_);
    std::string text = read_file(path_);
    std::vector<std::string> l = lines_of(text);
    ASSERT_EQ(l.size(), 4u) << text;
    // 4095 bytes with the line end; the body cut, never anything beyond.
    EXPECT_EQ(l[0].size() + 1, KELDON_ACME_LOG_LINE - 1);
    EXPECT_EQ(after_date(l[0]).substr(0, 20), "[]\tRESPONSEBODY = [b");
    EXPECT_EQ(l[0].back(), 'b');
    // The newline at the end of the message is dropped while the inner one is escaped. A backslash
    // is left as it is.
    EXPECT_EQ(after_date(l[1]), "[]\tline\\x0aone\\x09and\\x0d\\x7f\\end");
    // A cut keeps whole escapes.
    EXPECT_LE(l[2].size() + 1, KELDON_ACME_LOG_LINE - 1);
    EXPECT_EQ(l[2].substr(l[2].size() - 4), "\\x01");
    // Tags are escaped like messages, otherwise a newline in a tag would split the line.
    EXPECT_EQ(after_date(l[3]), "[bad\\x0atag]\ttagged");
}

// Both threads write through the same logger into one file, yet "Order #1" may show only in the
// lines of the thread that pushed it.
TEST_F(AcmeLog, EachThreadHasItsOwnTags) {
    keldon_acme_log_set_level(&log_, 10);
    keldon_acme_log_push(&log_, "Order #1");
    std::thread other([&] {
        // A new thread has no runtime context yet, so it makes one before its first push and frees
        // it before it ends.
        keldon_thread_context_ensure();
        for (int i = 0; i < 200; ++i) {
            keldon_acme_log_push(&log_, "HTTPResponder");
            keldon_acme_log(&log_, 5, "hit %d", i);
            keldon_acme_log_pop(&log_);
        }
        keldon_thread_context_free();
    });
    for (int i = 0; i < 200; ++i) {
        keldon_acme_log_push(&log_, "HTTPRequest");
        keldon_acme_log(&log_, 10, "step %d", i);
        keldon_acme_log_pop(&log_);
    }
    // The file is read only after the join, when all 200 + 200 lines are written.
    other.join();
    keldon_acme_log_pop(&log_);
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 400u);
    for (const std::string& line : l) {
        std::string rest = after_date(line);
        // Searching at position 0 only makes this a test of the prefix. With the count of 400 it
        // shows that no line was lost or mixed with one of the other thread.
        bool mine = rest.rfind("[Order #1-HTTPRequest]\tstep ", 0) == 0;
        bool theirs = rest.rfind("[HTTPResponder]\thit ", 0) == 0;
        EXPECT_TRUE(mine || theirs) << line;
    }
}

}  // namespace
