// Protected downloads on a real engine server: links signed here with md5sum, as another
// program would make them, checked for their digest, their time and their path; the areas
// read from a section.
#include "modules/resdnld.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "http/hooks.h"
#include "http/host.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::temp_dir;
using keldon::test::write_file;

// Signs download links with the shell's md5sum and fetches them from a running server, judging
// each by its status line. The digest covers the secret, the file path, the time as text and, for
// an area bound to addresses, the client address, joined in that order with nothing between them.
// Digest, time and path are kept as separate strings, so a case can alter one and leave the rest
// as signed. Hosts and their areas are configured before the server starts; the last test reads
// the areas back without starting it.
constexpr const char* kSecret = "s3cr3t";

// printf '%s' adds no newline, which would otherwise be hashed too and change every digest.
std::string md5_of(const std::string& text) {
    keldon::test::shell_result r = shell("printf '%s' " + shell_quote(text) + " | md5sum");
    EXPECT_EQ(r.status, 0);
    // md5sum prints 32 hexadecimal digits and then a file name; only the digits are wanted.
    return r.output.substr(0, 32);
}

std::string hex_time(int64_t t) {
    char buf[32];
    // Pads to at least eight lower-case digits, so 255 would give 000000ff. The padding matters
    // because the module refuses a shorter time.
    std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(t));
    return buf;
}

// A link of the area under /dl: digest, time and file path as given.
std::string link(const std::string& digest, const std::string& time, const std::string& file) {
    // The file path brings its own leading "/", which separates it from the time. Nothing is
    // checked here, so malformed links can be built as well.
    return "/dl/" + digest + "/" + time + file;
}

// A correctly signed link for the file made at time t (with the client address for by-IP).
std::string signed_link(const std::string& file, int64_t t, const std::string& client = "") {
    // The same text of the time goes into the digest and into the link; an empty client adds
    // nothing to the signed text.
    std::string time = hex_time(t);
    return link(md5_of(kSecret + file + time + client), time, file);
}

class ProtectedDownloadTest : public keldon::test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(keldon_resdnld_install(&keldon_module_keys), 1);
        ASSERT_TRUE(write_file(files_.file("report.txt"), "0123456789abcdef"));
        // This also makes sub itself, the folder that a correctly signed link is later refused
        // for.
        ASSERT_EQ(shell("mkdir -p " + shell_quote(files_.file("sub/deep"))).status, 0);
        ASSERT_TRUE(write_file(files_.file("sub/deep/x.txt"), "deep"));
        ASSERT_TRUE(write_file(files_.file("sub/deep/UP.txt"), "upper"));
    }

    // The expected value is what configuring should return, 0 for areas with a bad value.
    keldon_host* host_with(const std::string& areas, uint16_t port, int expected = 1) {
        keldon_host* h = add_host(port);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(keldon_resdnld_conf_create(h), 1);
        EXPECT_EQ(configure("<resdnld><areas>" + areas + "</areas></resdnld>", "resdnld",
                            keldon_resdnld_configure, h),
                  expected);
        return h;
    }
    std::string area(const std::string& vpath, const std::string& extra = "") {
        // The real path is given with a trailing "/", which the module drops when it reads the
        // area.
        return "<area><virtual>" + vpath + "</virtual><real>" + files_.path() + "/</real><secret>" + kSecret +
               "</secret>" + extra + "</area>";
    }

    static std::string body_of(const std::string& raw) {
        // The body starts after the blank line, four characters past the match; an answer without
        // one gives an empty body.
        size_t at = raw.find("\r\n\r\n");
        return at == std::string::npos ? "" : raw.substr(at + 4);
    }

    temp_dir files_;
};

