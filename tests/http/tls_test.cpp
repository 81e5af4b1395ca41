/*
 * Drives the TLS layer with real OpenSSL handshakes and checks which certificate, protocol, option
 * and error come out. The suite makes its test certificates once; each test then gets a fresh pool
 * and client context, builds server contexts, gathers them in a listener and installs the
 * callbacks before the first connection. Many tests go through connect, which runs both ends in
 * memory and returns what each side saw. The last test puts a listening socket and an accept
 * thread behind the same kind of listener and reads the verdict from the openssl command's output.
 */
#include "http/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "tests/support/test_ca.h"

namespace {

keldon::test::TestCa g_ca;  // certificates of the test CAs, made once for the suite

std::string path(const std::string& name) {
    return g_ca.path(name);
}

EVP_PKEY* load_key(const std::string& stem) {
    // The caller owns the key and frees it with EVP_PKEY_free. A file that cannot be opened or
    // parsed gives null; BIO_free accepts the null BIO of the first case.
    BIO* b = BIO_new_file(path(stem + ".key").c_str(), "r");
    EVP_PKEY* k = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return k;
}

X509* load_cert(const std::string& stem) {
    // PEM_read_bio_X509 takes one certificate, the first in the file, so a chain is put together
    // by loading one stem after another, as server_ctx does. The caller frees the result with
    // X509_free.
    BIO* b = BIO_new_file(path(stem + ".pem").c_str(), "r");
    X509* c = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return c;
}

std::string common_name(X509* cert) {
    if (cert == nullptr) {
        return "<none>";
    }
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof(buf));
    return buf;
}

// Wire form of a protocol list: "h2,http/1.1" -> "\2h2\10http/1.1".
std::string wire(const std::string& list) {
    std::string out;
    size_t start = 0;
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        std::string p = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The length goes into one byte, so a protocol name may have at most 255 characters. For
        // "h2,http/1.1" the first comma is at 2: byte 2 and "h2" are written and start becomes 3;
        // no further comma is found, so byte 8 and "http/1.1" follow and the loop ends, 12 bytes
        // in all.
        out += static_cast<char>(p.size());
        out += p;
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

// Runs both sides of a handshake over a pair of memory BIOs; true when both completed.
bool handshake(SSL* client, SSL* server) {
    // Size 0 gives each half of the pair the library's default buffer. What one half writes, the
    // other reads, so both ends can run on one thread without sockets.
    BIO *bc = nullptr, *bs = nullptr;
    if (BIO_new_bio_pair(&bc, 0, &bs, 0) != 1) {
        return false;
    }
    // Each SSL takes over its half as both read and write BIO, and SSL_free later releases it. The
    // BIOs are therefore not freed here, and an SSL can go through this function with no other
    // transport attached.
    SSL_set_bio(client, bc, bc);
    SSL_set_bio(server, bs, bs);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool cdone = false, sdone = false;
    // The ends take turns because each stops as soon as it needs bytes the other has not written
    // yet. The client goes first, as the server has nothing to answer before the ClientHello. The
    // limit of 50 turns ends the loop with false if both sides keep waiting for each other.
    for (int turn = 0; turn < 50 && !(cdone && sdone); turn++) {
        // The pair carries a pointer to the flag, so setting it through done changes cdone or
        // sdone outside the loop. A side that has finished is skipped while the other catches up.
        for (auto [ssl, done] : {std::pair<SSL*, bool*>{client, &cdone}, {server, &sdone}}) {
            if (*done) {
                continue;
            }
            int r = SSL_do_handshake(ssl);
            if (r == 1) {
                *done = true;
                continue;
            }
            // SSL_get_error also looks at the thread's OpenSSL error queue, so an old entry there
            // could turn a plain "want read" into a failure; SetUp empties the queue for this
            // reason. Any result but the two "want" codes ends the handshake at once, without
            // letting the other side read the alert.
            int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                return false;
            }
        }
    }
    return cdone && sdone;
}

// What connect gathers before it frees both ends. Empty alpn or npn means that no protocol was
// agreed, which is a valid result and does not make ok false.
struct Outcome {
    bool ok = false;
    std::string cn;    // the certificate the client received
    std::string alpn;  // agreed by ALPN, as the client sees it
    std::string npn;   // agreed by NPN, as the server sees it
    long verify = -1;  // the client's verification result
    int chain = 0;     // certificates the server sent
};

// Owns what a test builds: listeners, arrays and strings come from pool_, and the records made by
// server_ctx are kept in ctxs_, so tests need not free them. Contexts a test creates by itself, on
// the stack or with SSL_CTX_new, are its own to free.
class TlsTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        keldon_tls_init();
        ASSERT_TRUE(g_ca.create());
        ASSERT_TRUE(g_ca.make_root("ca", "Keldon Test Root"));
        // An issuer has to exist before it signs: "inter" comes after "ca" and before "c". The
        // last argument is true for the one certificate here that signs another.
        ASSERT_TRUE(g_ca.make_cert("inter", "Keldon Test Intermediate", "ca", true));
        ASSERT_TRUE(g_ca.make_cert("a", "a.test", "ca", false));
        ASSERT_TRUE(g_ca.make_cert("b", "b.test", "ca", false));
        ASSERT_TRUE(g_ca.make_cert("c", "c.test", "inter", false));
        ASSERT_TRUE(g_ca.make_root("rogue", "Rogue Root"));
        // Carries the same name as the certificate "a" but comes from a root that is not trusted,
        // so a client that refuses it does so because of the issuer and not the name.
        ASSERT_TRUE(g_ca.make_cert("evil", "a.test", "rogue", false));
        // The client context trusts the test root through the library's default store.
        g_ca.trust("ca");
    }
    static void TearDownTestSuite() {
        keldon::test::TestCa::untrust();
        g_ca.remove();
    }

