// Compression through the real keldonws: curl over HTTP/1.0, HTTP/1.1 (chunked) and HTTP/2
// over TLS; gzip bodies checked with gzip -t and compared with the files, identity cases
// compared as they are, and the counters of persist.data against the bytes measured.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/modules/support/keldonws_run.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::persisted_value;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;
using keldon::test::write_file;

// The ports here must match the port and secureport values that configure() writes, and the -k in
// the TLS case lets curl accept the test certificate.
const std::string kPlain = "http://127.0.0.1:8080";
const std::string kSecure = "https://127.0.0.1:8443";

// Reads the leading digits and ignores what follows them. Empty or non-numeric text gives
// UINT64_MAX rather than 0, so a counter absent from persist.data cannot pass for a real count of
// zero.
uint64_t number(const std::string& text) {
    return text.empty() || text[0] < '0' || text[0] > '9' ? UINT64_MAX : std::stoull(text);
}

// Prepares the site before the server starts: the certificate store first, then the configuration.
// The compress argument is pasted unescaped as the inner XML of the compress element, so it must
// be well-formed. Returns false if either file cannot be written.
bool configure(const site& s, const std::string& compress) {
    return keldon::test::TestCert::get().copy_to(s.file("kcstore")) &&
           write_file(s.file("keldon.conf"),
                      "<root><version>2.16.20.1</version><server><parameters><opsys>"
                      "<pidfile>log/keldonws.pid</pidfile></opsys></parameters><host><path>" +
                          s.file("htdocs") +
                          "</path><running>yes</running><port>8080</port><secureport>8443</secureport>"
                          "<certificate>cert</certificate><indexes><index>index.html</index></indexes>"
                          "<compress>" +
                          compress +
                          "</compress></host></server><console><port>9999</port></console><certificates>"
                          "<pkeys><pkey><name>k</name><file>host.key</file></pkey></pkeys>"
                          "<certs><cert><name>cert</name><file>host.pem</file><pkey>k</pkey></cert></certs>"
                          "</certificates></root>");
}

// Text that deflate shrinks but not to nothing: numbered lines.
std::string text_of(size_t n) {
    std::string t;
    // The multiplier and the modulus share no factor, so the numbers jump about (0, 7919, 15838,
    // ...) and repeat only after 100003 lines. The fixed words around them are what deflate can
    // shrink.
    for (size_t i = 0; t.size() < n; ++i) {
        t += "line " + std::to_string(i * 7919 % 100003) + " of the page\n";
    }
    // The loop may overshoot by part of a line. Cutting to exactly n bytes lets the tests rely on
    // the size, as with the 10000 expected from two fetches of 5000.
    t.resize(n);
    return t;
}

// Result of one exchange. For a gzip response, size is the compressed byte count, which is what
// the compressed counters are compared with.
struct fetched {
    std::string head;  // response headers, lower-cased names kept as sent
    uint64_t size = 0;
    bool gzip = false;
    bool same = false;  // body (decompressed when gzip) equals the file
    std::string status;
};

// One curl exchange; the body goes to a file, checked against the expected file.
fetched fetch(const site& s, const std::string& args, const std::string& file, const std::string& expect) {
    // Each call reuses the same body and header files in the site, so calls must run one after
    // another and a result must be judged before the next fetch.
    fetched f;
    std::string body = s.file("body.out");
    std::string head = s.file("head.out");
    // The args string goes into the command unquoted because it holds several options with their
    // own shell quotes. Without --compressed, curl stores the body still encoded, so the gzip
    // stream itself can be tested and measured.
    keldon::test::shell_result r =
        shell("curl -s --max-time 20 -D " + shell_quote(head) + " -o " + shell_quote(body) +
              " -w '%{http_code} %{size_download}' " + args + " " + file);
    // Typical output is "200 1234", which splits into status 200 and size 1234. With no space, the
    // whole output becomes the status and the size is 0.
    size_t sp = r.output.find(' ');
    f.status = r.output.substr(0, sp);
    f.size = sp == std::string::npos ? 0 : number(r.output.substr(sp + 1));
    f.head = keldon::test::read_file(head);
    std::string lower = shell("tr A-Z a-z < " + shell_quote(head)).output;
    f.gzip = lower.find("content-encoding: gzip") != std::string::npos;
    if (f.gzip) {
        // A pipeline reports only the status of its last command, here cmp, so a decompression
        // error could be hidden. The separate gzip -t makes a damaged stream or bad checksum fail
        // by itself.
        f.same = shell("gzip -t < " + shell_quote(body) + " && gzip -dc < " + shell_quote(body) +
                       " | cmp - " + shell_quote(expect))
                     .status == 0;
    } else {
        f.same = shell("cmp " + shell_quote(body) + " " + shell_quote(expect)).status == 0;
    }
    return f;
}