TEST_F(ProtectedDownloadTest, SignedLinksAreServedAndAlteredOrStaleOnesRefused) {
    uint16_t port = free_port();
    host_with(area("/dl/", "<timeout>600</timeout>"), port);
    start();
    // One reading of the clock serves all cases. The link 500 seconds old leaves 100 seconds of
    // the time-out for a slow run, while the one 601 seconds old is already too old.
    const int64_t now = std::time(nullptr);
    const std::string good = signed_link("/report.txt", now);
    const std::string time = hex_time(now);
    const std::string digest = md5_of(kSecret + std::string("/report.txt") + time);
    std::string upper = digest;
    for (char& c : upper) {
        // toupper is undefined for negative values, hence the cast to unsigned char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string upper_time = time;
    for (char& c : upper_time) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }

    struct Case {
        const char* name;
        std::string path;
        const char* expected;
    };
    // The statuses tell the reasons apart: 410 for a genuine link that is too old, 403 for a wrong
    // digest, a folder or a date too far ahead, 404 when no file is named or found. With a
    // time-out of 600, a link dated 300 seconds ahead is accepted and one dated 5000 ahead is not.
    // Capitals in the digest do no harm, but the time is signed as text, so a time in capitals
    // needs a digest made from those capitals.
    const Case cases[] = {
        {"a link made now", good, "HTTP/1.1 200 OK"},
        {"the digest in capitals", link(upper, time, "/report.txt"), "HTTP/1.1 200 OK"},
        {"the time in capitals, signed so",
         link(md5_of(kSecret + std::string("/report.txt") + upper_time), upper_time, "/report.txt"),
         "HTTP/1.1 200 OK"},
        {"a file in a folder", signed_link("/sub/deep/x.txt", now), "HTTP/1.1 200 OK"},
        {"one character of the path changed", link(digest, time, "/report.txu"), "HTTP/1.1 403 Forbidden"},
        {"the path in other letter case", link(digest, time, "/REPORT.txt"), "HTTP/1.1 403 Forbidden"},
        {"another secret", link(md5_of("other/report.txt" + time), time, "/report.txt"),
         "HTTP/1.1 403 Forbidden"},
        {"a digest too short", link(digest.substr(1), time, "/report.txt"), "HTTP/1.1 403 Forbidden"},
        {"older than the time-out", signed_link("/report.txt", now - 601), "HTTP/1.1 410 Gone"},
        {"just inside the time-out", signed_link("/report.txt", now - 500), "HTTP/1.1 200 OK"},
        {"made in the future", signed_link("/report.txt", now + 300), "HTTP/1.1 200 OK"},
        {"dated further ahead than the time-out", signed_link("/report.txt", now + 5000),
         "HTTP/1.1 403 Forbidden"},
        {"the area itself", "/dl", "HTTP/1.1 404 Not Found"},
        {"only a digest and a time", "/dl/" + digest + "/" + time, "HTTP/1.1 404 Not Found"},
        {"a folder of the area", signed_link("/sub", now), "HTTP/1.1 403 Forbidden"},
        {"a file that is not there", signed_link("/missing.txt", now), "HTTP/1.1 404 Not Found"},
        {"outside every area", "/a.txt", "HTTP/1.1 200 OK"},
        {"a name that only begins like the area", "/dlx/a", "HTTP/1.1 404 Not Found"},
        {"the area in other letter case", "/DL" + good.substr(3), "HTTP/1.1 404 Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_line(exchange(port, get(c.path))), c.expected) << c.path;
    }
    // The same link has already been fetched in the table and works again, so a link is not used
    // up by one download.
    std::string raw = exchange(port, get(good));
    EXPECT_EQ(body_of(raw), "0123456789abcdef");
    EXPECT_EQ(header_of(raw, "Content-Type"), "text/plain");
    // Ranges as for any static file.
    raw = exchange(port, get(good, "Range: bytes=2-5\r\n"));
    // Both ends of a byte range are included, so 2-5 is four bytes.
    EXPECT_EQ(status_line(raw), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(body_of(raw), "2345");
}

// The signed parts are joined without separators, so one digest can fit two ways of splitting path
// and time. Accepting exactly eight hexadecimal digits leaves a single split.
TEST_F(ProtectedDownloadTest, TheTimeIsReadStrictlySoDigitsCannotMoveOutOfThePath) {
    uint16_t port = free_port();
    host_with(area("/dl"), port);
    ASSERT_TRUE(write_file(files_.file("reportff"), "ff"));
    start();
    const int64_t now = std::time(nullptr);
    const std::string time = hex_time(now);
    // A genuine link for /reportff signs "/reportff" + time; the same digest also signs
    // "/report" + "ff" + time, a time of ten digits that would never expire.
    const std::string digest = md5_of(kSecret + std::string("/reportff") + time);
    // The genuine link has to work first; otherwise the refusal of the moved digits could come
    // from a wrong digest.
    ASSERT_EQ(status_line(exchange(port, get(link(digest, time, "/reportff")))), "HTTP/1.1 200 OK");
    // With this file in place the moved link names something that exists, so its refusal cannot be
    // put down to a missing file.
    ASSERT_TRUE(write_file(files_.file("report"), "moved"));
    struct Case {
        const char* name;
        std::string time;
        std::string file;
        std::string digest;
    };
    // Every digest here is correct for the text it signs, so only the form of the time can cause
    // the refusal. The cases with a sign and with 0x keep eight characters, so counting the length
    // alone would not catch them.
    const Case cases[] = {
        {"digits moved from the path into the time", "ff" + time, "/report", digest},
        {"seven digits", time.substr(1), "/report.txt",
         md5_of(kSecret + std::string("/report.txt") + time.substr(1))},
        {"a sign", "+" + time.substr(1), "/report.txt",
         md5_of(kSecret + std::string("/report.txt+") + time.substr(1))},
        {"not hexadecimal", "zzzzzzzz", "/report.txt", md5_of(kSecret + std::string("/report.txtzzzzzzzz"))},
        {"a leading 0x", "0x" + time.substr(2), "/report.txt",
         md5_of(kSecret + std::string("/report.txt0x") + time.substr(2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_line(exchange(port, get(link(c.digest, c.time, c.file)))), "HTTP/1.1 403 Forbidden");
    }
}

TEST_F(ProtectedDownloadTest, ByIpLinksBindTheClientAddress) {
    uint16_t port = free_port();
    host_with(area("/dl", "<byiplimit>yes</byiplimit>"), port);
    start();
    const int64_t now = std::time(nullptr);
    EXPECT_EQ(status_line(exchange(port, get(signed_link("/report.txt", now, "127.0.0.1")))),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(exchange(port, get(signed_link("/report.txt", now, "127.0.0.2")))),
              "HTTP/1.1 403 Forbidden");
    // A link without the address is no link of this area.
    EXPECT_EQ(status_line(exchange(port, get(signed_link("/report.txt", now)))), "HTTP/1.1 403 Forbidden");
}

// The three areas are a complete one, one without a real path and one with a relative real path.
TEST_F(ProtectedDownloadTest, AreasAreReadAndIncompleteOrBadOnesHandled) {
    keldon_host* h = host_with(
        area("/a/", "<timeout>60</timeout>") + "<area><virtual>/b</virtual><secret>x</secret></area>" +
            "<area><virtual>/c</virtual><real>relative/files</real><secret>y</secret></area>",
        free_port());
    keldon_vector* areas = keldon_resdnld_areas(h);
    ASSERT_NE(areas, nullptr);
    ASSERT_EQ(keldon_vector_count(areas), 2u);  // the one without a real path is skipped
    auto* a = static_cast<keldon_resdnld_area*>(keldon_vector_get(areas, 0));
    EXPECT_STREQ(keldon_string_cstr(a->virtual_path), "/a");
    EXPECT_EQ(std::string(keldon_string_cstr(a->real_path)), files_.path());
    EXPECT_EQ(a->timeout, 60u);
    EXPECT_EQ(a->by_ip, 0);
    auto* c = static_cast<keldon_resdnld_area*>(keldon_vector_get(areas, 1));
    // This area sets no timeout, so it takes the default.
    EXPECT_EQ(c->timeout, KELDON_RESDNLD_DEFAULT_TIMEOUT);
    std::string real = keldon_string_cstr(c->real_path);
    // A relative real path is made absolute when it is read; the 15 below is the length of
    // "/relative/files".
    EXPECT_EQ(real.front(), '/') << real;
    EXPECT_EQ(real.substr(real.size() - 15), "/relative/files");
    EXPECT_GE(keldon_hooks_rank_of(h->hooks[KELDON_HPHASE_MAPPED], keldon_resdnld_handler), 0);

    // An unreadable number or Boolean fails the whole configure call, unlike an incomplete area,
    // which is passed over.
    host_with(area("/a", "<timeout>soon</timeout>"), free_port(), 0);
    host_with(area("/a", "<byiplimit>perhaps</byiplimit>"), free_port(), 0);
    std::vector<std::string> errors = new_errors();
    ASSERT_EQ(errors.size(), 2u);
    // The messages come in the order of the two calls above.
    EXPECT_EQ(errors[0], "Bad integer");
    EXPECT_EQ(errors[1], "Bad Boolean");

    keldon_host* none = host_with("<area><virtual>/a</virtual></area>", free_port());
    // Its only area was skipped, so there is nothing to serve and the handler is not hooked in,
    // though configuring still returned 1.
    EXPECT_EQ(keldon_hooks_rank_of(none->hooks[KELDON_HPHASE_MAPPED], keldon_resdnld_handler), -1);
}

}  // namespace
