// Local FastCGI processes on a real engine server, with a libfcgi application as the
// process: TCP and Unix sockets (the latter only in the private folder), the error stream in
// the log, a large body echoed while it is sent, request limits of the interpreter and of the
// application itself, the process limit and the conservative rule, the maintenance pass
// (dead, outdated and idle processes), pre-spawning, and a shutdown that leaves no process.
#include "gateways/fcgi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gateways/fcgi_exchange.h"
#include "gateways/scripting.h"
#include "runtime/array.h"
#include "runtime/date.h"
#include "runtime/object.h"
#include "runtime/process.h"
#include "tests/gateways/support/gateway_server.h"
#include "tests/gateways/support/script_peers.h"

namespace {

using keldon::test::read_file;
using keldon::test::ScriptsTest;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::write_file;

using keldon::test::answer_pid;

bool gone(pid_t pid) {
    return !keldon::test::still_running(pid);
}

// Waits up to the time for the process to be gone (collected by the maintenance pass).
bool ends_within(pid_t pid, keldon_array* servers, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        keldon_fcgi_maintain(servers, 0, 0, 0);
        if (gone(pid)) {
            return true;
        }
        usleep(50000);
    }
    return false;
}

class FcgiLocal : public ScriptsTest {
protected:
    void SetUp() override {
        ScriptsTest::SetUp();
        for (const char* name : {"pid.fcgi", "echo.fcgi", "slow.fcgi", "stderr.fcgi"}) {
            ASSERT_TRUE(script(name, "", 0644));
        }
        log_ = root_.file("fastcgi.log");
    }
    // A host whose interpreter runs the application on the interface, with more settings.
    keldon_host* app_host(int interface, const std::string& extra = "", const std::string& sections = "",
                          uint32_t debuglevel = 0) {
        keldon_host* h = scripting_host(
            "<fastcgi><errorfile>" + log_ + "</errorfile><debuglevel>" + std::to_string(debuglevel) +
                "</debuglevel></fastcgi>" + sections +
                "<interpreters><interpreter><file>" KELDON_TEST_FCGI_APP "</file><interface>" +
                std::to_string(interface) + "</interface><updatepaths>yes</updatepaths><ext>fcgi</ext>" +
                extra + "</interpreter></interpreters>",
            &port_);
        EXPECT_NE(h, nullptr);
        return h;
    }
    std::string get(const std::string& path) { return curl(url(port_, path)); }
    keldon_fcgi_interp_entry* entry_of(keldon_host* h) {
        keldon_scripting_conf* c = keldon_scripting_get(h);
        auto* in = static_cast<keldon_scripting_interpreter*>(keldon_vector_get(c->interpreters, 0));
        return keldon_fcgi_find_interpreter(c->interp_table, in->id);
    }
    // The pids of the slots with a process (list locked).
    std::vector<pid_t> pids() {
        std::vector<pid_t> out;
        keldon_object_lock(state_->fcgi_servers);
        for (uint32_t i = 0; i < keldon_array_count(state_->fcgi_servers); ++i) {
            auto* s = static_cast<keldon_fcgi_server*>(keldon_array_get(state_->fcgi_servers, i));
            for (keldon_fcgi_process* p : s->processes) {
                if (p->process != nullptr) {
                    out.push_back(p->process->pid);
                }
            }
        }
        keldon_object_unlock(state_->fcgi_servers);
        return out;
    }
    // Waits until no slot has an exchange: the server thread may still be closing one after
    // the client has its answer.
    void settle() {
        for (int i = 0; i < 200; ++i) {
            bool busy = false;
            keldon_object_lock(state_->fcgi_servers);
            for (uint32_t k = 0; k < keldon_array_count(state_->fcgi_servers); ++k) {
                auto* s = static_cast<keldon_fcgi_server*>(keldon_array_get(state_->fcgi_servers, k));
                for (keldon_fcgi_process* p : s->processes) {
                    busy = busy || !p->requests.empty();
                }
            }
            keldon_object_unlock(state_->fcgi_servers);
            if (!busy) {
                return;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "an exchange never ended";
    }
    uint32_t processes(keldon_fcgi_interp_entry* e) {
        keldon_object_lock(state_->fcgi_servers);
        uint32_t n = e->processes;
        keldon_object_unlock(state_->fcgi_servers);
        return n;
    }
    std::string log_;
    uint16_t port_ = 0;
};

TEST_F(FcgiLocal, TcpAndUnixSocketsAndTheErrorStream) {
    uint16_t tcp_port = 0;
    app_host(KELDON_SCRIPTING_FCGI_TCP);
    tcp_port = port_;
    app_host(KELDON_SCRIPTING_FCGI_PIPE);
    const uint16_t pipe_port = port_;
    start();
    EXPECT_GT(answer_pid(curl(url(tcp_port, "/pid.fcgi"))), 0);
    EXPECT_GT(answer_pid(curl(url(pipe_port, "/pid.fcgi"))), 0);
    EXPECT_NE(answer_pid(curl(url(tcp_port, "/pid.fcgi"))), answer_pid(curl(url(pipe_port, "/pid.fcgi"))));

    const std::string folder = keldon_fcgi_socket_folder();
    ASSERT_FALSE(folder.empty());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    int sockets = 0;
    keldon_object_lock(state_->fcgi_servers);
    for (uint32_t i = 0; i < keldon_array_count(state_->fcgi_servers); ++i) {
        auto* s = static_cast<keldon_fcgi_server*>(keldon_array_get(state_->fcgi_servers, i));
        if (s->pipe_path.empty()) {
            char text[64];
            keldon_ipaddr_to_text(&s->addr, text);
            EXPECT_STREQ(text, "127.0.0.1");
            EXPECT_GE(s->port, KELDON_FCGI_FIRST_PORT);
            EXPECT_LE(s->port, KELDON_FCGI_LAST_PORT);
            continue;
        }
        ++sockets;
        EXPECT_EQ(s->pipe_path.substr(0, s->pipe_path.rfind('/')), folder) << "only in the private folder";
        EXPECT_EQ(s->pipe_path.find("/kdws-fcgi-"), folder.size());
        struct stat ss {};
        ASSERT_EQ(::stat(s->pipe_path.c_str(), &ss), 0);
        EXPECT_TRUE(S_ISSOCK(ss.st_mode));
    }
    keldon_object_unlock(state_->fcgi_servers);
    EXPECT_EQ(sockets, 1);

    // The error stream reaches the log at debug level 0, and nothing else does.
    EXPECT_GT(answer_pid(curl(url(tcp_port, "/stderr.fcgi"))), 0);
    EXPECT_EQ(read_file(log_), "a line on the error stream\n");
}

// A program that cannot be run fails the start with the reason in the log; the request
// gets 503 once the attempts are through.
TEST_F(FcgiLocal, AProgramThatCannotRunFailsItsStart) {
    scripting_host("<fastcgi><errorfile>" + log_ +
                       "</errorfile><debuglevel>1</debuglevel></fastcgi><interpreters><interpreter><file>" +
                       root_.file("no-such-program") +
                       "</file><interface>2</interface><conservativetimeout>10000</conservativetimeout>"
                       "<updatepaths>yes</updatepaths><ext>fcgi</ext></interpreter></interpreters>",
                   &port_);
    start();
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url(port_, "/pid.fcgi")), "503");
    std::string log = read_file(log_);
    const std::string line = "process_start(cmdline=\"" + root_.file("no-such-program") + "\") = ";
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.compare(at + line.size(), 2, "OK"), 0) << log;
    EXPECT_EQ(keldon_fcgi_state.local_processes.load(), 0u);
}

