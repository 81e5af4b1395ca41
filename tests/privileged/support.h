// The privileged side in-process: the desktop application on the headless layer's
// simulated clock with its XPC service and helper tool running on the broker's threads,
// in a folder whose parents all pass the helper tool's folder check (the build tree when
// it does, else one under /var/lib), the bundle's keldonws a copy of the scripted server.
// settle() waits until the privileged programs and the main queue have nothing left to do.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "privileged/helper_tool.h"
#include "tests/desktop/support.h"
#include "tests/modules/support/keldonws_run.h"

namespace keldon::test {

using privileged::headless::authority;

// A folder for the cases' own folders whose parents are all root's and closed to others.
inline std::string root_only_base() {
    std::string here = KELDON_TEST_WORK;
    return privileged::folders_are_root_only(here + "/x") ? here : "/var/lib";
}

#define KELDON_REQUIRE_REAL_ROOT()                                            \
    do {                                                                      \
        if (!::keldon::test::real_root()) {                                   \
            GTEST_SKIP() << "changes owners of files: runs as the real root"; \
        }                                                                     \
    } while (0)

// The Launch Daemon list's exact text, the two paths given as they stand in XML.
inline std::string launch_daemon_text(const std::string& program_xml, const std::string& root_xml) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "    <key>Label</key>\n"
           "    <string>com.morvel.KeldonWebServer</string>\n"
           "    <key>ProgramArguments</key>\n"
           "    <array>\n"
           "        <string>" +
           program_xml +
           "</string>\n"
           "        <string>--root-path</string>\n"
           "        <string>" +
           root_xml +
           "</string>\n"
           "        <string>-d</string>\n"
           "        <string>--nodetach</string>\n"
           "    </array>\n"
           "    <key>KeepAlive</key>\n"
           "    <dict>\n"
           "        <key>Crashed</key>\n"
           "        <true/>\n"
           "    </dict>\n"
           "    <key>RunAtLoad</key>\n"
           "    <true/>\n"
           "</dict>\n"
           "</plist>\n";
}

inline std::string mode_and_owner(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return "(missing)";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04o %u", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<unsigned>(st.st_uid));
    return text;
}

// The rights database as a set-up at an earlier launch left it.
inline const std::string kRightsMade =
    "<plist version=\"1.0\"><dict>"
    "<key>com.morvel.KeldonWebServer.HelperTool.AllowPorts</key><dict><key>rule</key>"
    "<string>authenticate-admin</string><key>description</key><string>Keldon Web Server is trying to allow "
    "access "
    "to ports lower than 1024.</string></dict>"
    "<key>com.morvel.KeldonWebServer.HelperTool.InstallLaunchd</key><dict><key>rule</key>"
    "<string>authenticate-admin</string><key>description</key><string>Keldon Web Server is trying to install "
    "itself as a system service (daemon).</string></dict>"
    "<key>com.morvel.KeldonWebServer.HelperTool.UninstallLaunchd</key><dict><key>rule</key>"
    "<string>authenticate-admin</string><key>description</key><string>Keldon Web Server is trying to "
    "uninstall "
    "itself as a system service (daemon).</string></dict>"
    "</dict></plist>";

class privileged_case : public desktop_case {
protected:
    privileged_case() : desktop_case(root_only_base()) {}

    void SetUp() override {
        desktop_case::SetUp();
        // A file of its own: the helper tool follows no link.
        ASSERT_EQ(unlink(server().c_str()), 0);
        ASSERT_EQ(shell("cp " + shell_quote(KELDON_TEST_PEER) + " " + shell_quote(server())).status, 0);
        ASSERT_EQ(chmod(server().c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    }

    privileged::headless::layer& privileged() { return *platform_layer().privileged; }
    // The answers of the next alert and the next administrator prompt.
    void answer(int32_t code) { platform_layer().screen.queue_answer(code); }
    void authorize(authority::answer a) { privileged().auth.queue_answer(a); }
    void authorize(std::initializer_list<authority::answer> answers) {
        for (authority::answer a : answers) {
            authorize(a);
        }
    }
    std::string rights_file() const { return dir_.file("rights.plist"); }
    void write_rights() { ASSERT_TRUE(write_file(rights_file(), kRightsMade)); }
    std::string plist() const { return dir_.file("daemons/com.morvel.KeldonWebServer.plist"); }
    // The transcript's lines from the first that begins with the text on.
    std::vector<std::string> from(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& l : lines()) {
            if (!out.empty() || l.rfind(prefix, 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }
    // The lines that begin with one of the prefixes, in order.
    std::vector<std::string> only(std::initializer_list<const char*> prefixes) const {
        std::vector<std::string> out;
        for (const std::string& l : lines()) {
            for (const char* p : prefixes) {
                if (l.rfind(p, 0) == 0) {
                    out.push_back(l);
                    break;
                }
            }
        }
        return out;
    }
};

}  // namespace keldon::test
