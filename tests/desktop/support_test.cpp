// The support routines: alert buttons and codes, the bundle paths with and without App
// Translocation (through stand-ins of the security library), and the help book.
#include "desktop/support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/desktop/support.h"

namespace {

using keldon::test::desktop_case;
using keldon::test::kBundleName;
using keldon::test::make_bundle;

// The base SetUp builds the bundle, but the layer comes into being only on the first
// platform_layer() call. The tests that construct a layer of their own never make that call, so
// layer_ stays null for them and the base TearDown skips applicationWillTerminate.
class Support : public desktop_case {
protected:
    // The environment belongs to the whole process and a failed ASSERT leaves a test early, so
    // both variables are dropped here and not at the end of the test that sets them. Unsetting a
    // name that was never set does no harm.
    void TearDown() override {
        unsetenv("KELDON_TEST_TRANSLOCATED");
        unsetenv("KELDON_TEST_ORIGINAL");
        desktop_case::TearDown();
    }
};

TEST_F(Support, AlertButtonsAndTheirCodes) {
    platform_layer();
    struct {
        const char* name;
        int32_t style;
        // A null title or text appears in the transcript as an empty pair of quotes, just like an
        // empty string.
        const char *title, *text, *first, *second;
        int32_t answer;  // queued, or 0 for none
        const char* line;
    } cases[] = {
        {"no buttons: the default one", KELDON_ALERT_WARNING, "T", "i", nullptr, nullptr, 0,
         "alert warning \"T\" \"i\" [\"OK\"] -> 1000 (unscripted)"},
        {"two buttons, the second pressed", KELDON_ALERT_INFO, "Q", nullptr, "Yes", "No", 1001,
         "alert informational \"Q\" \"\" [\"Yes\" \"No\"] -> 1001"},
        {"an empty first button is left out", KELDON_ALERT_WARNING, nullptr, "x", "", "Only", 1000,
         "alert warning \"\" \"x\" [\"Only\"] -> 1000"},
        {"an answer that is no button", KELDON_ALERT_WARNING, "T", "", "A", nullptr, 1001,
         "alert warning \"T\" \"\" [\"A\"] -> 1000 (answer 1001 is no button)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case queues nothing, which is why its line ends in "(unscripted)". Queued
        // answers are used by the alert that follows, so each case must queue its own before the
        // call.
        if (c.answer != 0) {
            platform_layer().screen.queue_answer(c.answer);
        }
        int32_t code = keldon_app_alert(c.style, c.title, c.text, c.first, c.second);
        EXPECT_EQ(lines().back(), c.line);
        // Codes count the buttons actually shown: 1000 for the first, 1001 for the second. With ""
        // and "Only" the single button left is "Only", so it answers 1000 although it was passed
        // second. The last case queues 1001 against one button and falls back to 1000.
        EXPECT_EQ(code, c.answer == 1001 && c.second != nullptr ? 1001 : 1000);
    }
}

TEST_F(Support, BundlePathsFollowTheBundleOutOfItsTranslocatedCopy) {
    // The copy the system runs, and the bundle where the user keeps it.
    std::string copy = dir_.file("translocated");
    // Both folders hold a complete bundle, so a routine that picks the wrong one still finds a
    // runnable program there; only the comparison of the paths tells them apart.
    std::string original = dir_.file("kept");
    ASSERT_TRUE(make_bundle(copy + "/" + kBundleName));
    ASSERT_TRUE(make_bundle(original + "/" + kBundleName));
    // Begins with a slash so that it can be appended to either folder as it stands.
    std::string server = std::string("/") + kBundleName + "/Contents/MacOS/keldonws";
    ASSERT_TRUE(keldon::test::write_file(copy + server, "#!/bin/sh\n"));
    ASSERT_TRUE(keldon::test::write_file(original + server, "#!/bin/sh\n"));
    // The lookup of an auxiliary executable demands execute permission, so without these two calls
    // the cases that expect success would fail for a reason unrelated to translocation.
    ASSERT_EQ(chmod((copy + server).c_str(), 0755), 0);
    ASSERT_EQ(chmod((original + server).c_str(), 0755), 0);

    struct {
        const char* name;
        std::string library;
        bool translocated;   // the program runs from the copy
        bool known;          // where the user keeps it is known
        const char* bundle;  // "copy", "original" or "" (the routines fail)
    } cases[] = {
        {"no security library", "/nonexistent/Security", true, true, "copy"},
        {"a copy with its original", KELDON_TEST_TRANSLOCATE_FULL, true, true, "original"},
        {"a copy whose original is not known", KELDON_TEST_TRANSLOCATE_FULL, true, false, ""},
        {"a copy, the library without the second function", KELDON_TEST_TRANSLOCATE_CHECK, true, true, ""},
        {"not translocated", KELDON_TEST_TRANSLOCATE_FULL, false, true, "copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon::desktop::headless::settings s;
        s.executable = copy + "/" + kBundleName + "/Contents/MacOS/keldon-desktop";
        s.translocation_library = c.library;
        // Each case needs a new layer, because the library's path and the program's path are
        // handed over in its settings at construction. The transcript is of no interest here and
        // is thrown away.
        keldon::desktop::headless::layer l(s, keldon::desktop::headless::loop::clock_kind::simulated,
                                           [](const std::string&) {});
        // The variable holds the folder around the bundle, not the bundle itself. "/elsewhere" is
        // a folder the program does not run from, which makes the last case an untranslocated one.
        setenv("KELDON_TEST_TRANSLOCATED", c.translocated ? copy.c_str() : "/elsewhere", 1);
        if (c.known) {
            setenv("KELDON_TEST_ORIGINAL", original.c_str(), 1);
        } else {
            // The case before this one leaves the variable set, so it has to be removed for the
            // original to be unknown.
            unsetenv("KELDON_TEST_ORIGINAL");
        }
        char path[KELDON_APP_PATH_SIZE] = "unchanged";
        char program[KELDON_APP_PATH_SIZE] = "unchanged";
        int found = keldon_app_bundle_path(path);
        int runnable = keldon_app_aux_executable_path("keldonws", program);
        // An empty name means both routines must return 0. Otherwise it selects the folder whose
        // bundle they must report, and both must agree on it.
        std::string expected = c.bundle[0] == 0 ? "" : std::string(c.bundle) == "copy" ? copy : original;
        EXPECT_EQ(found, expected.empty() ? 0 : 1);
        EXPECT_EQ(runnable, expected.empty() ? 0 : 1);
        // After a failure only the return values count; what the buffers then hold is not checked.
        if (!expected.empty()) {
            EXPECT_EQ(std::string(path), expected + "/" + kBundleName);
            EXPECT_EQ(std::string(program), expected + server);
        }
        std::optional<std::string> location;
        // Path is now the original's bundle, the bundle of a program that is not translocated, or
        // whatever a failed lookup left in the buffer. With no library at all it is the copy's,
        // and the answer is still false because nothing can be asked.
        EXPECT_EQ(keldon_app_is_translocated(std::string(path), &location), false)
            << "a path outside the copy is not translocated";
        EXPECT_FALSE(keldon_app_is_translocated(std::nullopt, &location)) << "no URL";
    }
}

TEST_F(Support, AuxiliaryExecutableMustExistAndBeRunnable) {
    platform_layer();
    char path[KELDON_APP_PATH_SIZE] = {};
    EXPECT_EQ(keldon_app_aux_executable_path("keldonws", path), 1);
    // SetUp made this name a symbolic link to the peer. The path comes back as the link's own, not
    // as the target's.
    EXPECT_EQ(std::string(path), server());
    EXPECT_EQ(keldon_app_aux_executable_path("missing", path), 0);
    // The file exists and lies in the right folder but is written without a chmod, so only the
    // missing execute permission can make the lookup fail.
    ASSERT_TRUE(keldon::test::write_file(bundle() + "/Contents/MacOS/text", "plain"));
    EXPECT_EQ(keldon_app_aux_executable_path("text", path), 0) << "without execute permission";
}

TEST_F(Support, HelpBookStatuses) {
    struct {
        const char* name;
        const char* info;  // Info.plist's dictionary, or null for no bundle
        int32_t registered;
        int32_t opened;
    } cases[] = {
        {"no bundle", nullptr, -43, -43},
        {"no help book key", "<key>CFBundleName</key><string>X</string>", 0, -43},
        {"a key whose value is no text", "<key>CFBundleHelpBookName</key><integer>7</integer>", 0, -50},
        {"a help book", "<key>CFBundleHelpBookName</key><string>Book</string>", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon::test::temp_dir where;
        std::string app = where.file(kBundleName);
        // Only the folder is made. No keldon-desktop is put in it, since the bundle is found from
        // the path in the settings.
        ASSERT_EQ(
            keldon::test::shell("mkdir -p " + keldon::test::shell_quote(app + "/Contents/MacOS")).status, 0);
        if (c.info != nullptr) {
            ASSERT_TRUE(keldon::test::write_file(
                app + "/Contents/Info.plist",
                std::string("<?xml version=\"1.0\"?><plist><dict>") + c.info + "</dict></plist>"));
        }
        keldon::desktop::headless::settings s;
        // Without a dictionary the program is placed outside any .app folder, so the layer has no
        // bundle to find.
        s.executable = c.info != nullptr ? app + "/Contents/MacOS/keldon-desktop" : "/usr/bin/keldon-desktop";
        // Declared before the layer, whose callback holds a reference to it, so that it is
        // destroyed after the layer.
        std::vector<std::string> seen;
        keldon::desktop::headless::layer l(s, keldon::desktop::headless::loop::clock_kind::simulated,
                                           [&](const std::string& line) { seen.push_back(line); });
        EXPECT_EQ(keldon_app_help_register(), c.registered);
        EXPECT_EQ(keldon_app_help_goto_page("start.html", "intro"), c.opened);
        // Registering leaves no line even when it returns 0; only a page that really opens does.
        // The case with the integer value registers with 0, fails to open with -50 and so must
        // leave the transcript empty.
        EXPECT_EQ(seen.size(), c.opened == 0 ? 1u : 0u);
        // EXPECT_EQ lets the test go on after a mismatch, so the emptiness check guards the index
        // below.
        if (c.opened == 0 && !seen.empty()) {
            EXPECT_EQ(seen[0], "help \"Book\" \"start.html#intro\" \"(none)\"");
        }
    }
}

}  // namespace
