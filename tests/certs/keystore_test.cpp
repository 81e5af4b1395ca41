#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "certs/cert.h"
#include "certs/detail/storefile.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "server/cmdline.h"
#include "tests/certs/support/store_fixture.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/test_ca.h"

namespace {

using keldon::test::in_child;
using keldon::test::slurp;
using keldon::test::spit;

constexpr char kGarbage[] = "\x00\x01\x02\xff\xfe garbage \n";

std::string common_name(X509* cert) {
    char buf[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

// Key material made once with the openssl command: a CA chain (root, intermediate, leaf), RSA
// and EC keys in both PEM forms, keys under a pass phrase, and files that hold no PEM at all.
class KeyMaterial {
public:
    static KeyMaterial& get() {
        static KeyMaterial m;
        return m;
    }
    bool ok = false;
    keldon::test::TestCa ca;

private:
    KeyMaterial() {
        ok = ca.create() && ca.make_root("root", "Test Root") &&
             ca.make_cert("inter", "Test Inter", "root", true) &&
             ca.make_cert("leaf", "www.example.test", "inter", false) &&
             run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.key") &&
             run("openssl rsa -in rsa8.key -traditional -out rsa1.key") &&
             run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec8.key") &&
             run("openssl ec -in ec8.key -out ec1.key") &&
             run("openssl pkcs8 -topk8 -in rsa8.key -passout pass:secret -out enc8.key") &&
             run("openssl rsa -in rsa1.key -traditional -aes256 -passout pass:secret -out enc1.key") &&
             run("openssl req -x509 -key rsa8.key -out rsa.pem -days 2 -subj /CN=rsa");
        if (!ok) {
            return;
        }
        std::string leaf = slurp(ca.path("leaf.pem"));
        std::string inter = slurp(ca.path("inter.pem"));
        std::string root = slurp(ca.path("root.pem"));
        spit(ca.path("chain.crt"), leaf + inter + root);
        // As the ACME certificate files hold them: text lines, the chain, then the key.
        spit(ca.path("acme.crt"), "Order #1\nexpires 2049\n" + leaf + inter + slurp(ca.path("leaf.key")));
        spit(ca.path("keyamid.crt"), leaf + slurp(ca.path("rsa8.key")) + root);
        spit(ca.path("badmiddle.crt"),
             leaf + "-----BEGIN CERTIFICATE-----\nnot base64 at all!!\n-----END CERTIFICATE-----\n" + root);
        spit(ca.path("garbage.bin"), std::string(kGarbage, sizeof kGarbage - 1));
        spit(ca.path("text.txt"), "just a line of text\nand another\n");
    }
    bool run(const std::string& cmd) const { return keldon::test::run_in(ca.dir(), cmd); }
};

class KeyStoreTest : public keldon::test::StoreFolderTest {
protected:
    void SetUp() override {
        StoreFolderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(KeyMaterial::get().ok) << "openssl could not make the key material";
        keldon_cert_clear_errors();
    }
    // Copies a file of the key material into the store under the name.
    void put(const std::string& material, const std::string& name) {
        mkdir(store_.c_str(), 0700);
        spit(store_ + name, slurp(KeyMaterial::get().ca.path(material)));
    }
};

std::string cstr(const keldon_string* s) {
    return s != nullptr ? keldon_string_cstr(s) : "<null>";
}

uint32_t number_of(const std::string& name) {
    return static_cast<uint32_t>(std::stoul(name.substr(0, 8), nullptr, 16));
}

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") {
                out.push_back(n);
            }
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// 0 when the call gave null with the expected last error; bit otherwise.
int refused_with(const void* result, int expected, int bit) {
    return result == nullptr && keldon_error_get() == expected ? 0 : bit;
}

// ---- store files -------------------------------------------------------------------------------

TEST_F(KeyStoreTest, NewFilesAreCreatedExclusivelyInAFolderMadeOnDemand) {
    struct stat st;
    ASSERT_NE(stat(store_.c_str(), &st), 0);
    keldon_string* name = keldon_string_create("");
    keldon_file* f = keldon_cert_create_unique_file(KELDON_CERT_KEY_SUFFIX, name);
    ASSERT_NE(f, nullptr);
    std::string n = cstr(name);
    EXPECT_EQ(n.size(), 12u);
    EXPECT_EQ(n.substr(8), ".key");
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), 8u);
    EXPECT_EQ(keldon_file_write(f, "x", 1), 1);  // open for writing
    keldon_object_release(f);
    ASSERT_EQ(stat(store_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((store_ + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(store_ + n), "x");
    keldon_object_release(name);
}

TEST_F(KeyStoreTest, TwoFilesOfOneSecondGetNumbersThatDifferByOne) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        keldon_string* a = keldon_string_create("");
        keldon_string* b = keldon_string_create("");
        time_t before = std::time(nullptr);
        keldon_file* fa = keldon_cert_create_unique_file(KELDON_CERT_CHAIN_SUFFIX, a);
        keldon_file* fb = keldon_cert_create_unique_file(KELDON_CERT_CHAIN_SUFFIX, b);
        time_t after = std::time(nullptr);
        ASSERT_NE(fa, nullptr);
        ASSERT_NE(fb, nullptr);
        keldon_object_release(fa);
        keldon_object_release(fb);
        bool same_second = before == after;
        if (same_second) {
            EXPECT_EQ(number_of(cstr(b)), number_of(cstr(a)) + 1);
        }
        keldon_object_release(a);
        keldon_object_release(b);
        if (same_second) {
            return;
        }
    }
    FAIL() << "never two creations within one second";
}

TEST_F(KeyStoreTest, ANamePlantedAsASymbolicLinkIsPassedOver) {
    ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
    std::string target = dir_ + "/victim";
    spit(target, "untouched");
    char stem[16];
    auto now = static_cast<uint32_t>(std::time(nullptr));
    for (uint32_t n = now; n < now + 3; ++n) {
        std::snprintf(stem, sizeof stem, "%08x", n);
        ASSERT_EQ(symlink(target.c_str(), (store_ + stem + ".key").c_str()), 0);
    }
    keldon_string* name = keldon_string_create("");
    keldon_file* f = keldon_cert_create_unique_file(KELDON_CERT_KEY_SUFFIX, name);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(number_of(cstr(name)), now + 3);
    keldon_file_write(f, "new", 3);
    keldon_object_release(f);
    EXPECT_EQ(slurp(target), "untouched");
    keldon_object_release(name);
}

TEST_F(KeyStoreTest, ACreationThatCannotMakeTheFolderFailsWithItsErrorAndKeepsTheName) {
    keldon_string* saved = keldon_keystore_folder;
    keldon_keystore_folder = keldon_string_create("/nonexistent-keldon/deeper/kcstore/");
    keldon_string* name = keldon_string_create("before");
    EXPECT_EQ(keldon_cert_create_unique_file(".key", name), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(cstr(name), "before");
    EXPECT_EQ(keldon_cert_read_file("anything.key"), nullptr);  // reading from a missing folder fails
    keldon_object_release(name);
    keldon_object_release(keldon_keystore_folder);
    keldon_keystore_folder = saved;
}

TEST_F(KeyStoreTest, ReadFileHoldsEveryByte) {
    put("garbage.bin", "g.bin");
    BIO* bio = keldon_cert_read_file("g.bin");
    ASSERT_NE(bio, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    EXPECT_EQ(std::string(data, static_cast<size_t>(n)), slurp(KeyMaterial::get().ca.path("garbage.bin")));
    BIO_free(bio);
    EXPECT_EQ(keldon_cert_read_file("missing.key"), nullptr);
}

// ---- keys and chains ---------------------------------------------------------------------------

TEST_F(KeyStoreTest, PrivateKeysLoadFromEitherPemFormButNeverUnderAPassPhrase) {
    struct row {
        const char* file;
        int type;  // EVP_PKEY_RSA, EVP_PKEY_EC, or 0: no key
    };
    const row cases[] = {
        {"rsa8.key", EVP_PKEY_RSA},
        {"rsa1.key", EVP_PKEY_RSA},
        {"ec8.key", EVP_PKEY_EC},
        {"ec1.key", EVP_PKEY_EC},
        {"leaf.key", EVP_PKEY_EC},
        {"acme.crt", EVP_PKEY_EC},
        {"enc8.key", 0},
        {"enc1.key", 0},
        {"chain.crt", 0},
        {"garbage.bin", 0},
        {"text.txt", 0},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.file);
        put(c.file, c.file);
        EVP_PKEY* key = keldon_cert_load_private_key(c.file);
        EVP_PKEY* from_text = keldon_cert_load_key_pem(slurp(store_ + c.file).c_str());
        if (c.type == 0) {
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(from_text, nullptr);
        } else {
            ASSERT_NE(key, nullptr);
            ASSERT_NE(from_text, nullptr);
            EXPECT_EQ(EVP_PKEY_get_base_id(key), c.type);
            EXPECT_EQ(EVP_PKEY_eq(key, from_text), 1);
        }
        EVP_PKEY_free(key);
        EVP_PKEY_free(from_text);
        keldon_cert_clear_errors();
    }
    EXPECT_EQ(keldon_cert_load_private_key("missing.key"), nullptr);
}

TEST_F(KeyStoreTest, ChainsAreReadLeafFirstUntilTheFirstBlockThatFails) {
    struct row {
        const char* file;
        std::vector<std::string> names;  // subject CNs in order; empty: no chain
    };
    const row cases[] = {
        {"chain.crt", {"www.example.test", "Test Inter", "Test Root"}},
        {"leaf.pem", {"www.example.test"}},
        {"acme.crt", {"www.example.test", "Test Inter"}},
        {"keyamid.crt", {"www.example.test", "Test Root"}},  // a key block is passed over
        {"badmiddle.crt", {"www.example.test"}},
        {"rsa8.key", {}},
        {"garbage.bin", {}},
        {"text.txt", {}},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.file);
        put(c.file, c.file);
        for (int from_text = 0; from_text < 2; ++from_text) {
            keldon_array* chain = from_text ? keldon_cert_load_chain_pem(slurp(store_ + c.file).c_str())
                                            : keldon_cert_load_chain(c.file);
            if (c.names.empty()) {
                EXPECT_EQ(chain, nullptr);
                continue;
            }
            ASSERT_NE(chain, nullptr);
            std::vector<std::string> got;
            for (uint32_t i = 0; i < keldon_array_count(chain); ++i) {
                got.push_back(common_name(static_cast<X509*>(keldon_array_get(chain, i))));
            }
            EXPECT_EQ(got, c.names);
            keldon_object_release(chain);  // frees the certificates (the leak checker watches)
        }
        keldon_cert_clear_errors();
    }
    EXPECT_EQ(keldon_cert_load_chain("missing.crt"), nullptr);
}

TEST_F(KeyStoreTest, ReadingAChainToItsEndLeavesNoErrorBehind) {
    put("chain.crt", "chain.crt");
    keldon_array* chain = keldon_cert_load_chain("chain.crt");
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    keldon_object_release(chain);
}

TEST_F(KeyStoreTest, CheckKeyMatchesOnlyTheLeafsOwnKey) {
    put("chain.crt", "chain.crt");
    put("leaf.key", "leaf.key");
    put("rsa8.key", "rsa8.key");
    keldon_array* chain = keldon_cert_load_chain("chain.crt");
    EVP_PKEY* own = keldon_cert_load_private_key("leaf.key");
    EVP_PKEY* other = keldon_cert_load_private_key("rsa8.key");
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(keldon_cert_check_key(chain, own), 1);
    EXPECT_EQ(keldon_cert_check_key(chain, other), 0);
    keldon_array* empty = keldon_cert_chain_new();
    EXPECT_EQ(keldon_cert_check_key(empty, own), 0);
    EXPECT_EQ(keldon_cert_check_key(nullptr, own), 0);
    EXPECT_EQ(keldon_cert_check_key(chain, nullptr), 0);
    keldon_object_release(empty);
    keldon_object_release(chain);
    EVP_PKEY_free(own);
    EVP_PKEY_free(other);
    keldon_cert_clear_errors();
}

TEST_F(KeyStoreTest, SavedChainsAndKeysReloadUnchanged) {
    put("chain.crt", "in.crt");
    put("rsa1.key", "in.key");
    keldon_array* chain = keldon_cert_load_chain("in.crt");
    EVP_PKEY* key = keldon_cert_load_private_key("in.key");
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(key, nullptr);

    keldon_string* chain_name = keldon_cert_save_chain(chain);
    ASSERT_NE(chain_name, nullptr);
    EXPECT_EQ(cstr(chain_name).substr(8), ".crt");
    // PEM blocks one after another, nothing between them.
    EXPECT_EQ(slurp(store_ + cstr(chain_name)), slurp(KeyMaterial::get().ca.path("chain.crt")));

    keldon_string* key_name = keldon_cert_save_key(key);
    ASSERT_NE(key_name, nullptr);
    EXPECT_EQ(cstr(key_name).substr(8), ".key");
    for (const keldon_string* saved_name : {chain_name, key_name}) {
        struct stat st;
        ASSERT_EQ(stat((store_ + cstr(saved_name)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << cstr(saved_name);
    }
    std::string saved = slurp(store_ + cstr(key_name));
    EXPECT_EQ(saved.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // PKCS#8, no cipher
    EVP_PKEY* again = keldon_cert_load_private_key(cstr(key_name).c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(key, again), 1);

    EXPECT_EQ(keldon_cert_save_key(nullptr), nullptr);
    EXPECT_EQ(keldon_cert_save_chain(nullptr), nullptr);
    keldon_object_release(chain_name);
    keldon_object_release(key_name);
    keldon_object_release(chain);
    EVP_PKEY_free(key);
    EVP_PKEY_free(again);
}

TEST_F(KeyStoreTest, AnImportedTraditionalKeyShowsInThePkcs8Form) {
    put("rsa1.key", "imported.key");
    std::string stored = slurp(store_ + "imported.key");
    EXPECT_EQ(stored.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    keldon_string* pem = keldon_cert_key_file_to_pem("imported.key");
    ASSERT_NE(pem, nullptr);
    EXPECT_EQ(cstr(pem).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EVP_PKEY* a = keldon_cert_load_key_pem(cstr(pem).c_str());
    EVP_PKEY* b = keldon_cert_load_private_key("imported.key");
    EXPECT_EQ(EVP_PKEY_eq(a, b), 1);
    EXPECT_EQ(slurp(store_ + "imported.key"), stored);  // the store file is never rewritten
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
    keldon_object_release(pem);
    EXPECT_EQ(keldon_cert_key_file_to_pem("missing.key"), nullptr);
    put("chain.crt", "nokey.crt");
    EXPECT_EQ(keldon_cert_key_file_to_pem("nokey.crt"), nullptr);

    keldon_string* text = keldon_string_create("prefix\n");
    EXPECT_EQ(keldon_cert_key_to_pem(nullptr, text), 0);
    EXPECT_EQ(cstr(text), "prefix\n");
    keldon_object_release(text);
    keldon_cert_clear_errors();
}

// ---- whole-file writes ------------------------------------------------------------------------

TEST_F(KeyStoreTest, ASaveThatFailsPartwayLeavesNoFileUnderAnyName) {
    EVP_PKEY* key = keldon_cert_load_key_pem(slurp(KeyMaterial::get().ca.path("rsa8.key")).c_str());
    keldon_array* chain = keldon_cert_load_chain_pem(slurp(KeyMaterial::get().ca.path("chain.crt")).c_str());
    ASSERT_NE(key, nullptr);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
    const std::string big(4096, 'x');
    // Files may grow to 64 bytes only; the write past that fails with EFBIG.
    int code = in_child([&] {
        rlimit limit{64, 64};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
            return 100;
        }
        keldon_string* name = keldon_string_create("before");
        int r = refused_with(keldon_cert_save_key(key), EFBIG, 1) |
                refused_with(keldon_cert_save_chain(chain), EFBIG, 2) |
                (keldon_cert_store_write(KELDON_CERT_ACME_SUFFIX, big.data(), big.size(), name) == 0 &&
                         keldon_error_get() == EFBIG && cstr(name) == "before"
                     ? 0
                     : 4);
        return r;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(entries(store_), std::vector<std::string>{});
    keldon_object_release(chain);
    EVP_PKEY_free(key);
}

TEST_F(KeyStoreTest, AStoreFolderThatCannotBeWrittenRefusesTheSave) {
    EVP_PKEY* key = keldon_cert_load_key_pem(slurp(KeyMaterial::get().ca.path("ec8.key")).c_str());
    ASSERT_NE(key, nullptr);
    // The store folder can be read and searched but not written, by whoever saves: a user
    // other than root, since root writes anywhere.
    ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(store_.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    int code = in_child([&] {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            return 100;
        }
        return refused_with(keldon_cert_save_key(key), EACCES, 1);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(entries(store_), std::vector<std::string>{});
    chmod(store_.c_str(), 0700);

    // A store folder that cannot even be made.
    keldon_string* saved = keldon_keystore_folder;
    keldon_keystore_folder = keldon_string_create("/nonexistent-keldon/deeper/kcstore/");
    EXPECT_EQ(keldon_cert_save_key(key), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    keldon_object_release(keldon_keystore_folder);
    keldon_keystore_folder = saved;
    EVP_PKEY_free(key);
}

TEST_F(KeyStoreTest, LinksPlantedAtTheFinalOrTheTemporaryNameAreNeverFollowed) {
    ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
    std::string victim = dir_ + "/victim";
    spit(victim, "untouched");
    auto now = static_cast<uint32_t>(std::time(nullptr));
    std::vector<std::string> planted = {".planted.tmp"};
    for (uint32_t n = now; n < now + 3; ++n) {
        char stem[16];
        std::snprintf(stem, sizeof stem, "%08x", n);
        planted.push_back(std::string(stem) + ".key");
    }
    for (const std::string& p : planted) {
        ASSERT_EQ(symlink(victim.c_str(), (store_ + p).c_str()), 0);
    }
    std::vector<std::string> temp_names = {".planted.tmp", ".fresh.tmp"};
    size_t next = 0;
    keldon_string* name = keldon_string_create("");
    const std::string bytes = "whole key bytes\n";
    ASSERT_EQ(
        keldon::detail::store_write(KELDON_CERT_KEY_SUFFIX, bytes, name,
                                    [&] { return temp_names[std::min(next++, temp_names.size() - 1)]; }),
        1);
    EXPECT_GE(number_of(cstr(name)), now + 3);
    EXPECT_EQ(slurp(store_ + cstr(name)), bytes);
    EXPECT_EQ(slurp(victim), "untouched");
    for (const std::string& p : planted) {
        struct stat st;
        ASSERT_EQ(lstat((store_ + p).c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << p;
    }
    std::vector<std::string> expected = planted;
    expected.push_back(cstr(name));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(store_), expected);  // the temporary name is gone

    // A source that hands out taken names only gives up, leaving nothing.
    EXPECT_EQ(keldon::detail::store_write(KELDON_CERT_KEY_SUFFIX, bytes, name, [] { return ".planted.tmp"; }),
              0);
    EXPECT_EQ(keldon_error_get(), EEXIST);
    EXPECT_EQ(entries(store_), expected);
    EXPECT_EQ(slurp(victim), "untouched");
    keldon_object_release(name);
}

TEST_F(KeyStoreTest, StoreWritesRefuseMissingArguments) {
    keldon_string* name = keldon_string_create("kept");
    EXPECT_EQ(keldon_cert_store_write(nullptr, "x", 1, name), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_cert_store_write(".crt", "x", 1, nullptr), 0);
    EXPECT_EQ(keldon_cert_store_write(".crt", nullptr, 1, name), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(cstr(name), "kept");
    EXPECT_EQ(keldon_cert_save_chain(hold(keldon_cert_chain_new())), nullptr);  // a chain is never empty
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(entries(store_), std::vector<std::string>{});
    keldon_object_release(name);
}

TEST_F(KeyStoreTest, ThreadsSavingWithinOneSecondGetConsecutiveNumbersAndWholeFiles) {
    constexpr int kThreads = 8;
    std::vector<std::string> payloads;
    for (int i = 0; i < kThreads; ++i) {
        payloads.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::system(("rm -rf '" + store_ + "'").c_str());
        std::vector<std::string> names(kThreads);
        std::atomic<bool> go{false};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                keldon_thread_context_ensure();
                keldon_string* name = keldon_string_create("");
                ready++;
                while (!go) {
                    std::this_thread::yield();
                }
                if (keldon_cert_store_write(KELDON_CERT_ACME_SUFFIX, payloads[i].data(), payloads[i].size(),
                                            name)) {
                    names[i] = cstr(name);
                }
                keldon_object_release(name);
            });
        }
        while (ready < kThreads) {
            std::this_thread::yield();
        }
        time_t before = std::time(nullptr);
        go = true;
        for (std::thread& t : threads) {
            t.join();
        }
        if (std::time(nullptr) != before) {
            continue;
        }
        std::vector<uint32_t> numbers;
        for (int i = 0; i < kThreads; ++i) {
            SCOPED_TRACE(i);
            ASSERT_FALSE(names[i].empty());
            EXPECT_EQ(names[i].substr(8), KELDON_CERT_ACME_SUFFIX);
            EXPECT_TRUE(slurp(store_ + names[i]) == payloads[i]) << names[i] << " is not whole";
            numbers.push_back(number_of(names[i]));
        }
        std::sort(numbers.begin(), numbers.end());
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(numbers[i], static_cast<uint32_t>(before) + i);
        }
        EXPECT_EQ(entries(store_).size(), static_cast<size_t>(kThreads));
        return;
    }
    FAIL() << "the saves never fell within one second";
}

// ---- error text ----------------------------------------------------------------------------------

TEST_F(KeyStoreTest, ErrorTextGivesTheMostRecentErrorAndEmptiesTheQueue) {
    keldon_string* text = keldon_string_create("Bad certificate: ");
    EXPECT_EQ(keldon_cert_error_text(text), 1);
    EXPECT_EQ(cstr(text), "Bad certificate: ");  // an empty queue adds nothing

    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    ERR_raise(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
    unsigned long last = ERR_peek_last_error();
    char code[32];
    std::snprintf(code, sizeof code, "%lx", last);
    EXPECT_EQ(keldon_cert_error_text(text), 1);
    EXPECT_EQ(cstr(text), std::string("Bad certificate: key values mismatch -  - ") + code);
    EXPECT_EQ(ERR_peek_error(), 0u);
    keldon_object_release(text);
}

TEST_F(KeyStoreTest, AnEncryptedKeyExplainsItsFailure) {
    put("enc8.key", "enc.key");
    keldon_cert_clear_errors();
    EXPECT_EQ(keldon_cert_load_private_key("enc.key"), nullptr);
    keldon_string* text = keldon_string_create("");
    keldon_cert_error_text(text);
    EXPECT_FALSE(cstr(text).empty());
    EXPECT_EQ(ERR_peek_error(), 0u);
    keldon_object_release(text);
}

}  // namespace
