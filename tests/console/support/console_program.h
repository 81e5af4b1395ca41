// The real keldonws under its terminal front end ("-r"), for the console's end-to-end
// tests: the console's restart brings a new server process under the same front end.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/context.h"
#include "runtime/string.h"
#include "server/helpers.h"
#include "tests/console/support/console_fixture.h"
#include "tests/modules/support/keldonws_run.h"

namespace keldon::test {

// The stored form of a password (case-sensitive login).
inline std::string credentials_hash(const char* login, const char* password) {
    keldon_thread_context_ensure();
    keldon_string* h = keldon_credentials_hash(login, 1, password);
    std::string out = h != nullptr ? keldon_string_cstr(h) : "";
    if (h != nullptr) {
        keldon_object_release(h);
    }
    return out;
}

// The console element's credentials: login admin, password secret.
inline std::string console_credentials() {
    return "<login>admin</login><password>" + credentials_hash("admin", "secret") +
           "</password><logincasesensitive>yes</logincasesensitive>";
}

class supervised {
public:
    supervised(const site& s, const std::string& program) {
        shell_result_ =
            shell("cd " + shell_quote(s.root()) + " && (" + shell_quote(program) + " --root-path " +
                  shell_quote(s.root()) + " -r </dev/null >>out.log 2>&1 & echo $!)")
                .output;
        pid_ = std::atoi(shell_result_.c_str());
    }
    ~supervised() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) {
                usleep(100000);
            }
            ::kill(pid_, SIGKILL);
        }
    }
    supervised(const supervised&) = delete;
    supervised& operator=(const supervised&) = delete;
    pid_t pid() const { return pid_; }
    // The server process the front end runs, or -1.
    pid_t child() const {
        std::string text =
            read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        return text.empty() ? -1 : std::atoi(text.c_str());
    }

private:
    std::string shell_result_;
    pid_t pid_ = -1;
};

// The browser runs (the crawl, the set-up scenario) take a minute or two in the plain build;
// CI runs them there once, not again under the sanitizers.
inline constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// Why a browser run of the real keldonws is skipped here, or "" when it runs.
inline std::string browser_run_skipped() {
    return kSanitizedBuild ? "runs once, in the plain build" : browser_missing();
}

}  // namespace keldon::test
