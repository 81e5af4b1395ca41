/*
 * Drives keldon_conf_read_host_certificate through small XML configurations and checks what it
 * returns, reports and adds to the process-wide keldon_tls_ctx_list. The fixture copies once-made
 * test certificates into a temporary root folder, and read() wraps a host fragment in a full
 * document, enters the host and collects the outputs in an outcome. Table-driven cases then
 * compare result, entry, flags and reports row by row, or inspect the entry's SSL_CTX. The last
 * case goes further and lets an openssl client connect to a server running on such a context. List
 * and error reports outlive a single test, so the checks work with differences from an earlier
 * count instead of absolute numbers.
 */
#include "server/tlslist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/xml.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/errors.h"
#include "tests/server/fixtures/conf_text.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/pool_fixture.h"
#include "tests/support/test_ca.h"

namespace {

using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::write_file;

// Two server certificates of one CA and a garbage file, made once with the openssl command.
class Material {
public:
    // The function-local static is built on the first call and shared by all later tests, so the
    // openssl commands run once per process. Its destructor runs at exit, and TestCa then removes
    // the folder.
    static Material& get() {
        static Material m;
        return m;
    }
    bool ok = false;
    keldon::test::TestCa ca;

private:
    Material() {
        // The root has to exist before the two certificates, since make_cert signs with root.pem
        // and root.key. The && chain stops at the first failed command and leaves ok false, which
        // SetUp turns into a test failure. "a" and "b" get separate keys, and the "mismatch" entry
        // depends on that.
        ok = ca.create() && ca.make_root("root", "Test Root") &&
             ca.make_cert("a", "a.example.test", "root", false) &&
             ca.make_cert("b", "b.example.test", "root", false);
        if (ok) {
            write_file(ca.path("garbage.crt"), "not a certificate\n");
        }
    }
};

// The certificates section every case shares: certificate "main" with key "mainkey", and the
// broken entries the error cases name.
const char kCertificates[] =
    "<certificates><certs>"
    "<cert><name>main</name><file>a.crt</file><pkey>mainkey</pkey></cert>"
    "<cert><name>other</name><file>b.crt</file><pkey>otherkey</pkey></cert>"
    "<cert><name>nofile</name><file></file><pkey>mainkey</pkey></cert>"
    "<cert><name>nokey</name><file>a.crt</file><pkey>unknown</pkey></cert>"
    "<cert><name>mismatch</name><file>a.crt</file><pkey>otherkey</pkey></cert>"
    "<cert><name>garbage</name><file>garbage.crt</file><pkey>mainkey</pkey></cert>"
    "<cert><name>missing</name><file>gone.crt</file><pkey>mainkey</pkey></cert>"
    "</certs><pkeys>"
    "<pkey><name>mainkey</name><file>a.key</file></pkey>"
    "<pkey><name>otherkey</name><file>b.key</file></pkey>"
    "</pkeys></certificates>";

// Gives each test its own root folder, pool and configuration cursor, while the certificates and
// the TLS list stay shared across the process.
class TlsListTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // The static runs keldon_init once per process, but the assertion is repeated, so a failed
        // start fails each later test too.
        static bool initialised = keldon_init() != 0;
        ASSERT_TRUE(initialised);
        keldon_tls_init();
        ASSERT_TRUE(Material::get().ok);
        ASSERT_EQ(keldon_errlist_create(), 1);
        // The list lives for the whole process: it must not come from a test's pool.
        ASSERT_EQ(keldon_tls_ctx_list_create(nullptr), 1);
        keldon::test::use_root_folder(dir_.path());
        std::string store = dir_.file("kcstore");
        ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
        const keldon::test::TestCa& ca = Material::get().ca;
        // make_cert writes a.pem, while the configuration names a.crt, so the copy changes the
        // extension. The keys keep their names.
        for (const char* stem : {"a", "b"}) {
            ASSERT_TRUE(
                write_file(store + "/" + stem + ".crt", read_file(ca.path(std::string(stem) + ".pem"))));
            ASSERT_TRUE(
                write_file(store + "/" + stem + ".key", read_file(ca.path(std::string(stem) + ".key"))));
        }
        ASSERT_TRUE(write_file(store + "/garbage.crt", read_file(ca.path("garbage.crt"))));
        ASSERT_EQ(keldon_conf_init(&c_, pool_), 1);
        // Reports made before this point, by setup or by earlier tests, are left out of the first
        // reports() call.
        seen_ = keldon_errlist_count();
    }
    void TearDown() override {
        // The cursor was initialised with pool_, so it is closed before PoolTest::TearDown
        // releases that pool.
        keldon_conf_close(&c_);
        keldon::test::use_default_folders();
        PoolTest::TearDown();
    }
    // A document with the host's TLS keys in root/server/host, the cursor inside the host.
    void load_host(const std::string& host_xml) {
        keldon::test::load_conf_text(
            &c_, pool_, "<root><server><host>" + host_xml + "</host></server>" + kCertificates + "</root>");
        ASSERT_EQ(keldon_conf_enter_path(&c_, "root/server/host", 0), 1);
    }
    // The flags start at -1, a value no case expects, so an output that the call leaves unwritten
    // shows up as a mismatch.
    struct outcome {
        int result = -1;
        keldon_ssl_ctx_entry* entry = nullptr;
        int32_t sni = -1;
        int32_t acme = -1;
    };
    // Loads the fragment and reads it once. accept_default is passed on as the clear-text setting
    // to use when the host gives none.
    outcome read(const std::string& host_xml, int32_t accept_default = 0) {
        load_host(host_xml);
        outcome o;
        uint32_t before = keldon_array_count(keldon_tls_ctx_list);
        o.result = keldon_conf_read_host_certificate(&c_, nullptr, nullptr, nullptr, &o.entry, &o.sni, 1,
                                                     &o.acme, accept_default);
        // The list must grow by one exactly when an entry comes back, even if the result is 0, as
        // with a refused cipher list. EXPECT is used because gtest's ASSERT macros need a function
        // returning void.
        EXPECT_EQ(keldon_array_count(keldon_tls_ctx_list), before + (o.entry != nullptr ? 1 : 0));
        return o;
    }
    // The reports since the last call.
    std::vector<std::string> reports() {
        std::vector<std::string> r = keldon::test::reports_since(seen_, false);
        // Moving the mark after collecting keeps one row's reports out of the next row's
        // comparison.
        seen_ = keldon_errlist_count();
        return r;
    }
    keldon::test::temp_dir dir_;
    keldon_conf_cursor c_{};
    // Error list count up to which reports have already been collected.
    uint32_t seen_ = 0;
};

