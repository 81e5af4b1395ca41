// End to end: the static-file routines of keldon-testserver driven by curl over clear and
// TLS connections: byte ranges (single, multipart, suffix, unsatisfiable), conditional
// requests, content types, directory redirects and index files, a file of several hundred
// megabytes whose bytes must arrive unchanged, and a file that shrinks while it is sent.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/date.h"
#include "tests/http/conn_support.h"
#include "tests/http/testserver_support.h"

namespace {

using keldon::test::Client;
using keldon::test::read_file;
using keldon::test::Reply;
using keldon::test::run_output;
using keldon::test::write_file;

// The cast is needed because std::tolower is undefined for most negative values and char may be
// signed. fetch_to() stores header names in this form, so tests look them up in lower case however
// the server spells them.
std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The SHA-256 of a file (or of what a shell pipeline prints) as 64 hex digits.
std::string sha256_of(const std::string& command) {
    // The command is spliced in as it stands, so it must be something a pipe can follow. cut drops
    // the name column sha256sum prints after the digest, and tr the newline, which leaves exactly
    // 64 characters.
    return run_output(command + " | sha256sum | cut -c1-64 | tr -d '\\n'");
}

// The HTTP date of a Unix time, and back.
std::string http_date(int64_t t) {
    keldon_date d{};
    char text[KELDON_DATE_HTTP_SIZE] = "";
    keldon_date_from_time(&d, &t, 0);
    keldon_date_format_http(&d, text);
    return text;
}

int64_t time_of(const std::string& date) {
    keldon_date d{};
    int64_t t = 0;
    EXPECT_TRUE(keldon_date_parse_http(&d, date.c_str()) && keldon_date_to_time(&d, &t)) << date;
    return t;
}

// 1000 bytes, none repeated within 36.
std::string thousand_bytes() {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s(1000, ' ');
    for (size_t i = 0; i < s.size(); ++i) {
        // 7 and 36 share no factor, so each block of 36 bytes holds every digit once; adding i /
        // 36 moves each block on by one, so that data from the wrong block is noticed. Bytes 0, 1
        // and 2 are '0', '7' and 'e', while byte 36 is (252 + 1) % 36 = 1, a '1'. The pattern
        // would repeat after 36 * 36 = 1296 bytes, more than the file has.
        s[i] = kDigits[(i * 7 + i / 36) % 36];
    }
    return s;
}

// A folder in /tmp holding the document root, curl's output files and, for the tests that
// want one, a large file; removed with everything in it.
class Site {
public:
    Site() : dir_("keldon-static-e2e") {
        for (const char* d : {"", "/withindex", "/noindex", "/a dir", "/both", "/both/index.htm"}) {
            ::mkdir((root() + d).c_str(), 0755);
        }
        write_file(root() + "/range.bin", thousand_bytes());
        write_file(root() + "/page.txt", "plain text\n");
        write_file(root() + "/data.unknownext", "?");
        write_file(root() + "/data.kel", "k");
        write_file(root() + "/withindex/index.html", "<p>index</p>\n");
        write_file(root() + "/noindex/file.txt", "file\n");
        write_file(root() + "/a dir/index.html", "blank\n");
        write_file(root() + "/both/index.html", "second\n");
    }

    bool ok() const { return dir_.ok(); }
    std::string root() const { return dir_.path("root"); }
    std::string path(const std::string& name) const { return dir_.path(name); }

private:
    keldon::test::TempDir dir_;
};

// One site and one server serve the whole suite. The tests share the fixed files and so leave them
// as they are; a test that adds a file to the document root removes it at its end.
class StaticE2eTest : public ::testing::Test {
protected:
    // The site comes first, as the server is started on its root. The order of the --index options
    // matters: index.htm is tried before index.html, which the /both/ case relies on.
    static void SetUpTestSuite() {
        site_ = new Site;
        server_ = new keldon::test::TlsTestServer;
        ASSERT_TRUE(site_->ok());
        ASSERT_TRUE(server_->start({"--root", site_->root(), "--index", "index.htm", "--index", "index.html",
                                    "--mime", "kel=text/x-keldon", "--timeout", "5000"}))
            << "keldon-testserver did not start";
    }
    static void TearDownTestSuite() {
        delete server_;
        delete site_;
        server_ = nullptr;
        site_ = nullptr;
    }

