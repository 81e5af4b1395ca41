// Shared pieces of the anti-hack and access-control unit tests: the engine test server with
// the module key registries in place, a configuration cursor over a text, and the reports
// the error list received during the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/string.h"
#include "server/conffile.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/module.h"
#include "tests/http/engine_support.h"
#include "tests/server/fixtures/support.h"

namespace keldon::test {

struct AccessReport {
    std::string message;
    int32_t severity;
    int32_t line;
};

// The engine's one-host server with the three key registries given to the server and the
// host, so that modules can install and attach their data.
class AccessModuleTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(keldon_errlist_create());
        reports_from_ = keldon_errlist_count();
        ASSERT_TRUE(keldon_module_registries_create(pool_));
        ASSERT_TRUE(keldon_object_set_keyreg(server_, keldon_module_keys.server_registry));
        ASSERT_TRUE(keldon_object_set_keyreg(host_, keldon_module_keys.host_registry));
        ASSERT_TRUE(keldon_conf_init(&cursor_, pool_));
    }
    void TearDown() override {
        keldon_conf_close(&cursor_);
        EngineTest::TearDown();
    }

    // Loads the document and leaves the cursor at the path ("" for the top).
    void load(const std::string& xml, const std::string& at) {
        std::string path = dir_.file("doc.xml");
        ASSERT_TRUE(write_file(path, xml));
        ASSERT_TRUE(keldon_conf_set_file(&cursor_, path.c_str(), 0));
        ASSERT_TRUE(keldon_conf_load(&cursor_));
        if (!at.empty()) {
            ASSERT_TRUE(keldon_conf_enter_path(&cursor_, at.c_str(), 1));
            ASSERT_NE(keldon_conf_current_node(&cursor_), nullptr) << at;
        }
    }

    // What the error list received since the test began.
    std::vector<AccessReport> reports() const {
        std::vector<AccessReport> out;
        for (uint32_t i = reports_from_; i < keldon_errlist_count(); i++) {
            const keldon_errlist_entry* e = keldon_errlist_get(i);
            out.push_back({keldon_string_cstr(e->message), e->severity, e->line});
        }
        return out;
    }

    temp_dir dir_;
    keldon_conf_cursor cursor_{};
    uint32_t reports_from_ = 0;
};

}  // namespace keldon::test