using Reports = std::vector<std::string>;

// Looks for an exact OpenSSL cipher name in the context's configured list. It says nothing about
// whether an enabled protocol version could negotiate that cipher.
bool has_cipher(SSL_CTX* ctx, const char* name) {
    // The returned stack belongs to the context and must not be freed here.
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        if (std::strcmp(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)), name) == 0) {
            return true;
        }
    }
    return false;
}

TEST_F(TlsListTest, SettingsThatAskForNoCertificate) {
    struct row {
        const char* name;
        const char* xml;
        int result;
        int32_t sni;
        Reports reports;
    };
    // SNI is expected on unless the setting is a plain "no": the unreadable "maybe" leaves it at 1
    // and still gives result 1. The rows whose report starts with 8 or 16 give result 0.
    const row cases[] = {
        {"no TLS keys at all", "<port>80</port>", 1, 1, {}},
        {"SNI switched off, read without a certificate too",
         "<securelayer><snienabled>no</snienabled></securelayer>",
         1,
         0,
         {}},
        {"store with an empty certificate name",
         "<certificatetype>store</certificatetype><certificate/>",
         1,
         1,
         {}},
        {"certificatetype compared exactly",
         "<certificatetype>ACME</certificatetype><certificate>main</certificate>",
         0,
         1,
         {"16 Bad value for certificatetype"}},
        {"an unknown certificatetype",
         "<certificatetype>file</certificatetype>",
         0,
         1,
         {"16 Bad value for certificatetype"}},
        {"ACME without a bot, as the console reads its own settings",
         "<certificatetype>acme</certificatetype><acme><account>x</account></acme>",
         0,
         1,
         {"8 Cannot find ACME account"}},
        {"a bad boolean is a warning",
         "<securelayer><snienabled>maybe</snienabled></securelayer>",
         1,
         1,
         {"4 Bad Boolean"}},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        outcome o = read(c.xml);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.entry, nullptr);
        // The flags are checked on failed rows as well, so they must be filled in even when the
        // certificate settings are rejected.
        EXPECT_EQ(o.sni, c.sni);
        EXPECT_EQ(o.acme, 0);
        // Compares the whole list, so an additional report fails the row just as a missing one
        // does.
        EXPECT_EQ(reports(), c.reports);
    }
}