    // One request through curl, its body left in the file out of the site's folder.
    static Reply fetch_to(const std::string& out, bool tls, const std::string& path,
                          const std::string& options) {
        // The path stands in single quotes for the shell, which keeps a query such as ?x=1&y in
        // one piece, so it must hold no single quote itself. options is spliced in unquoted, so
        // that it can carry several options with quoting of their own.
        const std::string head = site_->path("head.out");
        const std::string body = site_->path(out);
        // The names are used again by later requests. Removing the files first keeps a response
        // without a body, or a curl that failed, from showing what an earlier request left behind.
        std::remove(head.c_str());
        std::remove(body.c_str());
        std::string code = server_->curl(tls,
                                         "-o '" + body + "' -D '" + head + "' -w '%{http_code}' " + options +
                                             " '" + server_->url(tls, path) + "'",
                                         120);
        // Headers of the last response only (after redirects curl followed).
        Reply r;
        // -o and -D send body and heads to files, so curl prints just the code of the last
        // response. It prints 000 when no response came, which becomes a status of 0.
        r.status = std::atoi(code.c_str());
        std::istringstream lines(read_file(head));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.compare(0, 5, "HTTP/") == 0) {
                // With -L the file holds the head of the 301 and then that of the 200. Clearing
                // here drops the Location of the first, so the case of a followed redirect can
                // expect no such header.
                r.headers.clear();  // the last response's headers only
                continue;
            }
            // Splits at the first colon, since values such as times (10:20:30) hold colons
            // themselves. The empty line that ends a head has no colon and is passed over. A
            // header sent twice keeps its last value.
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t v = line.find_first_not_of(' ', colon + 1);
                r.headers[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
            }
        }
        return r;
    }
    // The same with the body read back.
    static Reply fetch(bool tls, const std::string& path, const std::string& options = "") {
        Reply r = fetch_to("body.out", tls, path, options);
        r.body = read_file(site_->path("body.out"));
        return r;
    }
    static uint16_t port() { return server_->port(); }

    static Site* site_;
    static keldon::test::TlsTestServer* server_;
};

Site* StaticE2eTest::site_ = nullptr;
keldon::test::TlsTestServer* StaticE2eTest::server_ = nullptr;

const char* scheme(bool tls) {
    return tls ? "tls" : "clear";
}

// ---- ranges -----------------------------------------------------------------------------------

TEST_F(StaticE2eTest, SingleRangesSuffixesAndUnsatisfiable) {
    const std::string file = thousand_bytes();
    struct Case {
        const char* name;
        const char* options;
        int status;
        const char* content_range;
        size_t first, length;  // of the file's bytes expected in the body (206 and 200)
    };
    // -r makes curl send "Range: bytes=...", so another unit or malformed text needs the raw
    // header. A suffix counts from the end: -100 of 1000 bytes starts at 1000 - 100 = 900.
    // Overlapping ranges, or ranges whose sum passes the size (800 + 300 = 1100), are answered
    // with the whole file and status 200, not with an error.
    const Case cases[] = {
        {"first hundred", "-r 0-99", 206, "bytes 0-99/1000", 0, 100},
        {"from an offset", "-r 500-", 206, "bytes 500-999/1000", 500, 500},
        {"suffix", "-r -100", 206, "bytes 900-999/1000", 900, 100},
        {"suffix longer than the file", "-r -2000", 206, "bytes 0-999/1000", 0, 1000},
        {"end cut to the file", "-r 990-5000", 206, "bytes 990-999/1000", 990, 10},
        {"start at the length", "-r 1000-", 416, "bytes */1000", 0, 0},
        {"malformed range", "-H 'Range: bytes=abc'", 416, "bytes */1000", 0, 0},
        {"other unit", "-H 'Range: items=0-5'", 200, "<none>", 0, 1000},
        {"overlapping ranges", "-r 0-99,50-149", 200, "<none>", 0, 1000},
        {"ranges adding up to more than the file", "-r 0-799,-300", 200, "<none>", 0, 1000},
        {"with Content-Disposition", "-r 0-99 -H 'Content-Disposition: inline'", 200, "<none>", 0, 1000},
    };
    for (bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(scheme(tls)) + ": " + c.name);
            Reply r = fetch(tls, "/range.bin", c.options);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.header("content-range"), c.content_range);
            if (c.status == 416) {
                EXPECT_EQ(r.header("connection"), "Close");
                continue;
            }
            EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
            EXPECT_EQ(r.header("content-type"), "application/octet-stream");
            EXPECT_TRUE(r.body == file.substr(c.first, c.length)) << r.body.substr(0, 80);
        }
    }
}

