// Mapping a request's URL to a file: the document root, aliases through host phase 1,
// PATH_INFO, and the statuses of the ways it fails.
#include "http/static.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "tests/support/pool_fixture.h"

namespace {

int g_map_result = 1;
int fixed_map_result(void*, void*) noexcept {
    return g_map_result;
}

class MapTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        char tmpl[] = "/tmp/keldon-map-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::mkdir((dir_ + "/root").c_str(), 0755);
        ::mkdir((dir_ + "/root/sub").c_str(), 0755);
        ::mkdir((dir_ + "/other").c_str(), 0755);
        std::ofstream(dir_ + "/root/a.txt") << "a";
        std::ofstream(dir_ + "/root/sub/s.html") << "s";
        std::ofstream(dir_ + "/other/c.txt") << "c";
        host_ = keldon_host_new(pool_, 0, nullptr, 80, nullptr, (dir_ + "/root").c_str());
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(keldon_host_set_alias(host_, "/files", (dir_ + "/other").c_str()), 1);
        ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_MAP, KELDON_HOOK_LAST, keldon_hook_map_alias), 1);
    }
    void TearDown() override {
        for (keldon_request* r : requests_) {
            keldon_object_release(r);
        }
        if (host_ != nullptr) {
            keldon_object_release(host_);
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
        PoolTest::TearDown();
    }
    keldon_request* request(const char* uri, keldon_host* host = nullptr) {
        keldon_request* r =
            keldon_request_new_internal(pool_, 0, "GET", uri, nullptr, 0, host ? host : host_, nullptr);
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            requests_.push_back(r);
        }
        return r;
    }
    static std::string str(const keldon_string* s) { return keldon_string_cstr(s); }

    std::string dir_;
    keldon_host* host_ = nullptr;
    std::vector<keldon_request*> requests_;
};

TEST_F(MapTest, MapsUnderTheRootOrAnAlias) {
    struct Case {
        const char* name;
        const char* uri;
        std::string file;  // under the test folder
        const char* file_name;
        const char* extension;
        const char* path_info;
    };
    const Case cases[] = {
        {"file under the root", "/a.txt", "/root/a.txt", "a.txt", "txt", ""},
        {"file in a folder", "/sub/s.html", "/root/sub/s.html", "s.html", "html", ""},
        {"folder itself", "/sub/", "/root/sub/", "", "", ""},
        {"missing file", "/nothing.txt", "/root/nothing.txt", "nothing.txt", "txt", ""},
        {"alias", "/files/c.txt", "/other/c.txt", "c.txt", "txt", ""},
        {"alias matched without case", "/FILES/c.txt", "/other/c.txt", "c.txt", "txt", ""},
        {"alias prefix only at a slash", "/filesx/c.txt", "/root/filesx/c.txt", "c.txt", "txt", ""},
        {"PATH_INFO after a file", "/a.txt/more/info", "/root/a.txt", "a.txt", "txt", "/more/info"},
        {"encoded backslash becomes a slash", "/sub%5Cs.html", "/root/sub/s.html", "s.html", "html", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = request(c.uri);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(keldon_request_map_file(r), 1);
        EXPECT_EQ(str(r->file_path), dir_ + c.file);
        EXPECT_EQ(str(r->file_name), c.file_name);
        EXPECT_EQ(str(r->file_extension), c.extension);
        EXPECT_EQ(str(r->path_info), c.path_info);
        EXPECT_EQ(r->status, 0u);
    }
}

TEST_F(MapTest, HostPhase1Results) {
    struct Case {
        const char* name;
        int result;
        int mapped;
        int32_t error;  // checked when not mapped
    };
    const Case cases[] = {
        {"continue maps under the root", KELDON_HOOK_CONTINUE, 1, 0},
        {"abort", KELDON_HOOK_ABORT, 0, EINTR},
        {"respond fails the mapping", KELDON_HOOK_RESPOND, 0, -1},
        {"other fails the mapping", 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_host* h = keldon_host_new(pool_, 0, nullptr, 80, nullptr, (dir_ + "/root").c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(keldon_host_add_hook(h, KELDON_HPHASE_MAP, KELDON_HOOK_FIRST, fixed_map_result), 1);
        g_map_result = c.result;
        keldon_request* r = request("/a.txt", h);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(keldon_request_map_file(r), c.mapped);
        if (c.mapped) {
            EXPECT_EQ(str(r->file_path), dir_ + "/root/a.txt");
        } else if (c.error != -1) {
            EXPECT_EQ(keldon_error_get(), c.error);
        }
        for (keldon_request*& q : requests_) {
            keldon_object_release(q);
        }
        requests_.clear();
        keldon_object_release(h);
    }
}

TEST_F(MapTest, FailuresSetTheirStatus) {
    // A path that climbs above the root, as a module could have rewritten it.
    keldon_request* r = request("/a.txt");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(keldon_string_set(r->decoded_path, "/../a.txt"), 1);
    EXPECT_EQ(keldon_request_map_file(r), 0);
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_BAD_URI);

    // Longer than any path the file system takes.
    std::string long_uri = "/" + std::string(5000, 'a');
    r = request(long_uri.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keldon_request_map_file(r), 0);
    EXPECT_EQ(r->status, 414u);
    EXPECT_EQ(keldon_error_get(), ENAMETOOLONG);

    // No document root.
    keldon_host* rootless = keldon_host_new(pool_, 0, nullptr, 80, nullptr, nullptr);
    ASSERT_NE(rootless, nullptr);
    r = request("/a.txt", rootless);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keldon_request_map_root(r), 0);
    EXPECT_EQ(r->status, 404u);
    for (keldon_request*& q : requests_) {
        keldon_object_release(q);
    }
    requests_.clear();
    keldon_object_release(rootless);

    EXPECT_EQ(keldon_request_map_file(nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_request_map_root(nullptr), 0);
    EXPECT_EQ(keldon_hook_map_alias(nullptr, nullptr), KELDON_HOOK_CONTINUE);
}

TEST_F(MapTest, AliasHookResults) {
    keldon_request* r = request("/files/c.txt");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keldon_hook_map_alias(r, nullptr), KELDON_HOOK_HANDLED);
    EXPECT_EQ(str(r->file_path), dir_ + "/other/c.txt");
    r = request("/a.txt");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keldon_hook_map_alias(r, nullptr), KELDON_HOOK_CONTINUE);
    EXPECT_EQ(r->status, 0u);
}

}  // namespace