TEST_F(TlsListTest, BrokenCertificateSettingsAreReportedAndGiveNoEntry) {
    struct row {
        const char* certificate;
        // Only the start is compared, because the text after it can hold library or system
        // details. The "missing" row builds its prefix with strerror, so it follows the platform's
        // wording.
        std::string report_prefix;
    };
    const row cases[] = {
        {"nofile", "16 Bad certificate name"},
        {"nosuch", "16 Bad certificate name"},  // a name no stored cert carries
        {"nokey", "16 Bad private key name"},
        {"mismatch", "16 Bad certificate: key values mismatch -  - "},
        {"garbage", "16 Bad certificate: "},
        {"missing", std::string("16 Bad certificate: ") + std::strerror(ENOENT)},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.certificate);
        outcome o = read(std::string("<certificate>") + c.certificate + "</certificate>");
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.entry, nullptr);
        Reports r = reports();
        // Stops here on an empty list, before r[0] is read.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].substr(0, c.report_prefix.size()), c.report_prefix);
    }
}

TEST_F(TlsListTest, ProfilesSetProtocolsCiphersAndOrder) {
    // Mask for the protocol bits alone. OpenSSL sets other options on a context by itself, and
    // they would disturb a direct comparison.
    constexpr uint64_t kVersions =
        SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
    struct row {
        const char* name;
        const char* securelayer;
        uint64_t off;         // protocol options set
        bool server_order;    // SSL_OP_CIPHER_SERVER_PREFERENCE
        const char* present;  // a TLS 1.2 cipher in the list
        const char* absent;   // one that is not
        int result;
    };
    // A bit in "off" disables a version. With ssl30 yes and tls10 no, SSL_OP_NO_TLSv1 is absent,
    // so TLS 1.0 is enabled despite tls10, while SSL 3.0 stays disabled. With tls11 yes and tls13
    // no, TLS 1.1 and 1.2 remain. A null cipher name means that check is skipped.
    const row cases[] = {
        {"standard by default", "", SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1, false,
         "ECDHE-ECDSA-AES128-GCM-SHA256", "AES128-SHA", 1},
        {"any other name is standard", "<profile>fancy</profile>",
         SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1, false, "ECDHE-ECDSA-AES128-GCM-SHA256",
         "AES128-SHA", 1},
        {"modern in capitals: TLS 1.3 and the library's list", "<profile>MODERN</profile>",
         SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2, false, "AES128-SHA",
         nullptr, 1},
        {"old: every TLS version, the compatible list, server order", "<profile>Old</profile>",
         SSL_OP_NO_SSLv3, true, "AES128-SHA", nullptr, 1},
        {"ssl3 is old, and SSL 3.0 stays off", "<profile>ssl3</profile>", SSL_OP_NO_SSLv3, true, "AES256-SHA",
         nullptr, 1},
        {"custom defaults", "<profile>custom</profile>",
         SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1, false, "ECDHE-ECDSA-AES128-GCM-SHA256",
         "AES128-SHA", 1},
        {"custom ssl30 asks for TLS 1.0 only",
         "<profile>custom</profile><custom><protocols><ssl30>yes</ssl30><tls10>no</tls10></protocols></"
         "custom>",
         SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_1, false, "ECDHE-ECDSA-AES128-GCM-SHA256", nullptr, 1},
        {"custom ciphers, order and switches",
         "<profile>custom</profile><custom><ciphers>ECDHE-ECDSA-AES256-SHA</ciphers>"
         "<servercipherorder>yes</servercipherorder><protocols><tls11>yes</tls11><tls13>no</tls13></"
         "protocols>"
         "</custom>",
         SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_3, true, "ECDHE-ECDSA-AES256-SHA",
         "ECDHE-ECDSA-AES128-GCM-SHA256", 1},
        {"a cipher list the library refuses: the entry stays, the result fails",
         "<profile>custom</profile><custom><ciphers>NO-SUCH-CIPHER</ciphers></custom>",
         SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1, false, nullptr, nullptr, 0},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        outcome o = read(std::string("<certificate>main</certificate><securelayer>") + c.securelayer +
                         "</securelayer>");
        EXPECT_EQ(o.result, c.result);
        // Holds for the refused cipher list too: result 0 comes with an entry whose context
        // already carries the protocol options.
        ASSERT_NE(o.entry, nullptr);
        SSL_CTX* ctx = o.entry->tls.ctx;
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(SSL_CTX_get_options(ctx) & kVersions, c.off);
        EXPECT_EQ((SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE) != 0, c.server_order);
        if (c.present != nullptr) {
            EXPECT_TRUE(has_cipher(ctx, c.present)) << c.present;
        }
        if (c.absent != nullptr) {
            EXPECT_FALSE(has_cipher(ctx, c.absent)) << c.absent;
        }
        // Called only to move the mark forward; this test does not compare reports.
        reports();
    }
}