TEST_F(StaticE2eTest, HeadWithARangeSendsItsLengthOnly) {
    Reply r = fetch(false, "/range.bin", "-I -r 0-99");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("content-range"), "bytes 0-99/1000");
    EXPECT_EQ(r.header("content-length"), "100");
    // Nothing follows the head.
    Client c;
    // curl would not show body bytes sent after the head of a HEAD response, so a plain socket
    // client reads what really arrives, up to the end of the connection.
    ASSERT_TRUE(c.connect("127.0.0.1", port()));
    ASSERT_TRUE(
        c.send("HEAD /range.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-99\r\nConnection: close\r\n\r\n"));
    std::string got = c.read_all(8000);
    // The blank line must be the last four bytes received. An empty reply fails as well: find()
    // gives npos, while size() - 4 wraps to a different value.
    EXPECT_EQ(got.find("\r\n\r\n"), got.size() - 4) << got;
}

TEST_F(StaticE2eTest, SeveralRangesComeAsMultipartByteranges) {
    const std::string file = thousand_bytes();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(scheme(tls));
        // The ranges are out of file order and must come back in the order asked. They do not
        // overlap and add up to 2 + 2 + 3 = 7 bytes, so the whole file is not sent instead.
        Reply r = fetch(tls, "/range.bin", "-r 998-999,0-1,10-12");
        EXPECT_EQ(r.status, 206);
        const std::string type = r.header("content-type");
        const std::string prefix = "multipart/byteranges; boundary=";
        ASSERT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
        const std::string b = type.substr(prefix.size());
        // Builds one expected part. last is inclusive, hence the + 1: part(998, 999) states a
        // length of 2. The boundary is read from the response, because it depends on dates. Each
        // part ends in CRLF, after which the next delimiter or the closing one follows.
        auto part = [&](size_t first, size_t last) {
            return "--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                   std::to_string(first) + "-" + std::to_string(last) +
                   "/1000\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n" +
                   file.substr(first, last - first + 1) + "\r\n";
        };
        EXPECT_EQ(r.body, part(998, 999) + part(0, 1) + part(10, 12) + "--" + b + "--\r\n");
        EXPECT_EQ(r.header("content-length"), "<none>");
    }
    // The body ends with the connection, also when the client asked to keep it: a second
    // request on it gets no answer.
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", port()));
    ASSERT_TRUE(c.send("GET /range.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-1,5-6\r\n\r\n"));
    std::string got;
    // Reads on until the closing delimiter, whose final dashes set it apart from those before the
    // parts. The size test comes first, as size() - 4 would wrap for fewer than four bytes. An
    // empty read ends the test instead of looping forever.
    while (got.size() < 4 || got.compare(got.size() - 4, 4, "--\r\n") != 0) {
        std::string more = c.read_n(1, 8000);
        ASSERT_FALSE(more.empty()) << got;
        got += more;
    }
    EXPECT_NE(got.find("Connection: Close\r\n"), std::string::npos);
    c.send("GET /page.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.read_all(8000), "");
}

// ---- conditional requests --------------------------------------------------------------------

