/*
 * Checks opening, symbol lookup and closing of shared libraries through the keldon_dll_ calls. The
 * fixture prepares the thread context and the loader before each test and closes whatever library
 * the test left in handle_, so tests open into that member instead of closing by hand. A failure
 * shows in up to three places: the return value, keldon_error_get and the loader's text in the
 * caller's buffer.
 */
#include "runtime/dll.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/context.h"

namespace {

class DllTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keldon_thread_context_ensure());
        ASSERT_EQ(keldon_dll_init(), 1);
    }
    void TearDown() override {
        // TearDown runs even after a failed ASSERT, so an opened library is released then too. A
        // test that opened nothing leaves handle_ null, and closing null returns -1.
        if (handle_ != nullptr) {
            EXPECT_EQ(keldon_dll_close(handle_), 0);
        }
    }
    void* handle_ = nullptr;
    char message_[512] = {};
};

TEST_F(DllTest, LibraryBuiltByTheTestsIsOpenedAndItsSymbolsCalled) {
    ASSERT_EQ(keldon_dll_open(&handle_, KELDON_TEST_SAMPLE_LIBRARY, message_, sizeof message_), 1)
        << message_;
    ASSERT_NE(handle_, nullptr);

    using add_fn = int (*)(int, int);
    auto add =
        reinterpret_cast<add_fn>(keldon_dll_symbol(handle_, "keldon_sample_add", message_, sizeof message_));
    ASSERT_NE(add, nullptr) << message_;
    EXPECT_EQ(add(40, 2), 42);

    using name_fn = const char* (*)();
    // A null buffer of size 0 is accepted by the lookup as well.
    auto name = reinterpret_cast<name_fn>(keldon_dll_symbol(handle_, "keldon_sample_name", nullptr, 0));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name(), "keldon sample library");
}

TEST_F(DllTest, SymbolsOfAnOpenedLibraryStayLocalToIt) {
    ASSERT_EQ(keldon_dll_open(&handle_, KELDON_TEST_SAMPLE_LIBRARY, message_, sizeof message_), 1)
        << message_;
    // RTLD_DEFAULT searches the global scope, which a library joins when opened with RTLD_GLOBAL.
    // The check also relies on the test program not being linked to the sample library.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "keldon_sample_add"), nullptr);
}

TEST_F(DllTest, MissingSymbolGivesNullAndTheLoaderMessage) {
    ASSERT_EQ(keldon_dll_open(&handle_, KELDON_TEST_SAMPLE_LIBRARY, message_, sizeof message_), 1)
        << message_;
    // Zeroed so that the text searched below must come from this lookup.
    std::memset(message_, 0, sizeof message_);
    EXPECT_EQ(keldon_dll_symbol(handle_, "HttpExtensionProc", message_, sizeof message_), nullptr);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_OS);
    std::string text = message_;
    EXPECT_NE(text.find("HttpExtensionProc"), std::string::npos) << text;
    EXPECT_NE(text.find("undefined symbol"), std::string::npos) << text;
}

TEST_F(DllTest, LibrariesThatCannotLoadGiveTheLoaderMessage) {
    struct load_case {
        const char* name;
        const char* path;
        const char* in_message;
    };
    const load_case cases[] = {
        {"no such file", "/nonexistent/keldon/library.so", "No such file"},
        {"not a shared object", "/etc/hostname", "/etc/hostname"},
        // All symbols are resolved at open, so a missing dependency fails here and not at
        // the first call.
        {"unresolved symbol", KELDON_TEST_UNRESOLVED_LIBRARY, "keldon_sample_missing_dependency"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The non-null start value shows that a failed open writes null to the handle.
        void* h = reinterpret_cast<void*>(1);
        std::memset(message_, 0, sizeof message_);
        EXPECT_EQ(keldon_dll_open(&h, c.path, message_, sizeof message_), 0);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(keldon_error_get(), KELDON_ERR_OS);
        EXPECT_NE(std::string(message_).find(c.in_message), std::string::npos) << message_;
    }
}

TEST_F(DllTest, LongMessageIsCutToTheBufferAndTerminated) {
    char full[512];
    char small[12];
    std::memset(small, 'x', sizeof small);
    void* h = nullptr;
    EXPECT_EQ(keldon_dll_open(&h, "/nonexistent/keldon/library.so", full, sizeof full), 0);
    EXPECT_EQ(keldon_dll_open(&h, "/nonexistent/keldon/library.so", small, sizeof small), 0);
    // Without this, nothing might have been cut. In 12 bytes fit 11 characters and the terminator,
    // and the 'x' fill means that a zero at index 11 was written by the call.
    ASSERT_GT(std::strlen(full), sizeof small);
    EXPECT_EQ(small[sizeof small - 1], '\0');
    EXPECT_EQ(std::string(small), std::string(full, sizeof small - 1));

    // Without a buffer the failure is still reported.
    EXPECT_EQ(keldon_dll_open(&h, "/nonexistent/keldon/library.so", nullptr, 0), 0);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_OS);
}

TEST_F(DllTest, NullArgumentsAreRefused) {
    void* h = nullptr;
    // Bad arguments give EINVAL, loader failures KELDON_ERR_OS, so a caller can tell them apart.
    EXPECT_EQ(keldon_dll_open(nullptr, KELDON_TEST_SAMPLE_LIBRARY, message_, sizeof message_), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_dll_open(&h, nullptr, message_, sizeof message_), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // A null handle would otherwise search the whole process.
    EXPECT_EQ(keldon_dll_symbol(nullptr, "keldon_dll_open", message_, sizeof message_), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    ASSERT_EQ(keldon_dll_open(&handle_, KELDON_TEST_SAMPLE_LIBRARY, message_, sizeof message_), 1)
        << message_;
    EXPECT_EQ(keldon_dll_symbol(handle_, nullptr, message_, sizeof message_), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // Close reports 0 or -1, unlike open with its 1 or 0.
    EXPECT_EQ(keldon_dll_close(nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

}  // namespace