// Looks for the text anywhere in the lower-cased headers, so the line argument must be given in
// lower case.
bool has_header(const fetched& f, const std::string& line) {
    std::string lower = f.head;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower.find(line) != std::string::npos;
}

TEST(CompressProgram, MatrixOfResponses) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(configure(s,
                          "<level>6</level><dynamiconssl>yes</dynamiconssl><scope><order>ad</order><allow>"
                          "<path>/</path></allow><deny><path>/raw</path></deny></scope><mimes><allow>"
                          "<mime>text/*</mime></allow></mimes>"));
    const std::string big = text_of(200000);
    const std::string small = "hello\n";
    std::string binary;
    // The bytes repeat every 251 positions, so this body would compress well. It therefore stays
    // identity because of its type, not because deflate gains nothing.
    for (int i = 0; i < 5000; ++i) {
        binary += static_cast<char>(i * 37 % 251);
    }
    ASSERT_TRUE(s.page("big.txt", big) && s.page("small.txt", small) && s.page("index.html", text_of(9000)) &&
                s.page("pic.png", binary) && s.page("raw/plain.txt", text_of(3000)));
    keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(keldon::test::await_http(kPlain + "/small.txt"));

    const std::string gz = "-H 'Accept-Encoding: gzip' ";
    struct Case {
        const char* what;
        std::string args;
        const char* path;
        const char* status;
        bool gzip;
        bool vary;    // Vary: Accept-Encoding expected
        bool secure;  // counted in the secure host object
    };
    // Vary is expected even on identity responses when only Accept-Encoding decided the outcome.
    // It is not expected where the type, path, protocol version or a range already rules
    // compression out.
    const Case cases[] = {
        {"large text, HTTP/1.1 chunked", gz, "/big.txt", "200", true, true, false},
        {"tiny text", gz, "/small.txt", "200", true, true, false},
        {"html index", gz, "/", "200", true, true, false},
        {"HTTP/2 over TLS", "-k --http2 " + gz, "/big.txt", "200", true, true, true},
        {"tokens in any case", "-H 'Accept-Encoding: deflate, GZip;q=0.5' ", "/small.txt", "200", true, true,
         false},
        {"binary type", gz, "/pic.png", "200", false, false, false},
        {"path denied", gz, "/raw/plain.txt", "200", false, false, false},
        {"no Accept-Encoding", "", "/big.txt", "200", false, true, false},
        {"gzip refused by q=0", "-H 'Accept-Encoding: gzip;q=0, identity' ", "/big.txt", "200", false, true,
         false},
        {"gzip only inside another token", "-H 'Accept-Encoding: xgzipx' ", "/big.txt", "200", false, true,
         false},
        {"HTTP/1.0", "--http1.0 " + gz, "/big.txt", "200", false, false, false},
        {"range", gz + "-r 0-99 ", "/big.txt", "206", false, false, false},
        {"open-ended range", gz + "-H 'Range: bytes=100-' ", "/big.txt", "206", false, false, false},
    };
    uint64_t plain_original = 0, plain_compressed = 0, plain_total = 0;
    uint64_t secure_original = 0, secure_compressed = 0, secure_total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file =
            s.file(std::string("htdocs") + (std::string(c.path) == "/" ? "/index.html" : c.path));
        std::string expect = file;
        if (std::string(c.status) == "206") {
            // The ranges asked for, cut from the file.
            std::string cut = s.file("expect.out");
            // Range 0-99 is inclusive, hence 100 bytes. Offset 100 is the 101st byte, which is
            // where tail -c +101 starts, leaving 199900 bytes of big.txt.
            std::string range = c.args.find("0-99") != std::string::npos ? "head -c 100" : "tail -c +101";
            shell(range + " < " + shell_quote(file) + " > " + shell_quote(cut));
            expect = cut;
        }
        fetched f = fetch(s, c.args, (c.secure ? kSecure : kPlain) + c.path, expect);
        EXPECT_EQ(f.status, c.status) << f.head;
        EXPECT_EQ(f.gzip, c.gzip) << f.head;
        EXPECT_TRUE(f.same) << f.head;
        EXPECT_EQ(has_header(f, "vary: accept-encoding"), c.vary) << f.head;
        if (c.gzip) {
            EXPECT_FALSE(has_header(f, "content-length:")) << f.head;
            // HTTP/2 frames the body itself and has no chunked transfer coding, so the TLS case is
            // left out.
            if (!c.secure) {
                EXPECT_TRUE(has_header(f, "transfer-encoding: chunked")) << f.head;
            }
            uint64_t original = keldon::test::read_file(file).size();
            (c.secure ? secure_original : plain_original) += original;
            (c.secure ? secure_compressed : plain_compressed) += f.size;
            (c.secure ? secure_total : plain_total) += 1;
            // The gzip header and trailer outweigh any saving on the 6-byte file, so it is allowed
            // up to 105 bytes. Larger files must really shrink.
            EXPECT_LT(f.size, original > 100 ? original : original + 100);
        }
    }
    // No body to compress: HEAD and 304 stay identity.
    {
        // The same field is not checked here, because with -I curl writes the headers to the
        // output file. Neither exchange is added to the tallies, so the counter checks below also
        // fail if one of them is counted.
        fetched f = fetch(s, "-I " + gz, kPlain + "/big.txt", "/dev/null");
        EXPECT_EQ(f.status, "200");
        EXPECT_FALSE(f.gzip) << f.head;
        f = fetch(s, gz + "-H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT' ", kPlain + "/big.txt",
                  "/dev/null");
        EXPECT_EQ(f.status, "304");
        EXPECT_FALSE(f.gzip) << f.head;
    }
    EXPECT_EQ(p.stop(), 0);
    // The single configured host appears as two objects in persist.data: host@0 for the plain port
    // and host@1 for the secure one.
    EXPECT_EQ(number(persisted_value(s, "root/server/host@0/compress/total")), plain_total);
    EXPECT_EQ(number(persisted_value(s, "root/server/host@0/compress/original")), plain_original);
    EXPECT_EQ(number(persisted_value(s, "root/server/host@0/compress/compressed")), plain_compressed);
    EXPECT_EQ(number(persisted_value(s, "root/server/host@1/compress/total")), secure_total);
    EXPECT_EQ(number(persisted_value(s, "root/server/host@1/compress/original")), secure_original);
    EXPECT_EQ(number(persisted_value(s, "root/server/host@1/compress/compressed")), secure_compressed);
    // The server-level counters must equal the sum over both host objects.
    EXPECT_EQ(number(persisted_value(s, "root/server/compress/total")), plain_total + secure_total);
    EXPECT_EQ(number(persisted_value(s, "root/server/compress/original")), plain_original + secure_original);
    EXPECT_EQ(number(persisted_value(s, "root/server/compress/compressed")),
              plain_compressed + secure_compressed);
}