TEST_F(StaticE2eTest, ConditionalRequests) {
    // The file's date is not known in advance, so a HEAD request asks for it. HTTP dates count
    // whole seconds, which makes t - 1 the closest earlier date.
    Reply probe = fetch(false, "/page.txt", "-I");
    ASSERT_EQ(probe.status, 200);
    const std::string lm = probe.header("last-modified");
    const int64_t t = time_of(lm);
    const std::string earlier = http_date(t - 1);
    struct Case {
        const char* name;
        std::string options;
        int status;
    };
    // The file has no entity tag, so a quoted tag does not match: If-None-Match lets the request
    // through and If-Match fails with 412. An unquoted v1 is no tag list, and the header is
    // ignored. In the case with two headers the date alone would give 304; the 200 shows that
    // If-None-Match decided.
    const Case cases[] = {
        {"modified since: the same date", "-H 'If-Modified-Since: " + lm + "'", 304},
        {"modified since: a second earlier", "-H 'If-Modified-Since: " + earlier + "'", 200},
        {"modified since: no date", "-H 'If-Modified-Since: soon'", 200},
        {"curl's own time condition", "-z '" + lm + "'", 304},
        {"unmodified since: the same date", "-H 'If-Unmodified-Since: " + lm + "'", 200},
        {"unmodified since: a second earlier", "-H 'If-Unmodified-Since: " + earlier + "'", 412},
        {"none match: any", "-H 'If-None-Match: *'", 304},
        {"none match: a tag", "-H 'If-None-Match: \"v1\"'", 200},
        {"none match comes before modified since",
         "-H 'If-None-Match: \"v1\"' -H 'If-Modified-Since: " + lm + "'", 200},
        {"match: any", "-H 'If-Match: *'", 200},
        {"match: a tag", "-H 'If-Match: \"v1\"'", 412},
        {"match: not a tag list", "-H 'If-Match: v1'", 200},
    };
    for (bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(scheme(tls)) + ": " + c.name);
            Reply r = fetch(tls, "/page.txt", c.options);
            EXPECT_EQ(r.status, c.status);
            if (c.status == 200) {
                EXPECT_EQ(r.body, "plain text\n");
            } else if (c.status == 304) {
                EXPECT_EQ(r.body, "");
                EXPECT_EQ(r.header("content-length"), "<none>");
            }
        }
    }
}

TEST_F(StaticE2eTest, IfRangeDecidesBetweenPartAndWhole) {
    const std::string lm = fetch(false, "/range.bin", "-I").header("last-modified");
    const std::string file = thousand_bytes();
    struct Case {
        const char* name;
        std::string if_range;
        int status;
        size_t length;
    };
    // With a date that differs, or an entity tag where the file has none, the client's part may
    // belong to another version, so the range is dropped and the whole file comes with 200. length
    // then picks the expected bytes, 10 or 1000 from the start.
    const Case cases[] = {
        {"the same date", lm, 206, 10},
        {"a second earlier", http_date(time_of(lm) - 1), 200, 1000},
        {"an entity tag", "\"v1\"", 200, 1000},
    };
    for (bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(scheme(tls)) + ": " + c.name);
            Reply r = fetch(tls, "/range.bin", "-r 0-9 -H 'If-Range: " + c.if_range + "'");
            EXPECT_EQ(r.status, c.status);
            EXPECT_TRUE(r.body == file.substr(0, c.length));
        }
    }
}

// ---- types, methods, directories ---------------------------------------------------------------

TEST_F(StaticE2eTest, ContentTypesAndLastModified) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/page.txt", "text/plain"},
        {"/data.unknownext", "application/octet-stream"},
        {"/data.kel", "text/x-keldon"},
        {"/withindex/index.html", "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Reply r = fetch(false, c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), c.type);
        // Never later than the response's own date.
        const int64_t modified = time_of(r.header("last-modified"));
        EXPECT_LE(modified, time_of(r.header("date")));
    }
}

TEST_F(StaticE2eTest, MethodsOtherThanGetAndHead) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(scheme(tls));
        Reply post = fetch(tls, "/page.txt", "-d x=1");
        EXPECT_EQ(post.status, 405);
        EXPECT_EQ(post.header("allow"), "OPTIONS, HEAD, GET");
        Reply options = fetch(tls, "/page.txt", "-X OPTIONS");
        EXPECT_EQ(options.status, 204);
        EXPECT_EQ(options.header("allow"), "OPTIONS, HEAD, GET");
    }
}

