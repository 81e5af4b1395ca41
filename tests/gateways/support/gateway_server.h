// The scripting modules on a real engine server in the test process (the request modules'
// harness): the server's shared lists made as the server core makes them, hosts with the
// engine's default routines and a scripting section of the test's choosing, scripts written
// into the document root, and curl as the client. Every FastCGI process the test started
// is stopped at its end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "gateways/fcgi.h"
#include "gateways/scripting.h"
#include "tests/modules/support/module_server.h"

namespace keldon::test {

class ScriptsTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(keldon_scripting_install(&keldon_module_keys), 1);
        ASSERT_EQ(keldon_scripting_server_install(&keldon_module_keys), 1);
        ASSERT_EQ(keldon_scripting_server_create(server_), 1);
        state_ = keldon_scripting_server_get(server_);
        ASSERT_NE(state_, nullptr);
    }
    void TearDown() override {
        stop();
        if (state_ != nullptr) {
            keldon_fcgi_shutdown(state_->fcgi_servers);
        }
        ModuleTest::TearDown();
    }

    // A host on a free port whose scripting section is inner (enabled); the configure
    // routine's result is expected. Null when the host could not be made.
    keldon_host* scripting_host(const std::string& inner, uint16_t* port, int expected = 1) {
        *port = free_port();
        keldon_host* h = add_host(*port);
        if (h == nullptr) {
            return nullptr;
        }
        EXPECT_EQ(keldon_scripting_conf_create(h), 1);
        EXPECT_EQ(configure("<scripting><enabled>yes</enabled>" + inner + "</scripting>", "scripting",
                            keldon_scripting_configure, h),
                  expected);
        return h;
    }
    // Writes a file under the document root (folders made) with the mode.
    bool script(const std::string& path, const std::string& text, mode_t mode = 0755) {
        std::string full = root_.file(path);
        std::string folder = full.substr(0, full.rfind('/'));
        return shell("mkdir -p " + shell_quote(folder)).status == 0 && write_file(full, text) &&
               ::chmod(full.c_str(), mode) == 0;
    }
    std::string url(uint16_t port, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    keldon_scripting_server_state* state_ = nullptr;
};

}  // namespace keldon::test