protected:
    void SetUp() override {
        ASSERT_EQ(keldon_thread_context_ensure(), 1);
        pool_ = keldon_mempool_new(nullptr, 0, 0);
        ASSERT_NE(pool_, nullptr);
        // Errors left in this thread's queue by an earlier test would otherwise be taken for
        // errors of this test's handshakes.
        ERR_clear_error();
        plain_client_ = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(plain_client_, nullptr);
    }
    void TearDown() override {
        SSL_CTX_free(plain_client_);
        // The records are allocated with new, so each needs two steps: the library's free for the
        // SSL_CTX inside, then delete for the record. The pool goes last because the listeners
        // handed to these contexts live in it.
        for (auto& c : ctxs_) {
            keldon_tls_ctx_free(c);
            delete c;
        }
        keldon_object_release(pool_);
    }

    // A server context built from memory for a host of the folder ("a", "b", "c" ...),
    // with its chain certificates after the leaf.
    keldon_tls_ctx* server_ctx(const std::string& stem, std::vector<std::string> chain = {}) {
        auto* rec = new keldon_tls_ctx{};
        // Registered before it is built, so that TearDown deletes the record even when the build
        // below fails. A failure is reported by EXPECT only, and the record is returned all the
        // same.
        ctxs_.push_back(rec);
        EVP_PKEY* key = load_key(stem);
        keldon_array* certs = keldon_array_new(pool_, 0, nullptr, nullptr);
        // The leaf must be the first element, as the library takes the rest as its chain.
        // server_ctx("c", {"inter"}) gives the list c, inter.
        chain.insert(chain.begin(), stem);
        std::vector<X509*> loaded;
        for (const auto& s : chain) {
            loaded.push_back(load_cert(s));
            keldon_array_append(certs, loaded.back());
        }
        EXPECT_EQ(keldon_tls_ctx_new_server_mem(rec, key, certs), 1) << stem;
        // The context keeps what it needs, so the local key, certificates and array can go here;
        // ServerContextFromMemory checks that the two sides do not share one reference.
        EVP_PKEY_free(key);
        for (X509* x : loaded) {
            X509_free(x);
        }
        keldon_object_release(certs);
        return rec;
    }

    // A listener as the server object fills it: each host adds one entry per name, with
    // "h2" and "http/1.1" when it serves HTTP/2, else one entry without protocol.
    keldon_listener* listener(keldon_tls_ctx* default_ctx) {
        auto* l = static_cast<keldon_listener*>(keldon_mempool_alloc(pool_, sizeof(keldon_listener)));
        // Clears the fields that are not set below. add_alpn depends on it: it reads alpn_length
        // as the current end of the list, which has to begin at 0.
        memset(l, 0, sizeof(*l));
        l->default_ctx = default_ctx;
        l->pool = pool_;
        l->sni = keldon_vector_new(pool_, 0, sizeof(keldon_sni_entry), nullptr, nullptr);
        return l;
    }
    void add_alpn(keldon_listener* l, const char* proto) {
        // The protocol is searched for in its wire form, length byte included, so a second host
        // with HTTP/2 does not add "h2" again. After "h2" and "http/1.1" the list holds 3 + 9 = 12
        // bytes.
        std::string w = wire(proto);
        if (std::string(reinterpret_cast<char*>(l->alpn), l->alpn_length).find(w) != std::string::npos) {
            return;
        }
        memcpy(l->alpn + l->alpn_length, w.data(), w.size());
        // The length is stored in a uint8_t, so the whole list has to stay below 256 bytes.
        l->alpn_length = static_cast<uint8_t>(l->alpn_length + w.size());
    }
    void add_entry(keldon_listener* l, const char* pattern, keldon_tls_ctx* ctx, const char* proto) {
        keldon_sni_entry e{keldon_string_new(pool_, 0, pattern), ctx,
                           proto != nullptr ? keldon_string_new(pool_, 0, proto) : nullptr};
        // ASSERT in a helper returns from the helper only; the calling test is marked as failed
        // but goes on. The same holds in install.
        ASSERT_EQ(keldon_vector_append(l->sni, &e), 1);
    }
    void add_host(keldon_listener* l, const char* name, keldon_tls_ctx* ctx, bool http2) {
        if (http2) {
            // The order of the calls is the server's order of preference: "h2" stands before
            // "http/1.1" both in the entries and in the listener's list. A host without HTTP/2
            // adds one entry with a null protocol and leaves the list alone.
            add_entry(l, name, ctx, "h2");
            add_entry(l, name, ctx, "http/1.1");
            add_alpn(l, "h2");
            add_alpn(l, "http/1.1");
        } else {
            add_entry(l, name, ctx, nullptr);
        }
    }
    // What the server object does at start: the callbacks on every context of the listener.
    void install(keldon_listener* l) {
        // The default context is handled by itself because it need not have an entry: a listener
        // can have no SNI entries at all. A context with several entries, such as an HTTP/2 host,
        // gets the call once per entry, so repeating it must do no harm.
        ASSERT_EQ(keldon_tls_ctx_set_alpn(l->default_ctx, l), 1);
        for (uint32_t i = 0; i < keldon_vector_count(l->sni); i++) {
            auto* e = static_cast<keldon_sni_entry*>(keldon_vector_get(l->sni, i));
            ASSERT_EQ(keldon_tls_ctx_set_alpn(e->ctx, l), 1);
        }
    }

    // One handshake of a client against a server connection that came through the
    // listener (or straight from a context when no listener is given).
    Outcome connect(SSL_CTX* client_ctx, keldon_listener* l, SSL_CTX* server_ctx, const char* server_name,
                    const char* alpn, const char* verify_host = nullptr) {
        Outcome o;
        SSL* client = SSL_new(client_ctx);
        // A connection begins on the default context and can be moved to another during the
        // handshake. With no listener the given context is used directly, and server_ctx is not
        // looked at when there is one.
        SSL* server = SSL_new(l != nullptr ? l->default_ctx->ctx : server_ctx);
        EXPECT_NE(client, nullptr);
        EXPECT_NE(server, nullptr);
        if (l != nullptr) {
            // Has to come before the handshake. Two listeners may share one SSL_CTX, and then this
            // pointer is all that tells their connections apart.
            EXPECT_EQ(keldon_tls_set_app_data(server, l), 1);
        }
        if (server_name != nullptr) {
            SSL_set_tlsext_host_name(client, server_name);
        }
        if (verify_host != nullptr) {
            // Makes the name part of certificate verification. Without it a client checks at most
            // the chain, so the server name alone does not cause a mismatch.
            SSL_set1_host(client, verify_host);
        }
        if (alpn != nullptr) {
            std::string w = wire(alpn);
            SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(w.data()),
                                static_cast<unsigned>(w.size()));
        }
        o.ok = handshake(client, server);
        o.verify = SSL_get_verify_result(client);
        // The certificate, the chain and the protocol pointers below are borrowed from the
        // connections, so they are copied into the Outcome before SSL_free. On the client side the
        // chain includes the leaf, so a server with one intermediate gives 2.
        o.cn = common_name(SSL_get0_peer_certificate(client));
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client);
        o.chain = chain != nullptr ? sk_X509_num(chain) : 0;
        const unsigned char* p = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(client, &p, &len);
        o.alpn.assign(reinterpret_cast<const char*>(p), p != nullptr ? len : 0);
        p = nullptr;
        len = 0;
        // In NPN the client makes the choice and sends it, so the server end is asked for the
        // result, unlike ALPN, which is read from the client.
        SSL_get0_next_proto_negotiated(server, &p, &len);
        o.npn.assign(reinterpret_cast<const char*>(p), p != nullptr ? len : 0);
        SSL_free(client);
        SSL_free(server);
        return o;
    }

    keldon_mempool* pool_ = nullptr;
    SSL_CTX* plain_client_ = nullptr;  // verifies nothing: the SNI and ALPN tests look at the choice only
    std::vector<keldon_tls_ctx*> ctxs_;
};