// The body goes out while the echo comes back: neither side waits for the other.
TEST_F(FcgiLocal, ALargeBodyIsEchoedWhileItIsSent) {
    app_host(KELDON_SCRIPTING_FCGI_TCP);
    start();
    const std::string in = root_.file("big.in");
    const std::string out = root_.file("big.out");
    ASSERT_EQ(shell("head -c 20971520 /dev/urandom > " + shell_quote(in)).status, 0);
    EXPECT_EQ(curl("--data-binary @" + shell_quote(in) + " -o " + shell_quote(out) + " -w '%{http_code}' " +
                   url(port_, "/echo.fcgi")),
              "200");
    EXPECT_EQ(shell("cmp " + shell_quote(in) + " " + shell_quote(out)).status, 0);
}

TEST_F(FcgiLocal, RequestLimitsRecycleTheProcess) {
    // The interpreter's limit: the third request's end puts the process on its way out.
    keldon_host* limited = app_host(KELDON_SCRIPTING_FCGI_TCP,
                                    "<maxrequeststype>value</maxrequeststype><maxrequests>3</maxrequests>");
    const uint16_t limited_port = port_;
    // The application's own limit, told through the variable the interpreter names.
    // (Another command line, so that the two interpreters do not share processes.)
    app_host(KELDON_SCRIPTING_FCGI_TCP,
             "<arguments>own</arguments><maxrequeststype>envvar</maxrequeststype>"
             "<maxrequestsenvvar>APP_EXIT_AFTER</maxrequestsenvvar>",
             "<environment><var><name>APP_EXIT_AFTER</name><value>2</value></var></environment>");
    const uint16_t own_port = port_;
    start();
    std::vector<pid_t> seen;
    for (int i = 0; i < 4; ++i) {
        seen.push_back(answer_pid(curl(url(limited_port, "/pid.fcgi"))));
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    EXPECT_NE(seen[3], seen[0]);
    EXPECT_GT(seen[3], 0);
    EXPECT_TRUE(ends_within(seen[0], state_->fcgi_servers, 5000)) << "stopped after its third request";
    EXPECT_EQ(processes(entry_of(limited)), 1u);

    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
        answers.push_back(curl(url(own_port, "/pid.fcgi")));
    }
    EXPECT_EQ(answer_pid(answers[0]), answer_pid(answers[1]));
    EXPECT_NE(answers[1].find("served=2"), std::string::npos) << answers[1];
    EXPECT_NE(answer_pid(answers[2]), answer_pid(answers[0]));
    EXPECT_NE(answers[2].find("served=1"), std::string::npos) << "no request met the ended process";
}