TEST_F(StaticE2eTest, DirectoryRedirectsAndIndexFiles) {
    struct Case {
        const char* name;
        const char* path;
        const char* options;
        int status;
        const char* location;  // "<none>" when absent
        const char* body;      // checked for 200
    };
    // Without --path-as-is curl would resolve the dot segments itself and the server would not see
    // them. A Location of //withindex/ would be read as a host called withindex, so the slashes
    // must be merged. The path is decoded to find the folder "a dir" and has to be encoded again
    // for the header.
    const Case cases[] = {
        {"folder without its slash", "/withindex", "", 301, "/withindex/", nullptr},
        {"query kept", "/withindex?x=1&y", "", 301, "/withindex/?x=1&y", nullptr},
        {"repeated slashes cannot lead off the site", "//withindex", "--path-as-is", 301, "/withindex/",
         nullptr},
        {"dot segments are resolved", "/noindex/../withindex", "--path-as-is", 301, "/withindex/", nullptr},
        {"blank encoded again", "/a%20dir", "", 301, "/a%20dir/", nullptr},
        {"index file", "/withindex/", "", 200, "<none>", "<p>index</p>\n"},
        {"index file with a query", "/withindex/?q=1", "", 200, "<none>", "<p>index</p>\n"},
        {"first name is a folder, second a file", "/both/", "", 200, "<none>", "second\n"},
        {"folder without index file", "/noindex/", "", 403, "<none>", nullptr},
        {"redirect followed by curl", "/withindex", "-L", 200, "<none>", "<p>index</p>\n"},
    };
    for (bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(scheme(tls)) + ": " + c.name);
            Reply r = fetch(tls, c.path, c.options);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.header("location"), c.location);
            if (c.status == 200) {
                EXPECT_EQ(r.body, c.body);
                EXPECT_EQ(r.header("content-type"), "text/html");
            }
        }
    }
}

// ---- large files ----------------------------------------------------------------------------------

// A file of pseudo-random bytes written in 1 MiB blocks.
bool write_large_file(const std::string& path, uint32_t mib) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The seed must not be zero, since shifts and xors of zero stay zero. It is fixed, so each run
    // writes the same file, and x carries over from block to block, which makes a misplaced block
    // show in the digest.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (uint32_t m = 0; m < mib && out; ++m) {
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return static_cast<bool>(out);
}

TEST_F(StaticE2eTest, LargeFileArrivesByteForByte) {
    constexpr uint32_t kMiB = 300;
    const std::string file = site_->root() + "/large.bin";
    ASSERT_TRUE(write_large_file(file, kMiB));
    const std::string whole = sha256_of("cat '" + file + "'");
    // The same bytes as the range request below: block 100 of 1 MiB starts at 100 * 1048576 =
    // 104857600 and ends at 104857600 + 1048576 - 1 = 105906175.
    const std::string middle = sha256_of("dd if='" + file + "' bs=1048576 skip=100 count=1 status=none");
    const std::string tail = sha256_of("tail -c 1000 '" + file + "'");
    // Catches a missing sha256sum, with which the digests would be equal empty texts and the
    // comparisons below would pass.
    ASSERT_EQ(whole.size(), 64u) << whole;
    const std::string got = site_->path("large.out");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(scheme(tls));
        Reply r = fetch_to("large.out", tls, "/large.bin", "");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-length"), std::to_string(uint64_t{kMiB} << 20));
        EXPECT_EQ(sha256_of("cat '" + got + "'"), whole);

        r = fetch_to("large.out", tls, "/large.bin", "-r 104857600-105906175");
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(sha256_of("cat '" + got + "'"), middle);

        r = fetch_to("large.out", tls, "/large.bin", "-r -1000");
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(sha256_of("cat '" + got + "'"), tail);
        std::remove(got.c_str());
    }
    std::remove(file.c_str());
}

TEST_F(StaticE2eTest, FileThatShrinksWhileSentEndsTheConnection) {
    // Larger than the socket buffers on both sides can hold, so that most of it is still to
    // be read from the file when it is cut.
    constexpr uint32_t kMiB = 64;
    const std::string file = site_->root() + "/shrinking.bin";
    ASSERT_TRUE(write_large_file(file, kMiB));
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", port()));
    ASSERT_TRUE(c.send("GET /shrinking.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Waits for the first 64 KiB, so the head with the full length is already out and the transfer
    // under way when the file is cut to 1 MiB.
    std::string got = c.read_n(65536, 8000);
    ASSERT_NE(got.find("Content-Length: " + std::to_string(uint64_t{kMiB} << 20) + "\r\n"),
              std::string::npos);
    ASSERT_EQ(::truncate(file.c_str(), 1 << 20), 0);
    // A connection kept alive would answer this one after the short body.
    ASSERT_TRUE(c.send("GET /page.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    got += c.read_all(8000);
    EXPECT_TRUE(c.sees_end(100));
    // got includes the head as well, so staying below 64 MiB proves that the body came up short of
    // the announced length.
    EXPECT_LT(got.size(), size_t{kMiB} << 20);
    EXPECT_EQ(got.find("plain text\n"), std::string::npos) << "the connection was kept after a short body";
    std::remove(file.c_str());
}

}  // namespace