// Certificate and protocol are checked separately: cn tells which context answered, agreed tells
// which protocol its entries allowed. For "b.test" with "h2,http/1.1" the listener's list does
// hold "h2", but b's own entry has no protocol, so the answer is b's certificate and no ALPN.
TEST_F(TlsTest, SniAndAlpnSelection) {
    keldon_tls_ctx* a = server_ctx("a");
    keldon_tls_ctx* b = server_ctx("b");
    keldon_tls_ctx* c = server_ctx("c", {"inter"});
    keldon_listener* l = listener(a);
    add_host(l, "a.test", a, true);
    add_host(l, "b.test", b, false);
    add_host(l, "*.c.test", c, true);
    install(l);

    struct Case {
        const char* name;
        const char* server_name;
        const char* alpn;
        const char* cn;
        const char* agreed;
    };
    // Every case expects a completed handshake, also without a common protocol: the server then
    // leaves ALPN out and sends no alert. A name that matches no entry gets the default
    // certificate, a.test, but not the HTTP/2 setting of host a.
    const Case cases[] = {
        {"HTTP/2 host: h2 even when the client lists it second", "a.test", "http/1.1,h2", "a.test", "h2"},
        {"HTTP/2 host, client with HTTP/1.1 only", "a.test", "http/1.1", "a.test", "http/1.1"},
        {"HTTP/2 host, client without ALPN", "a.test", nullptr, "a.test", ""},
        {"host with HTTP/2 off beside an h2 host gets no ALPN", "b.test", "h2,http/1.1", "b.test", ""},
        {"name in other letter case", "A.Test", "h2", "a.test", "h2"},
        {"wildcard one label below", "www.c.test", "h2,http/1.1", "c.test", "h2"},
        {"wildcard two labels below", "x.www.c.test", "http/1.1", "c.test", "http/1.1"},
        {"wildcard does not take the domain itself", "c.test", "h2", "a.test", ""},
        {"unknown name keeps the default context", "zzz.test", "h2", "a.test", ""},
        {"no server name: default context, no ALPN", nullptr, "h2,http/1.1", "a.test", ""},
        {"no protocol in common", "a.test", "spdy/3.1", "a.test", ""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        Outcome o = connect(plain_client_, l, nullptr, cs.server_name, cs.alpn);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.cn, cs.cn);
        EXPECT_EQ(o.alpn, cs.agreed);
    }
}