// The third request waits for one of the two processes, and goes to it as soon as its
// request ends, not at the next attempt a second or more later.
TEST_F(FcgiLocal, AProcessLimitMakesTheThirdRequestWait) {
    app_host(KELDON_SCRIPTING_FCGI_TCP, "<maxprocesses>2</maxprocesses>");
    start();
    using clock = std::chrono::steady_clock;
    std::vector<std::future<std::pair<std::string, clock::time_point>>> answers;
    for (int i = 0; i < 3; ++i) {
        answers.push_back(std::async(std::launch::async, [&] {
            std::string body = curl(url(port_, "/slow.fcgi?1500"));
            return std::make_pair(body, clock::now());
        }));
        usleep(100000);
    }
    std::set<pid_t> distinct;
    std::vector<clock::time_point> ended;
    for (auto& a : answers) {
        auto [body, at] = a.get();
        EXPECT_GT(answer_pid(body), 0) << body;
        distinct.insert(answer_pid(body));
        ended.push_back(at);
    }
    EXPECT_EQ(distinct.size(), 2u) << "the third waited for one of the two";
    // Its 1.5 s of work began when the first answer ended; by the attempts alone it would begin
    // 1 s after it arrived (both still busy) and 2 s after that.
    EXPECT_LT(ended[2] - ended[0], std::chrono::milliseconds(2500));
}