TEST_F(TlsListTest, AnEntryHoldsTheNameTheChainAndTheClearTextSetting) {
    struct row {
        const char* securelayer;
        int32_t accept_default;
        int32_t accept;
    };
    // The default counts only when the key is absent. An explicit yes or no wins over it, as the
    // last two rows show with the opposite default.
    const row cases[] = {
        {"", 0, 0},  // hosts
        {"", 1, 1},  // the console
        {"<acceptcleartext>yes</acceptcleartext>", 0, 1},
        {"<acceptcleartext>no</acceptcleartext>", 1, 0},
    };
    for (const row& c : cases) {
        outcome o = read(
            std::string("<certificate>main</certificate><securelayer>") + c.securelayer + "</securelayer>",
            c.accept_default);
        ASSERT_EQ(o.result, 1);
        ASSERT_NE(o.entry, nullptr);
        EXPECT_STREQ(keldon_string_cstr(o.entry->name), "main");
        EXPECT_EQ(o.entry->tls.accept_cleartext, c.accept);
        // The file a.crt holds just the server certificate, without the root that signed it, hence
        // a chain of one.
        ASSERT_EQ(keldon_array_count(o.entry->chain), 1u);
        // The entry must come from the list's pool: one taken from the test's pool_ would dangle
        // in the list after TearDown.
        EXPECT_EQ(o.entry->pool, keldon_tls_ctx_list->pool);
        // New entries are appended, so the one just read sits at the last index.
        EXPECT_EQ(keldon_array_get(keldon_tls_ctx_list, keldon_array_count(keldon_tls_ctx_list) - 1),
                  o.entry);
    }
    EXPECT_EQ(reports(), Reports{});
}

// Both entries are in the list at the same time, so differing pointers prove separate objects.
// Sharing by certificate name would fail here, and would let one host's TLS profile change
// another's.
TEST_F(TlsListTest, TwoHostsNamingOneCertificateGetTwoEntriesAndTwoContexts) {
    outcome first = read("<certificate>main</certificate>");
    outcome second = read("<certificate>main</certificate>");
    ASSERT_NE(first.entry, nullptr);
    ASSERT_NE(second.entry, nullptr);
    EXPECT_NE(first.entry, second.entry);
    EXPECT_NE(first.entry->tls.ctx, second.entry->tls.ctx);
    EXPECT_NE(first.entry->chain, second.entry->chain);
}

// A one-connection TLS server over a context, for the openssl client.
class OneShotServer {
public:
    // The port is left at 0 so that the system picks a free one, which getsockname then reads
    // back. Listening starts before the thread does, so a client may connect as soon as the
    // constructor returns. If a step fails, port_ stays 0 and no thread runs.
    explicit OneShotServer(SSL_CTX* ctx) : ctx_(ctx) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
            thread_ = std::thread([this] { serve(); });
        }
    }
    // Joins before closing, since serve() still uses fd_. The join waits until a connection has
    // been accepted and handled, so a server with a nonzero port needs one client before it goes
    // out of scope.
    ~OneShotServer() {
        if (thread_.joinable()) {
            thread_.join();
        }
        close(fd_);
    }
    int port() const { return port_; }

private:
    void serve() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) {
            return;
        }
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // "ok" is sent only after a completed handshake, so its arrival at the client proves that
        // the connection was agreed.
        if (SSL_accept(ssl) == 1) {
            SSL_write(ssl, "ok\n", 3);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // SSL_set_fd does not hand over the socket, so SSL_free leaves it open and it is closed
        // separately.
        close(c);
    }
    // Borrowed from the caller and needed until the thread has been joined.
    SSL_CTX* ctx_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(TlsListTest, TheModernProfileRefusesTls12ToARealClient) {
    outcome o = read("<certificate>main</certificate><securelayer><profile>modern</profile></securelayer>");
    ASSERT_EQ(o.result, 1);
    ASSERT_NE(o.entry, nullptr);
    struct row {
        const char* option;
        bool connects;
    };
    // The modern profile leaves only TLS 1.3. The -tls1_2 client therefore fails in SSL_accept,
    // nothing is written, and its output lacks the "ok" line.
    for (const row& c : {row{"-tls1_3", true}, row{"-tls1_2", false}}) {
        SCOPED_TRACE(c.option);
        // A fresh server for each row, because one instance accepts a single connection.
        OneShotServer server(o.entry->tls.ctx);
        ASSERT_NE(server.port(), 0);
        // With stdin at /dev/null the client would quit at once; -ign_eof keeps it reading until
        // the server closes.
        auto r = shell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " " +
                       c.option + " -ign_eof -servername a.example.test </dev/null");
        EXPECT_EQ(r.output.find("ok\n") != std::string::npos, c.connects) << r.output;
    }
}

}  // namespace