TEST_F(TlsTest, ListenerWithoutSniEntriesAgreesDirectly) {
    // A TLS host without names adds its protocols but no entries.
    keldon_tls_ctx* b = server_ctx("b");
    keldon_listener* l = listener(b);
    add_alpn(l, "h2");
    add_alpn(l, "http/1.1");
    install(l);
    // The client lists "http/1.1" first, yet "h2" is expected, because the listener's order
    // decides. With no SNI entries there is no host to match, so the list applies with no server
    // name and, below, with an unknown one.
    Outcome o = connect(plain_client_, l, nullptr, nullptr, "http/1.1,h2");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.cn, "b.test");
    EXPECT_EQ(o.alpn, "h2");
    o = connect(plain_client_, l, nullptr, "whatever.test", "http/1.1");
    EXPECT_EQ(o.alpn, "http/1.1");

    // And a listener with no protocols at all agrees on none.
    keldon_listener* plain = listener(b);
    // Uses the context that served the first listener with "h2". The empty answer shows that the
    // protocols come from the connection's listener and do not stay on the context.
    install(plain);
    o = connect(plain_client_, plain, nullptr, nullptr, "h2,http/1.1");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.alpn, "");
}

TEST_F(TlsTest, SharedContextKeepsEachListenersHttp2Setting) {
    // One context on two ports: HTTP/2 on for the first, off for the second. The callbacks
    // were installed for the second port last; each port must still answer by its own entries.
    keldon_tls_ctx* a = server_ctx("a");
    keldon_listener* on = listener(a);
    add_host(on, "a.test", a, true);
    keldon_listener* off = listener(a);
    add_host(off, "a.test", a, false);
    install(on);
    install(off);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Outcome o = connect(plain_client_, on, nullptr, "a.test", "h2,http/1.1");
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.alpn, "h2");
        o = connect(plain_client_, off, nullptr, "a.test", "h2,http/1.1");
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.alpn, "");
        // In round 0 "off" was installed last; this call makes "on" the last one for round 1, so
        // both orders are covered by the same checks.
        install(on);  // the other order of installation
    }
}

TEST_F(TlsTest, AlpnMovesTheConnectionToTheHostServingTheProtocol) {
    // A catch-all host with HTTP/2 off comes first and wins SNI; "h2" belongs to the
    // later host of that name, whose certificate the connection then gets.
    keldon_tls_ctx* a = server_ctx("a");
    keldon_tls_ctx* b = server_ctx("b");
    keldon_listener* l = listener(b);
    add_host(l, "*.test", b, false);
    add_host(l, "a.test", a, true);
    install(l);
    // The name matches "*.test" first, which would give b without ALPN. The offered "h2" is found
    // in the later entry of "a.test", so the connection ends on a. The second client offers
    // nothing and stays on b.
    Outcome o = connect(plain_client_, l, nullptr, "a.test", "h2");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.alpn, "h2");
    EXPECT_EQ(o.cn, "a.test");
    o = connect(plain_client_, l, nullptr, "a.test", nullptr);
    EXPECT_EQ(o.cn, "b.test");
}

// The two contexts are made to differ in both directions: a has the server-preference option that
// b lacks, and b asks for a peer certificate where a does not. Equal options after the switch
// therefore mean that bits of the old context were removed too. SSL_set_SSL_CTX by itself changes
// neither options nor verify mode.
TEST_F(TlsTest, SwitchTakesTheNewContextsOptionsAndVerifyMode) {
    keldon_tls_ctx* a = server_ctx("a");
    keldon_tls_ctx* b = server_ctx("b");
    keldon_tls_ctx_prefer_server_ciphers(a, 1);
    SSL_CTX_set_verify(b->ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(a->ctx);
    ASSERT_NE(ssl, nullptr);
    keldon_tls_switch_ctx(ssl, b->ctx);
    EXPECT_EQ(SSL_get_SSL_CTX(ssl), b->ctx);
    EXPECT_EQ(SSL_get_options(ssl), SSL_CTX_get_options(b->ctx));
    EXPECT_EQ(SSL_get_verify_mode(ssl), SSL_VERIFY_PEER);
    keldon_tls_switch_ctx(ssl, b->ctx);  // already there: nothing changes
    keldon_tls_switch_ctx(ssl, nullptr);
    EXPECT_EQ(SSL_get_SSL_CTX(ssl), b->ctx);
    SSL_free(ssl);
}

int npn_select(SSL*, unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
    // Static because SSL_select_next_proto may set *out to point into this list, which is read
    // after the callback returns. The last byte, the string's terminator, is left out of the
    // length.
    static const unsigned char mine[] = "\x02h2\x08http/1.1";
    // When the lists share nothing, the library falls back to the first name of the client's own
    // list, here "h2". An empty npn result therefore means that the callback did not run, because
    // the server offered no NPN.
    SSL_select_next_proto(out, outlen, in, inlen, mine, sizeof(mine) - 1);
    return SSL_TLSEXT_ERR_OK;
}

TEST_F(TlsTest, NpnFollowsTheSameRuleAsAlpn) {
    keldon_tls_ctx* a = server_ctx("a");
    keldon_tls_ctx* b = server_ctx("b");
    keldon_listener* l = listener(a);
    add_host(l, "a.test", a, true);
    add_host(l, "b.test", b, false);
    install(l);
    SSL_CTX* npn_client = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(npn_client, nullptr);
    SSL_CTX_set_max_proto_version(npn_client, TLS1_2_VERSION);  // NPN does not exist in TLS 1.3
    SSL_CTX_set_next_proto_select_cb(npn_client, npn_select, nullptr);

    Outcome o = connect(npn_client, l, nullptr, "a.test", nullptr);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.npn, "h2");
    // Regression: a host with HTTP/2 off was offered "h2" by NPN.
    o = connect(npn_client, l, nullptr, "b.test", nullptr);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.cn, "b.test");
    EXPECT_EQ(o.npn, "");
    SSL_CTX_free(npn_client);
}