// While processes keep dying, a busy interpreter at its threshold waits one attempt before it
// starts another process.
TEST_F(FcgiLocal, TheConservativeRuleHoldsTheFirstAttempt) {
    keldon_host* h = app_host(KELDON_SCRIPTING_FCGI_TCP, "<conservativethreshold>1</conservativethreshold>");
    start();
    keldon_fcgi_interp_entry* e = entry_of(h);
    auto busy = std::async(std::launch::async, [&] { return curl(url(port_, "/slow.fcgi?2500")); });
    usleep(300000);
    keldon_object_lock(state_->fcgi_servers);
    e->deaths = KELDON_FCGI_CONSERVATIVE_DEATHS;
    e->deaths_lowered = keldon_clock_seconds();
    keldon_object_unlock(state_->fcgi_servers);
    auto began = std::chrono::steady_clock::now();
    pid_t second = answer_pid(curl(url(port_, "/pid.fcgi")));
    auto waited = std::chrono::steady_clock::now() - began;
    pid_t first = answer_pid(busy.get());
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first) << "a second process after the wait";
    EXPECT_GE(waited, std::chrono::milliseconds(900));
}

TEST_F(FcgiLocal, MaintenanceCollectsDeadOutdatedAndIdleProcesses) {
    const std::string monitored = root_.file("monitored.txt");
    ASSERT_TRUE(write_file(monitored, "one"));
    keldon_host* h =
        app_host(KELDON_SCRIPTING_FCGI_TCP, "<monitoredfile>" + monitored + "</monitoredfile>", "", 1);
    start();
    keldon_fcgi_interp_entry* e = entry_of(h);
    keldon_array* servers = state_->fcgi_servers;

    // A process that ends by itself is found dead at the next pass and counted.
    pid_t first = answer_pid(get("/pid.fcgi"));
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(ends_within(first, servers, 5000));
    keldon_fcgi_timer(servers);
    EXPECT_NE(read_file(log_).find("\tFound dead\n"), std::string::npos) << read_file(log_);
    EXPECT_EQ(processes(e), 0u);
    EXPECT_TRUE(pids().empty());
    keldon_object_lock(servers);
    EXPECT_EQ(e->deaths, 1u);
    keldon_object_unlock(servers);

    // A change of the monitored file stops the idle process with the timer's grace.
    pid_t second = answer_pid(get("/pid.fcgi"));
    ASSERT_GT(second, 0);
    settle();
    keldon_fcgi_timer(servers);  // the pass that sees the file as it is
    ASSERT_TRUE(write_file(monitored, "two, and longer"));
    keldon_fcgi_timer(servers);
    EXPECT_NE(read_file(log_).find("process_shutdown(timeout=5 s)"), std::string::npos);
    EXPECT_TRUE(ends_within(second, servers, 5000)) << "the application ends at SIGTERM";
    pid_t third = answer_pid(get("/pid.fcgi"));
    EXPECT_GT(third, 0);
    EXPECT_NE(third, second);

    // Idle past the time-out (the tick clock moved on): stopped too.
    settle();
    keldon_fcgi_timer(servers);
    keldon_clock_set_offset(static_cast<int32_t>(KELDON_FCGI_DEATH_DECAY_SECONDS) + 200);
    keldon_fcgi_timer(servers);
    keldon_clock_set_offset(0);
    EXPECT_TRUE(ends_within(third, servers, 5000));
    // A process the passes stopped is not counted as one that died.
    for (int i = 0; i < 3; ++i) {
        keldon_fcgi_timer(servers);
    }
    std::string log = read_file(log_);
    EXPECT_EQ(log.find("Found dead"), log.rfind("Found dead")) << log;
}

TEST_F(FcgiLocal, PreSpawnStartsTheMinimumAndShutdownLeavesNone) {
    keldon_host* h = app_host(KELDON_SCRIPTING_FCGI_PIPE, "<minprocesses>2</minprocesses>");
    start();
    EXPECT_EQ(keldon_scripting_fcgi_prespawn(h), 2u);
    EXPECT_EQ(processes(entry_of(h)), 2u);
    EXPECT_EQ(keldon_scripting_fcgi_prespawn(h), 0u) << "topped up already";
    EXPECT_GT(answer_pid(get("/pid.fcgi")), 0);
    std::vector<pid_t> before = pids();
    EXPECT_EQ(before.size(), 2u) << "the request took a pre-spawned process";
    const std::string folder = keldon_fcgi_socket_folder();
    keldon_fcgi_shutdown(state_->fcgi_servers);
    for (pid_t p : before) {
        bool ended = false;
        for (int i = 0; i < 40 && !(ended = gone(p)); ++i) {
            usleep(50000);  // killed: it only has to finish dying
        }
        EXPECT_TRUE(ended) << p;
    }
    EXPECT_TRUE(pids().empty());
    struct stat st {};
    EXPECT_NE(::stat(folder.c_str(), &st), 0) << "the private folder goes";
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url(port_, "/pid.fcgi")), "503")
        << "no process after shutdown";
}

