// The ACME certificate store: loading "*.acme.crt" files, finding the certificate of a
// host's names for an account's directory, and cleaning expired files nobody uses, also from
// the bot's first idle pass.
#include "certs/acme_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "certs/acme_bot.h"
#include "certs/acme_log.h"
#include "certs/cert.h"
#include "certs/keygen.h"
#include "runtime/array.h"
#include "runtime/date.h"
#include "runtime/string.h"
#include "tests/certs/support/acme_support.h"
#include "tests/certs/support/store_fixture.h"

namespace {

using keldon::test::slurp;
using keldon::test::spit;

// The default directory both for the files written and for the searches, so a test names one only
// when the directory matters.
constexpr const char* kDir = "https://ca.test/dir";

// Each test writes store files into the folder of the base class, scans them into acme_ and then
// checks the entries, the files left on disk and the log.
class AcmeStore : public keldon::test::StoreFolderTest {
protected:
    void SetUp() override {
        // The base class goes first, since it sets up the folder that the log file below is opened
        // in.
        StoreFolderTest::SetUp();
        ASSERT_EQ(keldon_acme_log_init(&log_, nullptr), 1);
        keldon_acme_log_set_level(&log_, 5);
        // The log is open before the store gets a pointer to it, because the tests look for what
        // the store writes there.
        ASSERT_EQ(keldon_acme_log_open(&log_, (dir_ + "/acme.log").c_str()), 1);
        ASSERT_EQ(keldon_acme_store_init(&acme_, nullptr, &log_), 1);
    }
    void TearDown() override {
        // The store holds a pointer to the log, so it goes first, and the folder goes last.
        keldon_acme_store_free(&acme_);
        keldon_acme_log_free(&log_);
        StoreFolderTest::TearDown();
    }
    // The PEM of a new self-signed certificate for the names until the date (the key's PEM
    // in key_pem).
    std::string certificate(const std::vector<std::string>& names, const char* not_after,
                            std::string* key_pem) {
        EVP_PKEY* key = keldon_cert_generate_key(KELDON_CERT_KEY_EC, 256);
        // The function that makes the certificate takes its key by file name, so the key has to be
        // saved to the store first.
        keldon_string* key_name = keldon_cert_save_key(key);
        keldon_array* dns = hold(keldon_array_create(keldon_object_release, nullptr));
        for (const std::string& n : names) {
            keldon_array_append(dns, keldon_string_create(n.c_str()));
        }
        keldon_array* chain = hold(keldon_cert_make_self_signed(keldon_string_cstr(key_name), nullptr,
                                                                nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                nullptr, dns, nullptr, "sha256", not_after));
        // Saving the chain and reading the file back is how its PEM text is obtained.
        keldon_string* chain_name = hold(keldon_cert_save_chain(chain));
        std::string pem = slurp(store_ + keldon_string_cstr(chain_name));
        keldon_string* text = hold(keldon_string_create(""));
        keldon_cert_key_to_pem(key, text);
        *key_pem = keldon_string_cstr(text);
        EVP_PKEY_free(key);
        // Both files were only a means to get the text. Without them the folder holds just the
        // files a test writes on purpose.
        std::remove((store_ + keldon_string_cstr(key_name)).c_str());
        std::remove((store_ + keldon_string_cstr(chain_name)).c_str());
        keldon_object_release(key_name);
        return pem;
    }
    // Writes a store file as an order does; its name.
    std::string stored(const std::string& name, const std::string& names, const char* not_after,
                       const std::string& directory = kDir, const std::string& before = "") {
        std::vector<std::string> list;
        size_t at = 0;
        // Splits at the commas. For "a.test,b.test" the comma is at 6, the next name starts at 7,
        // and after it at becomes 14, past the size of 13, which ends the loop. Nothing is
        // trimmed, so blanks around a name stay in it.
        while (at <= names.size()) {
            size_t comma = names.find(',', at);
            list.push_back(names.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            at = comma == std::string::npos ? names.size() + 1 : comma + 1;
        }
        std::string key;
        std::string chain = certificate(list, not_after, &key);
        // The layout of a store file: the marker line, the directory, the names as given, the
        // chain and then its key. The text in before goes ahead of the marker, for tests of
        // leading blank lines.
        spit(store_ + name, before + "ACMECERT1\n" + directory + "\n" + names + "\n" + chain + "\n" + key);
        return name;
    }
    struct found {
        int result = 0;
        std::string cert;
        std::string key;
    };
    // Runs one search and copies the names found into plain strings. A null directory matches
    // certificates of every directory.
    found find(const std::vector<std::string>& names, const char* directory = kDir) {
        keldon_array* want = hold(keldon_array_create(keldon_object_release, nullptr));
        for (const std::string& n : names) {
            keldon_array_append(want, keldon_string_create(n.c_str()));
        }
        keldon_string* cert = nullptr;
        keldon_string* key = nullptr;
        keldon_time* expiry = hold(keldon_time_new(nullptr, 0));
        found f;
        f.result = keldon_acme_store_find(&acme_, directory, want, &cert, &key, expiry, nullptr);
        // The two strings are read and released only after a hit; without one cert and key stay
        // empty in the result.
        if (f.result) {
            f.cert = keldon_string_cstr(cert);
            f.key = keldon_string_cstr(key);
            keldon_object_release(cert);
            keldon_object_release(key);
        }
        return f;
    }
    // Copies the names out of the store's list, so a test can sort and compare them without
    // touching the store.
    std::vector<std::string> bad_files() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < keldon_array_count(acme_.bad_files); ++i) {
            out.emplace_back(
                keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(acme_.bad_files, i))));
        }
        return out;
    }
    bool exists(const std::string& name) const { return access((store_ + name).c_str(), F_OK) == 0; }

    keldon_acme_logger log_{};
    keldon_acme_store acme_{};
};