TEST_F(TlsTest, ServerContextFromMemory) {
    // Key and three certificates: the leaf and the two others as its chain.
    keldon_tls_ctx* c = server_ctx("c", {"inter", "ca"});
    ASSERT_NE(c->ctx, nullptr);
    EXPECT_EQ(c->accept_cleartext, 0);
    Outcome o = connect(plain_client_, nullptr, c->ctx, "c.test", nullptr);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.cn, "c.test");
    EXPECT_EQ(o.chain, 3);

    // The caller's references stay its own: certificates survive the context.
    EVP_PKEY* key = load_key("c");
    X509* leaf = load_cert("c");
    X509* inter = load_cert("inter");
    keldon_array* certs = keldon_array_new(pool_, 0, nullptr, nullptr);
    keldon_array_append(certs, leaf);
    keldon_array_append(certs, inter);
    keldon_tls_ctx rec{};
    // Built on a stack record outside ctxs_, so that it can be freed here and the certificates
    // read afterwards. If the context had taken over the caller's references, the names below
    // would be read from freed memory.
    ASSERT_EQ(keldon_tls_ctx_new_server_mem(&rec, key, certs), 1);
    keldon_tls_ctx_free(&rec);
    EXPECT_EQ(rec.ctx, nullptr);
    EXPECT_EQ(common_name(inter), "Keldon Test Intermediate");
    EXPECT_EQ(common_name(leaf), "c.test");
    X509_free(leaf);
    X509_free(inter);
    EVP_PKEY_free(key);
    keldon_object_release(certs);
}

