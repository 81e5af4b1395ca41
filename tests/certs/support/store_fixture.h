// Shared by the key store and certificate tests: whole files read and written, openssl run in
// a material folder, and a test with a fresh root folder of its own (key store:
// <root>/kcstore/, not made until a test needs it) that releases the objects it holds.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "tests/server/fixtures/conf_text.h"

namespace keldon::test {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a command in the folder; its output goes to openssl.log there.
inline bool run_in(const std::string& dir, const std::string& cmd) {
    return std::system(("cd '" + dir + "' && " + cmd + " >>openssl.log 2>&1").c_str()) == 0;
}

class StoreFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keldon_thread_context_ensure());
        char tmpl[] = "/tmp/keldon-ks-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        use_root_folder(dir_);
        store_ = dir_ + "/kcstore/";
    }
    void TearDown() override {
        for (keldon_object* o : held_) {
            keldon_object_release(o);
        }
        held_.clear();
        use_default_folders();
        if (!dir_.empty()) {
            std::system(("rm -rf '" + dir_ + "'").c_str());
        }
    }
    // Keeps the reference until the end of the test; null passes through.
    template <class T>
    T* hold(T* o) {
        if (o != nullptr) {
            held_.push_back(o);
        }
        return o;
    }

    std::string dir_;
    std::string store_;
    std::vector<keldon_object*> held_;
};

}  // namespace keldon::test