TEST_F(AcmeStore, ScanLoadsGoodFilesAndListsTheOthers) {
    // Empty lines before the marker are accepted, with either kind of line end.
    stored("00000001.acme.crt", "a.test", "20400101000000Z", kDir, "\n\r\n");
    stored("00000002.acme.crt", "b.test", "20400101000000Z");
    std::string key;
    std::string chain = certificate({"c.test"}, "20400101000000Z", &key);
    std::string other_key;
    // Only the key of this second certificate is wanted. File 4 joins it to the chain for c.test,
    // so each part is well formed but the two do not belong together.
    certificate({"x.test"}, "20400101000000Z", &other_key);
    spit(store_ + "00000003.acme.crt", "ACMECERT2\n" + std::string(kDir) + "\nc.test\n" + chain + "\n" + key);
    spit(store_ + "00000004.acme.crt",
         "ACMECERT1\n" + std::string(kDir) + "\nc.test\n" + chain + "\n" + other_key);
    spit(store_ + "00000006.acme.crt", "");
    spit(store_ + "00000007.crt", "ACMECERT1\n");  // not a store file of this kind
    // Bad files do not make the scan fail: it returns 1, loads the two good ones and lists the
    // other three. The file ending in plain ".crt" appears in neither list.
    ASSERT_EQ(keldon_acme_store_scan(&acme_), 1);
    EXPECT_EQ(keldon_vector_count(acme_.entries), 2u);
    std::vector<std::string> bad = bad_files();
    // Sorted first, so the test does not depend on the order in which the scan met the files.
    std::sort(bad.begin(), bad.end());
    EXPECT_EQ(bad, (std::vector<std::string>{"00000003.acme.crt", "00000004.acme.crt", "00000006.acme.crt"}));
    std::string log = slurp(dir_ + "/acme.log");
    EXPECT_NE(log.find("[Store-00000001.acme.crt]\tLoaded CERT(a.test - valid until 01/Jan/2040:"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Store-00000003.acme.crt]\tFile is not a valid certificate."), std::string::npos)
        << log;
}

TEST_F(AcmeStore, FindTakesTheLatestCertificateHoldingEveryName) {
    // The first two files cover the same three names, so only the date decides between them, and
    // 2040 wins over 2035. The blanks in the first list test how names are read. The third file
    // belongs to another directory, and no other file holds its name.
    stored("00000001.acme.crt", "a.test, b.test ,c.test", "20350101000000Z");
    stored("00000002.acme.crt", "a.test,b.test,c.test", "20400101000000Z");
    stored("00000003.acme.crt", "d.test", "20450101000000Z", "https://other.test/dir");
    ASSERT_EQ(keldon_acme_store_scan(&acme_), 1);
    struct row {
        const char* name;
        std::vector<std::string> names;
        const char* directory;
        const char* want;  // null: none
    };
    const row cases[] = {
        {"one name of three", {"b.test"}, kDir, "00000002.acme.crt"},
        {"names in another case", {"A.TEST", "c.test"}, kDir, "00000002.acme.crt"},
        {"a name it lacks", {"a.test", "e.test"}, kDir, nullptr},
        {"another directory", {"d.test"}, kDir, nullptr},
        {"its own directory", {"d.test"}, "https://other.test/dir", "00000003.acme.crt"},
        {"any directory", {"d.test"}, nullptr, "00000003.acme.crt"},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        found f = find(c.names, c.directory);
        EXPECT_EQ(f.result, c.want != nullptr ? 1 : 0);
        if (c.want != nullptr) {
            // Certificate and key come from one store file, so both results carry the same name.
            EXPECT_EQ(f.cert, c.want);
            EXPECT_EQ(f.key, c.want);
        }
    }
    // The searches above leave their mark on the entry, which is what spares a file from cleaning.
    // Its validity is positive because the dates here are 2035 or later.
    auto* first = static_cast<keldon_acme_cert*>(keldon_vector_get(acme_.entries, 0));
    EXPECT_EQ(first->in_use, 1u);
    EXPECT_GT(first->validity, 0);
    std::string log = slurp(dir_ + "/acme.log");
    // The log shows the wanted names as the caller wrote them, in capitals here, and those of the
    // certificate as stored.
    EXPECT_NE(
        log.find(
            "Found a match for a certificate with hostnames [A.TEST, c.test]: CERT(a.test, b.test, c.test"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("No match for a certificate with hostnames [a.test, e.test]"), std::string::npos)
        << log;
}

TEST_F(AcmeStore, CleaningDeletesExpiredFilesNobodyUses) {
    stored("00000001.acme.crt", "old.test", "20000101000000Z");
    stored("00000002.acme.crt", "used.test", "20000101000000Z");
    stored("00000003.acme.crt", "new.test", "20400101000000Z");
    spit(store_ + "00000004.acme.crt", "damaged");
    ASSERT_EQ(keldon_acme_store_scan(&acme_), 1);
    // An expired certificate can still be found, and being found marks it as in use. That is the
    // only difference between files 1 and 2 when the cleaning runs.
    ASSERT_EQ(find({"used.test"}).result, 1);
    ASSERT_EQ(keldon_acme_store_clean(&acme_), 1);
    EXPECT_FALSE(exists("00000001.acme.crt"));
    EXPECT_TRUE(exists("00000002.acme.crt"));
    EXPECT_TRUE(exists("00000003.acme.crt"));
    EXPECT_TRUE(exists("00000004.acme.crt"));  // a bad file is never deleted
    // The entry for old.test went together with its file. The damaged file was never an entry, so
    // used.test and new.test remain.
    EXPECT_EQ(keldon_vector_count(acme_.entries), 2u);
    std::string log = slurp(dir_ + "/acme.log");
    EXPECT_NE(log.find("Cleaning CERT(old.test - valid until "), std::string::npos) << log;
    EXPECT_NE(log.find("Deleting file [" + store_ + "00000001.acme.crt]: SUCCESS"), std::string::npos) << log;
}

TEST_F(AcmeStore, TheBotCleansOnItsFirstIdlePass) {
    stored("00000001.acme.crt", "old.test", "20000101000000Z");
    keldon_acme_bot bot;
    ASSERT_EQ(keldon_acme_bot_init(&bot, nullptr), 1);
    // The bot has a store of its own, separate from acme_. It is scanned before the start so that
    // its thread finds the expired entry, which no search has marked as used.
    ASSERT_EQ(keldon_acme_store_scan(&bot.store), 1);
    ASSERT_EQ(keldon_acme_bot_start(&bot), 1);
    // The deletion happens on the bot's thread, so the test polls for it, for 5 seconds at most.
    EXPECT_TRUE(keldon::test::wait_until([&] { return !exists("00000001.acme.crt"); }, 5000));
    // Stopping only asks the thread to end. The wait makes sure that it has, before the memory it
    // works on is freed.
    keldon_acme_bot_stop(&bot);
    EXPECT_EQ(keldon_acme_bot_wait(&bot, 2000), 1);
    keldon_acme_bot_free(&bot);
}

}  // namespace