// On failure the function must return 0, set EINVAL and overwrite the record, so that no caller
// goes on with an old context. The certificate is read again after the loop because a failed build
// must not release the caller's reference either.
TEST_F(TlsTest, ServerContextBuildFailuresLeaveTheRecordEmpty) {
    EVP_PKEY* bkey = load_key("b");
    X509* acert = load_cert("a");
    keldon_array* one = keldon_array_new(pool_, 0, nullptr, nullptr);
    keldon_array_append(one, acert);
    keldon_array* none = keldon_array_new(pool_, 0, nullptr, nullptr);
    struct Case {
        const char* name;
        EVP_PKEY* key;
        keldon_array* certs;
    };
    const Case cases[] = {
        {"key of another certificate", bkey, one},
        {"empty certificate list", bkey, none},
        {"no key", nullptr, one},
        {"no list", bkey, nullptr},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        static int stale;
        // Starts the record with a non-null pointer and accept_cleartext 1, since a zeroed one
        // would pass the checks below even if the function never wrote to it. The address is no
        // SSL_CTX, so the function must not free or follow the old value.
        keldon_tls_ctx rec{reinterpret_cast<SSL_CTX*>(&stale), 1};
        EXPECT_EQ(keldon_tls_ctx_new_server_mem(&rec, cs.key, cs.certs), 0);
        EXPECT_EQ(rec.ctx, nullptr);
        EXPECT_EQ(rec.accept_cleartext, 0);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
    EXPECT_EQ(common_name(acert), "a.test");
    X509_free(acert);
    EVP_PKEY_free(bkey);
    keldon_object_release(one);
    keldon_object_release(none);
}

TEST_F(TlsTest, ServerContextFromFiles) {
    keldon_tls_ctx rec{};
    ASSERT_EQ(keldon_tls_ctx_new_server(&rec, path("a.key").c_str(), path("a.pem").c_str()), 1);
    ASSERT_NE(rec.ctx, nullptr);
    Outcome o = connect(plain_client_, nullptr, rec.ctx, "a.test", nullptr);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.cn, "a.test");
    keldon_tls_ctx_free(&rec);

    // No file names: a plain host.
    EXPECT_EQ(keldon_tls_ctx_new_server(&rec, nullptr, path("a.pem").c_str()), 1);
    EXPECT_EQ(rec.ctx, nullptr);
    EXPECT_EQ(keldon_tls_ctx_new_server(&rec, path("a.key").c_str(), nullptr), 1);
    EXPECT_EQ(rec.ctx, nullptr);

    // The two failures differ in their error: a file that is not there gives ENOENT, while files
    // that can be read but do not belong together give EINVAL.
    EXPECT_EQ(keldon_tls_ctx_new_server(&rec, path("a.key").c_str(), path("missing.pem").c_str()), 0);
    EXPECT_EQ(rec.ctx, nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(keldon_tls_ctx_new_server(&rec, path("b.key").c_str(), path("a.pem").c_str()), 0);
    EXPECT_EQ(rec.ctx, nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(TlsTest, ProtocolSwitchesOnlyEverSwitchOff) {
    keldon_tls_ctx* a = server_ctx("a");
    // The assertions below fix what this mask does: SSL 3.0 and TLS 1.2 go off, the other three
    // versions keep their state.
    ASSERT_EQ(keldon_tls_ctx_set_protocols(a, 0x26), 1);
    uint64_t opts = SSL_CTX_get_options(a->ctx);
    EXPECT_NE(opts & SSL_OP_NO_SSLv3, 0u);
    EXPECT_NE(opts & SSL_OP_NO_TLSv1_2, 0u);
    EXPECT_EQ(opts & SSL_OP_NO_TLSv1, 0u);
    EXPECT_EQ(opts & SSL_OP_NO_TLSv1_1, 0u);
    EXPECT_EQ(opts & SSL_OP_NO_TLSv1_3, 0u);

    SSL_CTX* tls12 = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(tls12, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(tls12, TLS1_2_VERSION);
    // A client held to TLS 1.2 has no version in common with the server and fails. The plain
    // client can still settle on TLS 1.3, which shows that the context as such works.
    EXPECT_FALSE(connect(tls12, nullptr, a->ctx, "a.test", nullptr).ok);
    EXPECT_TRUE(connect(plain_client_, nullptr, a->ctx, "a.test", nullptr).ok);

    // A later mask adds to the earlier one.
    ASSERT_EQ(keldon_tls_ctx_set_protocols(a, 0x40), 1);
    opts = SSL_CTX_get_options(a->ctx);
    EXPECT_NE(opts & SSL_OP_NO_TLSv1_2, 0u);
    EXPECT_NE(opts & SSL_OP_NO_TLSv1_3, 0u);
    SSL_CTX_free(tls12);

    keldon_tls_ctx empty{};
    EXPECT_EQ(keldon_tls_ctx_set_protocols(&empty, 0x26), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(TlsTest, CipherSettings) {
    keldon_tls_ctx* a = server_ctx("a");
    keldon_tls_ctx empty{};
    struct Case {
        const char* name;
        keldon_tls_ctx* rec;
        bool suites;
        const char* text;
        int result;
    };
    // The order matters, as the cases work on the same context one after another: the refused and
    // the empty list come after the accepted one and must leave it in place. For the record
    // without a context even an invalid list gives 1, as there is nothing to apply it to.
    const Case cases[] = {
        {"cipher list", a, false, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", 1},
        {"cipher list the library refuses", a, false, "NO-SUCH-CIPHER", 0},
        {"empty cipher list changes nothing", a, false, "", 1},
        {"record without context", &empty, false, "NO-SUCH-CIPHER", 1},
        {"TLS 1.3 suites", a, true, "TLS_AES_128_GCM_SHA256", 1},
        {"suites the library refuses", a, true, "TLS_NO_SUCH_SUITE", 0},
        {"empty suites", a, true, "", 1},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        int r = cs.suites ? keldon_tls_ctx_set_ciphersuites(cs.rec, cs.text)
                          : keldon_tls_ctx_set_ciphers(cs.rec, cs.text);
        EXPECT_EQ(r, cs.result);
    }
    // Regression: a refused cipher list left the context with TLS 1.3 suites only. The
    // accepted list stays in force: a TLS 1.2 client gets its one cipher.
    SSL_CTX* tls12 = SSL_CTX_new(TLS_client_method());
    // The cipher list governs TLS 1.2 and below, while TLS 1.3 has its own suites, so the client
    // is capped to make the list visible. Host a's key is not RSA, which leaves the ECDSA entry as
    // the one that can be chosen.
    SSL_CTX_set_max_proto_version(tls12, TLS1_2_VERSION);
    SSL* client = SSL_new(tls12);
    SSL* server = SSL_new(a->ctx);
    ASSERT_TRUE(handshake(client, server));
    EXPECT_STREQ(SSL_get_cipher_name(client), "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(tls12);

    ASSERT_EQ(keldon_tls_ctx_prefer_server_ciphers(a, 1), 1);
    EXPECT_NE(SSL_CTX_get_options(a->ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    ASSERT_EQ(keldon_tls_ctx_prefer_server_ciphers(a, 0), 1);
    EXPECT_EQ(SSL_CTX_get_options(a->ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    // Unlike the cipher list, this setter reports 0 for a record without a context.
    EXPECT_EQ(keldon_tls_ctx_prefer_server_ciphers(&empty, 1), 0);

    // Any non-zero value is stored as 1, so 7 reads back as 1.
    ASSERT_EQ(keldon_tls_ctx_set_accept_cleartext(a, 7), 1);
    EXPECT_EQ(a->accept_cleartext, 1);
    EXPECT_EQ(keldon_tls_ctx_set_accept_cleartext(nullptr, 1), 0);
}

// Server and client contexts must share these options. The last check is for a bit that has to
// stay clear: setting it would turn off the empty fragments OpenSSL inserts for CBC ciphers in SSL
// 3.0 and TLS 1.0.
TEST_F(TlsTest, CommonOptionsOfEveryContext) {
    keldon_tls_ctx* a = server_ctx("a");
    keldon_tls_ctx client{};
    ASSERT_EQ(keldon_tls_ctx_new_client(&client), 1);
    for (SSL_CTX* ctx : {a->ctx, client.ctx}) {
        uint64_t opts = SSL_CTX_get_options(ctx);
        EXPECT_NE(opts & SSL_OP_NO_COMPRESSION, 0u);
        EXPECT_NE(opts & SSL_OP_TLSEXT_PADDING, 0u);
        EXPECT_NE(opts & SSL_OP_SAFARI_ECDHE_ECDSA_BUG, 0u);
        EXPECT_NE(opts & SSL_OP_CRYPTOPRO_TLSEXT_BUG, 0u);
        EXPECT_EQ(opts & SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, 0u);
    }
    EXPECT_EQ(SSL_CTX_get_verify_mode(client.ctx), SSL_VERIFY_PEER);
    keldon_tls_ctx_free(&client);
}

TEST_F(TlsTest, ClientContextVerifiesChainAndName) {
    keldon_tls_ctx client{};
    ASSERT_EQ(keldon_tls_ctx_new_client(&client), 1);
    keldon_tls_ctx* a = server_ctx("a");
    keldon_tls_ctx* c = server_ctx("c", {"inter"});
    keldon_tls_ctx* evil = server_ctx("evil");
    struct Case {
        const char* name;
        keldon_tls_ctx* server;
        const char* host;
        bool ok;
        long verify;
    };
    // Each failing case has one thing wrong. With "b.test" the chain is good and the name is not;
    // with the untrusted CA the name is right, but the issuer is neither sent by the server nor in
    // the client's store. For "c.test" the client knows the root only, so the server has to send
    // the intermediate.
    const Case cases[] = {
        {"right name and CA", a, "a.test", true, X509_V_OK},
        {"through an intermediate", c, "c.test", true, X509_V_OK},
        {"wrong name", a, "b.test", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"untrusted CA", evil, "a.test", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // The host is passed twice: as the server name that is sent and as the name the
        // certificate must carry. A refused certificate stops the client, so handshake returns
        // false and verify still holds the reason.
        Outcome o = connect(client.ctx, nullptr, cs.server->ctx, cs.host, nullptr, cs.host);
        EXPECT_EQ(o.ok, cs.ok);
        EXPECT_EQ(o.verify, cs.verify);
    }
    keldon_tls_ctx_free(&client);
}

TEST_F(TlsTest, ShareCopiesTheRecordWithoutAReference) {
    keldon_tls_ctx built{};
    ASSERT_EQ(keldon_tls_ctx_new_server(&built, path("a.key").c_str(), path("a.pem").c_str()), 1);
    keldon_tls_ctx_set_accept_cleartext(&built, 1);
    keldon_tls_ctx kept{};
    ASSERT_EQ(keldon_tls_ctx_share(&kept, &built), 1);
    EXPECT_EQ(kept.ctx, built.ctx);
    EXPECT_EQ(kept.accept_cleartext, 1);
    // The SNI callback still works on the shared context.
    keldon_listener* l = listener(&kept);
    add_host(l, "a.test", &kept, true);
    install(l);
    Outcome o = connect(plain_client_, l, nullptr, "a.test", "h2");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.alpn, "h2");
    // Both records hold the same SSL_CTX with one reference between them. From here on built.ctx
    // points to freed memory and must be neither used nor freed.
    keldon_tls_ctx_free(&kept);  // one free for both copies (ASan reports a second)
    EXPECT_EQ(keldon_tls_ctx_share(nullptr, &kept), 0);
    keldon_tls_ctx_free(nullptr);
}

// The slot belongs to one connection, starts out null and stores the pointer as given, so the
// address of a local is enough for the check. A null connection gives 0 and EINVAL when setting,
// and null when reading.
TEST_F(TlsTest, ApplicationDataSlot) {
    keldon_tls_ctx* a = server_ctx("a");
    SSL* ssl = SSL_new(a->ctx);
    int marker = 0;
    EXPECT_EQ(keldon_tls_get_app_data(ssl), nullptr);
    ASSERT_EQ(keldon_tls_set_app_data(ssl, &marker), 1);
    EXPECT_EQ(keldon_tls_get_app_data(ssl), &marker);
    EXPECT_EQ(SSL_get_app_data(ssl), nullptr) << "the slot is not the library's own app_data";
    SSL_free(ssl);
    EXPECT_EQ(keldon_tls_set_app_data(nullptr, &marker), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_tls_get_app_data(nullptr), nullptr);
    keldon_tls_init();  // a second call keeps the slot
    ssl = SSL_new(a->ctx);
    ASSERT_EQ(keldon_tls_set_app_data(ssl, &marker), 1);
    EXPECT_EQ(keldon_tls_get_app_data(ssl), &marker);
    SSL_free(ssl);
}

TEST_F(TlsTest, RsaKeyParts) {
    EVP_PKEY* rsa_key = EVP_RSA_gen(1024);
    ASSERT_NE(rsa_key, nullptr);
    // The RSA object and the numbers taken from it are borrowed from rsa_key, which is therefore
    // freed only after the last check that reads them.
    const RSA* rsa = keldon_pkey_get_rsa(rsa_key);
    ASSERT_NE(rsa, nullptr);
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    keldon_rsa_get_key_parts(rsa, &n, &e, &d);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(BN_num_bits(n), 1024);
    EXPECT_EQ(BN_get_word(e), 65537u);

    // Starts as a non-null pointer, so the check can tell "left alone" from "set to null". The
    // same call shows that outputs the caller does not want may be null.
    const BIGNUM* untouched = n;
    keldon_rsa_get_key_parts(nullptr, &untouched, nullptr, nullptr);
    EXPECT_EQ(untouched, n);
    EVP_PKEY* ec = load_key("a");
    EXPECT_EQ(keldon_pkey_get_rsa(ec), nullptr);
    EXPECT_EQ(keldon_pkey_get_rsa(nullptr), nullptr);
    EVP_PKEY_free(ec);
    EVP_PKEY_free(rsa_key);
    // Asking a key of another type for its RSA part can leave an entry in the error queue.
    ERR_clear_error();
}

// A tiny accept loop over plain POSIX sockets serving `count` handshakes through the listener.
class AcceptLoop {
public:
    AcceptLoop(keldon_listener* l, int count) : listener_(l) {
        // The address has port 0, so the system picks a free port and getsockname reads it back.
        // If a step fails, port_ stays 0 and no thread is started, which is why the test checks
        // the port first.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            return;
        }
        port_ = ntohs(sa.sin_port);
        // Started after listen, so a client that connects at once waits in the backlog even if the
        // thread has not reached poll yet.
        thread_ = std::thread([this, count] { serve(count); });
    }
    ~AcceptLoop() {
        // The join comes first because serve still uses fd_ and listener_. It also keeps the
        // thread from outliving the pool, as the loop is a local of the test and ends before
        // TearDown. With fewer clients than count, it waits until poll gives up after 20 seconds.
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int port() const { return port_; }

private:
    void serve(int count) {
        for (int i = 0; i < count; i++) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) {
                return;  // the client never came; the test's checks report it
            }
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            // Limits each blocking read to 20 seconds, so a client that connects and then goes
            // silent cannot hold up the join.
            timeval tv{20, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            SSL* ssl = SSL_new(listener_->default_ctx->ctx);
            keldon_tls_set_app_data(ssl, listener_);
            // SSL_set_fd does not make the SSL the owner of the socket, so the socket is closed
            // separately after SSL_free.
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                char buf[256];
                // Reads and drops data until the client closes, so that the server does not hang
                // up first while the client is still printing its report.
                while (SSL_read(ssl, buf, sizeof(buf)) > 0) {
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(c);
        }
    }
    keldon_listener* listener_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::string s_client(int port, const char* name, const char* alpn) {
    // The empty standard input makes s_client leave once the handshake is done, and 2>&1 brings
    // its error messages into the text as well. The name and the protocols go to the shell without
    // quotes, so they must be plain words.
    std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + name +
                      " -alpn " + alpn + " -CAfile '" + path("ca.pem") + "' -verify_hostname " + name +
                      " </dev/null 2>&1";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose, which waits for the child; a child blocked on
    // a full pipe would not end. If popen fails, the text stays empty and the caller's searches
    // report it.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    pclose(f);
    return out;
}

TEST_F(TlsTest, OpensslClientAgainstAnAcceptLoop) {
    keldon_tls_ctx* a = server_ctx("a");
    keldon_tls_ctx* b = server_ctx("b");
    keldon_listener* l = listener(a);
    add_host(l, "a.test", a, true);
    add_host(l, "b.test", b, false);
    install(l);
    struct Case {
        const char* name;
        const char* server_name;
        const char* subject;
        const char* alpn;
    };
    const Case cases[] = {
        {"HTTP/2 host", "a.test", "subject=CN = a.test", "ALPN protocol: h2"},
        {"host with HTTP/2 off", "b.test", "subject=CN = b.test", "No ALPN negotiated"},
    };
    // The count equals the number of cases, one connection each. s_client returns after its
    // process has ended, so the connections come one after another and the loop can serve them in
    // turn.
    AcceptLoop loop(l, 2);
    ASSERT_NE(loop.port(), 0);
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        std::string out = s_client(loop.port(), cs.server_name, "h2,http/1.1");
        // Matches the text as s_client prints it, spaces included. The whole output is added to a
        // failure message, since it is the one record of what the child process saw.
        EXPECT_NE(out.find(cs.subject), std::string::npos) << out;
        EXPECT_NE(out.find(cs.alpn), std::string::npos) << out;
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    }
}

}  // namespace
