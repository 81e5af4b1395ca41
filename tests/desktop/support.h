// The desktop application in-process, on the headless layer's simulated clock: a bundle
// in a temporary folder whose keldonws is the scripted peer (fixtures/peer.cpp), the
// application's main run up to the end of the launch, and the one-second poll driven by
// moving the clock. The transcript is kept in memory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/headless/layer.h"
#include "desktop/interface.h"
#include "tests/server/fixtures/support.h"

namespace keldon::test {

using desktop::headless::layer;
using desktop::headless::loop;
using desktop::headless::settings;

inline constexpr const char* kBundleName = "Keldon Web Server.app";

// A bundle at <folder>/<name>: Contents/MacOS/ (keldonws as given), Info.plist and the
// help page copied from the build's bundle.
inline bool make_bundle(const std::string& bundle) {
    std::string contents = bundle + "/Contents";
    return shell("mkdir -p " + shell_quote(contents + "/MacOS") + " && cp -r " +
                 shell_quote(std::string(KELDON_TEST_BUNDLE) + "/Contents/Info.plist") + " " +
                 shell_quote(std::string(KELDON_TEST_BUNDLE) + "/Contents/Resources") + " " +
                 shell_quote(contents))
               .status == 0;
}

class desktop_case : public ::testing::Test {
protected:
    // The case's folder under base.
    explicit desktop_case(const std::string& base = "/tmp") : dir_(base) {}

    void SetUp() override {
        char cwd[PATH_MAX] = {};
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        ASSERT_TRUE(make_bundle(bundle()));
        ASSERT_EQ(symlink(KELDON_TEST_PEER, server().c_str()), 0);
        ASSERT_EQ(mkdir(dir_.file("home").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir_.file("daemons").c_str(), 0700), 0);
        keldon_app_srvctl = keldon_srvctl{};
        keldon_app_srvctl.pid = -1;
        keldon_app_log_view = nullptr;
        keldon_app_hosts_stamp = 0;
        keldon_config_alert_shown = false;
    }

    void TearDown() override {
        if (layer_ != nullptr && layer_->ui != nullptr) {
            layer_->ui->controller->applicationWillTerminate(nullptr);
        }
        keldon_srvctl_free(&keldon_app_srvctl);
        keldon_app_log_view = nullptr;
        layer_.reset();
        if (chdir(saved_cwd_.c_str()) != 0) {
            ADD_FAILURE() << "cannot go back to " << saved_cwd_;
        }
    }

    std::string root() const { return dir_.path() + "/"; }
    std::string bundle() const { return root() + kBundleName; }
    std::string server() const { return bundle() + "/Contents/MacOS/keldonws"; }

    // The peer's table (see fixtures/peer.cpp).
    void table(const std::string& text) { ASSERT_TRUE(write_file(root() + "peer.table", text)); }
    std::string peer_log() const { return read_file(root() + "peer.log"); }

    // The platform layer on the simulated clock, the program as the bundle's.
    layer& platform_layer() {
        if (layer_ == nullptr) {
            if (!saved_setuid_.empty()) {
                std::string prefs = dir_.file("home/Library/Preferences");
                EXPECT_EQ(shell("mkdir -p -m 700 " + shell_quote(prefs)).status, 0);
                EXPECT_TRUE(write_file(prefs + "/com.morvel.KeldonWebServer.plist",
                                       "<plist version=\"1.0\"><dict><key>Setuid</key><integer>" +
                                           saved_setuid_ + "</integer></dict></plist>"));
            }
            settings s;
            s.executable = bundle() + "/Contents/MacOS/keldon-desktop";
            s.home = dir_.file("home");
            s.translocation_library = translocation_library_;
            s.launch_daemons = dir_.file("daemons") + "/";
            s.rights_file = dir_.file("rights.plist");
            layer_ = std::make_unique<layer>(s, loop::clock_kind::simulated, [this](const std::string& line) {
                std::lock_guard<std::mutex> hold(lines_mutex_);
                lines_.push_back(line);
            });
        }
        return *layer_;
    }

    // The application's main: folders, the runtime, the signals and the launch, and what
    // the privileged programs do for it (the rights' set-up) handled.
    int launch() {
        platform_layer();
        char name[] = "keldon-desktop";
        char* argv[] = {name, nullptr};
        int status = keldon_app_main(1, argv);
        settle();
        return status;
    }

    // Moves the clock on by that many one-second polls.
    void poll(int polls = 1) { layer_->main_loop.advance(polls); }

    // Runs the main queue and waits for the privileged programs until neither has work
    // left: what the XPC service and the helper tool answer has then been handled.
    void settle() {
        for (int round = 0; round < 10000; ++round) {
            if (!layer_->privileged->xpc.wait_idle(std::chrono::seconds(60))) {
                ADD_FAILURE() << "the privileged programs do not come to rest";
                return;
            }
            if (!layer_->main_loop.drain()) {
                return;
            }
        }
        ADD_FAILURE() << "the main queue never empties";
    }

    desktop::interface& ui() { return *layer_->ui; }
    desktop::WebServer& controller() { return *layer_->ui->controller; }
    desktop::menu& hosts_menu() { return *ui().find_menu("Hosts"); }

    // The transcript so far (the privileged programs' threads write to it too).
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> hold(lines_mutex_);
        return lines_;
    }
    // Transcript lines that begin with the text.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& l : lines()) {
            n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    bool has(const std::string& line) const { return count(line) > 0; }
    std::string all() const {
        std::string text;
        for (const std::string& l : lines()) {
            text += l + "\n";
        }
        return text;
    }
    // Peer log lines equal to the text.
    int sent(const std::string& command) const {
        std::string log = "\n" + peer_log();
        int n = 0;
        for (size_t at = 0; (at = log.find("\n" + command + "\n", at)) != std::string::npos; ++at) {
            ++n;
        }
        return n;
    }

    temp_dir dir_;
    std::string translocation_library_ = "/nonexistent/Security";
    // The user default "Setuid" kept from an earlier run ("1": the user declined the
    // ports below 1024, so the launch asks nothing); empty: none kept.
    std::string saved_setuid_ = "1";

private:
    std::string saved_cwd_;
    std::unique_ptr<layer> layer_;
    mutable std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

// A host line of the peer's table: "<tls> <port> <options> <severity> <named> <name>".
inline std::string host_line(int tls, int port, unsigned options, unsigned severity = 0, int named = 0,
                             const std::string& name = "") {
    return "host " + std::to_string(tls) + " " + std::to_string(port) + " " + std::to_string(options) + " " +
           std::to_string(severity) + " " + std::to_string(named) + " " + name + "\n";
}

// Host option bits of the host line.
inline constexpr unsigned kEnabled = 1;
inline constexpr unsigned kListening = 2;
inline constexpr unsigned kUnshared = 4;
inline constexpr unsigned kWaitingCert = 0x10;
inline constexpr unsigned kRunning = kEnabled | kListening;

// The titles and states of a menu's items, one a line: "title [enabled|disabled] tag".
inline std::string items_of(const desktop::menu& m) {
    std::string text;
    for (int32_t i = 0; i < m.count(); ++i) {
        auto item = m.item_at(i);
        text += item->is_separator()
                    ? std::string("---")
                    : item->title() + (item->enabled() ? " on " : " off ") + std::to_string(item->tag());
        text += "\n";
    }
    return text;
}

}  // namespace keldon::test