// Counters read back at the next start carry on from persist.data.
TEST(CompressProgram, CountersSurviveRestart) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(configure(s,
                          "<scope><allow><path>/</path></allow></scope><mimes><allow><mime>text/plain</mime>"
                          "</allow></mimes>"));
    ASSERT_TRUE(s.page("a.txt", text_of(5000)));
    uint64_t sizes[2] = {};
    // Both passes use the same site, so the second server starts with the persist.data left by the
    // first. Each server is stopped before the next one starts on the same ports.
    for (uint64_t& size : sizes) {
        keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(keldon::test::await_http(kPlain + "/a.txt"));
        fetched f = fetch(s, "-H 'Accept-Encoding: gzip' ", kPlain + "/a.txt", s.file("htdocs/a.txt"));
        EXPECT_TRUE(f.gzip && f.same) << f.head;
        size = f.size;
        EXPECT_EQ(p.stop(), 0);
    }
    // One compressed response per run gives 2. Counters that began again from zero would show 1
    // here and 5000 original bytes below.
    EXPECT_EQ(persisted_value(s, "root/server/host@0/compress/total"), "2");
    EXPECT_EQ(number(persisted_value(s, "root/server/host@0/compress/original")), 10000u);
    EXPECT_EQ(number(persisted_value(s, "root/server/host@0/compress/compressed")), sizes[0] + sizes[1]);
}

}  // namespace