// A FastCGI program of a script path (no interpreter) runs on a socket in the private
// folder, with no request or process limit; its server expires once its last host went.
TEST_F(FcgiLocal, AScriptPathProgramAndAHostThatGoes) {
    ASSERT_EQ(shell(std::string("mkdir -p ") + shell_quote(root_.file("fcgi-bin")) +
                    " && cp " KELDON_TEST_FCGI_APP " " + shell_quote(root_.file("fcgi-bin/app.fcgi")))
                  .status,
              0);
    keldon_host* h =
        scripting_host("<paths><path><vpath>/fcgi-bin</vpath><type>1</type></path></paths>", &port_);
    start();
    EXPECT_GT(answer_pid(get("/fcgi-bin/app.fcgi")), 0);
    keldon_array* servers = state_->fcgi_servers;
    settle();
    keldon_object_lock(servers);
    ASSERT_EQ(keldon_array_count(servers), 1u);
    auto* server = static_cast<keldon_fcgi_server*>(keldon_array_get(servers, 0));
    EXPECT_EQ(server->pipe_path.substr(0, server->pipe_path.rfind('/')), keldon_fcgi_socket_folder());
    EXPECT_EQ(server->entry, nullptr);
    EXPECT_EQ(server->max_requests, -1);
    const uint32_t idle = server->idle_timeout;
    keldon_object_unlock(servers);
    std::vector<pid_t> before = pids();
    ASSERT_EQ(before.size(), 1u);

    keldon_fcgi_remove_host(servers, h);
    keldon_object_lock(servers);
    EXPECT_EQ(server->expires, keldon_clock_seconds() + std::min(idle, 30u));
    EXPECT_TRUE(server->hosts.empty());
    keldon_object_unlock(servers);
    keldon_fcgi_timer(servers);
    EXPECT_FALSE(gone(before[0])) << "not expired yet";
    keldon_clock_set_offset(31);
    keldon_fcgi_timer(servers);
    keldon_clock_set_offset(0);
    EXPECT_TRUE(ends_within(before[0], servers, 8000)) << "an expired server's process stops";
}

// Recent deaths are forgotten one per period without a death.
TEST(FcgiDeaths, DecayWithTime) {
    keldon_mempool* pool = keldon_mempool_new(nullptr, 0, KELDON_OBJ_OWN_MUTEX);
    keldon_array* servers = keldon_array_new(pool, KELDON_OBJ_OWN_MUTEX | KELDON_OBJ_UNREGISTERED,
                                             keldon_fcgi_server_close, nullptr);
    ASSERT_NE(servers, nullptr);
    keldon_fcgi_interp_entry entry{};
    entry.deaths = 12;
    entry.deaths_lowered = keldon_clock_seconds();
    struct Step {
        int32_t offset;
        uint32_t deaths;
    };
    const Step steps[] = {{5, 12}, {15, 11}, {35, 9}, {200, 0}, {300, 0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.offset);
        auto* server = new keldon_fcgi_server{};
        server->entry = &entry;
        ASSERT_EQ(keldon_array_append(servers, server), 1);
        keldon_clock_set_offset(s.offset);
        keldon_fcgi_maintain(servers, 0, 0, 0);
        EXPECT_EQ(entry.deaths, s.deaths);
        EXPECT_EQ(keldon_array_count(servers), 0u) << "a server without processes goes";
    }
    keldon_clock_set_offset(0);
    keldon_object_release(servers);
    keldon_object_release(pool);
}

}  // namespace
