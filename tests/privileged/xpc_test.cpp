// The headless XPC broker with a small service of the test's own: starting a service on
// first use, replies called once, what an invalid connection gives each waiting message,
// handlers off the calling thread, the audit token of the client, dropped services, and
// SMJobBless's checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/headless/runloop.h"
#include "privileged/headless/layer.h"
#include "privileged/helper_tool.h"
#include "privileged/platform/platform.h"
#include "privileged/xpc_service.h"
#include "tests/server/fixtures/support.h"

namespace {

namespace p = keldon::privileged;
using keldon::test::temp_dir;
using p::connection_ref;
using p::error_ref;
using p::reply_port_ref;
using p::headless::developer_signature;
using p::headless::guest;
using p::headless::program;

constexpr const char* kEcho = "test.Echo";

class EchoProtocol {
public:
    // Both ends must use this name: the client sets it as the remote interface and the service
    // exports it. When the service exports "OtherProtocol" instead, each message on the connection
    // fails.
    static constexpr const char* kName = "EchoProtocol";
    virtual ~EchoProtocol() = default;
    virtual void echo(const std::string& text, std::function<void(const std::string&)> reply) = 0;
    virtual void replyTwice(std::function<void(const std::string&)> reply) = 0;
    virtual void holdReply(std::function<void(const std::string&)> reply) = 0;
    virtual void note(const std::string& text) = 0;
    static std::shared_ptr<EchoProtocol> make_proxy(const connection_ref& c, p::error_handler on_error);
};

// Client side of the protocol. Each method packs its arguments into a closure that calls the same
// method on the service's object, so the service runs ordinary virtual calls and the test sees an
// ordinary interface.
class echo_proxy : public EchoProtocol {
public:
    echo_proxy(connection_ref c, p::error_handler e) : c_(std::move(c)), e_(std::move(e)) {}
    // Adapts a closure on EchoProtocol to the untyped object that send_message delivers. The cast
    // is to a reference, so an exported object of another class throws std::bad_cast rather than
    // giving a null. The error handler goes along with each message, which lets three waiting
    // messages report three failures.
    template <typename Call>
    void send(Call call, bool with_reply) {
        c_->send_message(
            [call](p::object& o, const reply_port_ref& port) { call(dynamic_cast<EchoProtocol&>(o), port); },
            e_, with_reply);
    }
    // The closure copies text and reply and uses nothing of the proxy itself. It may therefore run
    // after the caller's arguments and even the proxy are gone, as with the temporary in
    // proxy(second, "second")->echo(...). reply_through turns the service's answer into a reply on
    // the port.
    void echo(const std::string& text, std::function<void(const std::string&)> reply) override {
        send(
            [=](EchoProtocol& s, const reply_port_ref& port) { s.echo(text, p::reply_through(port, reply)); },
            true);
    }
    void replyTwice(std::function<void(const std::string&)> reply) override {
        send(
            [=](EchoProtocol& s, const reply_port_ref& port) { s.replyTwice(p::reply_through(port, reply)); },
            true);
    }
    void holdReply(std::function<void(const std::string&)> reply) override {
        send([=](EchoProtocol& s, const reply_port_ref& port) { s.holdReply(p::reply_through(port, reply)); },
             true);
    }
    // One-way: the port is ignored and with_reply is false. The error handler is still passed, so
    // a note that can't be delivered is reported like the other messages.
    void note(const std::string& text) override {
        send([=](EchoProtocol& s, const reply_port_ref&) { s.note(text); }, false);
    }

private:
    connection_ref c_;
    p::error_handler e_;
};

// Defined down here because make_shared needs the complete echo_proxy, which itself derives from
// EchoProtocol.
std::shared_ptr<EchoProtocol> EchoProtocol::make_proxy(const connection_ref& c, p::error_handler on_error) {
    return std::make_shared<echo_proxy>(c, std::move(on_error));
}

// What the service saw, shared with the test.
struct seen {
    // Held by the service's methods around the plain fields below. Tests take it when they change
    // a field or fetch the held reply, and read notes and clients without it only after quiet().
    std::mutex mutex;
    std::vector<std::string> notes;
    // One entry for each connection the listener is asked about, refused ones included, since the
    // token is stored before refuse is looked at.
    std::vector<p::audit_token> clients;
    // The reply last given to holdReply, kept so that a test can call it after the connection has
    // died.
    std::function<void(const std::string&)> held;
    // Counts runs of echo_main, which shows whether the broker reused the running service or
    // started it again. Atomic because it is changed without the mutex.
    std::atomic<int> mains{0};
    bool refuse = false;
    std::string exported = EchoProtocol::kName;
};
// A global because echo_main is a plain function without arguments and can't be handed the
// fixture. It must be set before the service can start and stay valid until the layer has shut
// down, as the service uses it without a null check.
seen* g_seen = nullptr;

// One object plays both parts: it is the listener's delegate and also the object exported on each
// accepted connection. The p::object base is what echo_proxy::send casts from to reach
// EchoProtocol.
class echo_service : public p::object, public p::xpc_listener_delegate, public EchoProtocol {
public:
    // Sets up the connection fully before resuming it, so no message can arrive while the
    // interface or object is unset. The lock is held across resume() and std::mutex is not
    // recursive, so a note or holdReply run inline from there would deadlock.
    bool listener_shouldAcceptNewConnection(p::xpc_listener&, const connection_ref& c) override {
        std::lock_guard<std::mutex> hold(g_seen->mutex);
        g_seen->clients.push_back(c->auditToken());
        if (g_seen->refuse) {
            return false;
        }
        c->set_exported_interface(g_seen->exported);
        c->set_exported_object(self.lock());
        c->resume();
        return true;
    }
    void echo(const std::string& text, std::function<void(const std::string&)> reply) override {
        reply(text);
    }
    // The second call is there to be dropped: the client's reply must run once, with "first".
    void replyTwice(std::function<void(const std::string&)> reply) override {
        reply("first");
        reply("second");
    }
    // Returns without answering, which leaves the client's message waiting until the reply is
    // called or the connection ends.
    void holdReply(std::function<void(const std::string&)> reply) override {
        std::lock_guard<std::mutex> hold(g_seen->mutex);
        g_seen->held = reply;
    }
    void note(const std::string& text) override {
        std::lock_guard<std::mutex> hold(g_seen->mutex);
        g_seen->notes.push_back(text);
    }
    // Weak, because a shared pointer to itself would keep the service alive for good. echo_main
    // fills it in after make_shared, and it must be set before the first connection is accepted,
    // or a null object would be exported.
    std::weak_ptr<echo_service> self;
};

// The service's main. The delegate is passed as a raw pointer, so the local shared pointer has to
// outlive the listener's work; it does, because resume() holds this frame until the process ends.
int echo_main() {
    g_seen->mains++;
    p::listener_ref l = p::privileged_platform().xpc->service_listener();
    auto service = std::make_shared<echo_service>();
    service->self = service;
    l->set_delegate(service.get());
    l->resume();  // until the process ends
    return 1;
}

// Runs the whole layer in the test process and collects what the client's handlers report as lines
// of text. A typical test sends messages, calls quiet() and compares events() with the expected
// list.
class Broker : public ::testing::Test {
protected:
    Broker()
        : loop_(keldon::desktop::headless::loop::clock_kind::simulated),
          out_([this](const std::string& line) {
              std::lock_guard<std::mutex> hold(lines_mutex_);
              lines_.push_back(line);
          }),
          layer_(settings(), loop_, out_) {
        g_seen = &seen_;
        program echo;
        echo.main = echo_main;
        // The bundle path places the service inside Test.app. The second member, where the
        // blessing test puts a signature, is left at its default.
        echo.identity = guest{p::file_url("/Apps/Test.app/Contents/XPCServices/Echo.xpc/"), {}};
        layer_.xpc.add_service(kEcho, echo);
    }
    ~Broker() override {
        // The service must have stopped before g_seen is cleared, since its threads go through
        // that pointer. Shutting down here also means that the members below are still alive while
        // the last handlers run.
        layer_.shutdown();
        g_seen = nullptr;
    }
    // Keeps the rights file and the launch daemons folder inside the test's temporary folder. The
    // constructor calls this while members are still being initialised, so it may use only dir_.
    p::headless::settings settings() const {
        p::headless::settings s;
        s.rights_file = dir_.file("rights.plist");
        s.launch_daemons = dir_.path() + "/";
        return s;
    }
    p::headless::broker& xpc() { return layer_.xpc; }
    // The barrier between sending and checking: without it a test could read events before the
    // handlers have run. ASSERT_TRUE leaves only this function, so after a timeout the test is
    // marked failed but goes on to its next line.
    void quiet() { ASSERT_TRUE(xpc().wait_idle(std::chrono::seconds(60))); }

    // A connection to the echo service that records its invalidation in the events.
    connection_ref connect(const std::string& name = kEcho, bool resume = true) {
        connection_ref c = xpc().connection_to_service(name);
        c->set_remote_interface(EchoProtocol::kName);
        c->set_invalidation_handler([this] { event("invalidated"); });
        // With resume false the caller can queue messages first and then start the connection
        // itself.
        if (resume) {
            c->resume();
        }
        return c;
    }
    // The tag tells which proxy a failure belongs to: tag "m" and a dead connection give "m failed
    // NSCocoaErrorDomain 4099".
    std::shared_ptr<EchoProtocol> proxy(const connection_ref& c, const std::string& tag) {
        return p::remote_proxy<EchoProtocol>(c, [this, tag](const error_ref& e) {
            event(tag + " failed " + e->domain() + " " + std::to_string(e->code()));
        });
    }
    std::function<void(const std::string&)> reply(const std::string& tag) {
        return [this, tag](const std::string& text) { event(tag + " " + text); };
    }
    // Also notes the thread it runs on, under the same mutex, so a test can show that handlers
    // stay off its own thread.
    void event(const std::string& e) {
        std::lock_guard<std::mutex> hold(events_mutex_);
        events_.push_back(e);
        threads_.insert(std::this_thread::get_id());
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> hold(events_mutex_);
        return events_;
    }

    // The order of these members matters. They are built from the top down, and layer_ needs the
    // folder, the loop and the transcript, while the transcript's callback needs lines_ and its
    // mutex. Destruction runs the other way, so layer_ goes first.
    temp_dir dir_;
    seen seen_;
    std::mutex lines_mutex_, events_mutex_;
    std::vector<std::string> lines_, events_;
    std::set<std::thread::id> threads_;
    keldon::desktop::headless::loop loop_;
    keldon::desktop::headless::transcript out_;
    p::headless::layer layer_;
};

// Notes and echoes alternate on one connection. Only the echoes have replies, so the 20 rounds
// give "r 0" to "r 19", and the notes are counted on the service's side.
TEST_F(Broker, AServiceStartsOnFirstUseAndAnswersInOrderOffTheCallersThread) {
    connection_ref c = connect();
    auto echo = proxy(c, "echo");
    EXPECT_EQ(seen_.mains.load(), 0) << "nothing runs before the first message";
    for (int i = 0; i < 20; ++i) {
        echo->note("n" + std::to_string(i));
        echo->echo(std::to_string(i), reply("r"));
    }
    quiet();
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back("r " + std::to_string(i));
    }
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(seen_.notes.size(), 20u);
    EXPECT_EQ(seen_.notes.back(), "n19");
    EXPECT_EQ(threads_.count(std::this_thread::get_id()), 0u) << "replies run on the connection's queue";
    // Checked before the second connection is made, so the single thread counted here belongs to
    // one connection.
    EXPECT_EQ(threads_.size(), 1u);

    connection_ref second = connect();
    proxy(second, "second")->echo("x", reply("second"));
    quiet();
    EXPECT_EQ(seen_.mains.load(), 1) << "one process for every connection";
    ASSERT_EQ(seen_.clients.size(), 2u);
    // The connections were made outside run_as, so they carry the token of the host process.
    EXPECT_EQ(seen_.clients[0], xpc().host()->token) << "the broker stamps the client's token";
}

// Follows two unusual replies: one called twice, and one called only after its connection is gone.
TEST_F(Broker, AReplyComesOnceAndAHeldReplyDiesWithTheConnection) {
    connection_ref c = connect();
    auto echo = proxy(c, "m");
    echo->replyTwice(reply("twice"));
    echo->holdReply(reply("held"));
    quiet();
    EXPECT_EQ(events(), (std::vector<std::string>{"twice first"}));
    std::function<void(const std::string&)> held;
    {
        std::lock_guard<std::mutex> hold(seen_.mutex);
        // Copied out under the lock and called later without it, so the reply never runs while the
        // service's mutex is held.
        held = seen_.held;
    }
    ASSERT_TRUE(held);
    // Only the holdReply message is still waiting, as replyTwice has had its answer. That is why a
    // single failure comes before "invalidated".
    c->invalidate();
    quiet();
    held("too late");
    quiet();
    EXPECT_EQ(events(),
              (std::vector<std::string>{"twice first", "m failed NSCocoaErrorDomain 4099", "invalidated"}))
        << "the waiting message's error, then the invalidation; no reply after it";
    echo->echo("after", reply("after"));
    quiet();
    EXPECT_EQ(events().back(), "m failed NSCocoaErrorDomain 4099")
        << "a message on a dead connection fails too";
}

// Each case sends three messages, two with replies and one without, and expects three failures
// followed by one invalidation. The failure looks the same to the client whatever the cause.
TEST_F(Broker, ConnectionsThatCannotBeServedAreInvalidatedWithEachMessageFailing) {
    struct {
        const char* name;
        std::string service;
        bool refuse;
        const char* exported;
        bool as_other_process;
    } cases[] = {
        {"no such service", "test.Missing", false, EchoProtocol::kName, false},
        {"the listener refuses", kEcho, true, EchoProtocol::kName, false},
        {"another protocol exported", kEcho, false, "OtherProtocol", false},
        {"a client outside the application", kEcho, false, EchoProtocol::kName, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // A service started in an earlier round may still be running, so its settings are
            // changed under its mutex.
            std::lock_guard<std::mutex> hold(seen_.mutex);
            seen_.refuse = c.refuse;
            seen_.exported = c.exported;
        }
        {
            std::lock_guard<std::mutex> hold(events_mutex_);
            events_.clear();
        }
        // Messages sent before the connection is resumed wait for it.
        connection_ref conn;
        auto make = [&] { conn = connect(c.service, false); };
        if (c.as_other_process) {
            // Only the making of the connection runs as the other process. That is enough for the
            // case to fail, though the messages are sent from outside run_as.
            xpc().run_as(xpc().add_process("intruder"), make);
        } else {
            make();
        }
        auto echo = proxy(conn, "m");
        echo->echo("a", reply("a"));
        echo->note("one-way");
        echo->echo("b", reply("b"));
        conn->resume();
        quiet();
        EXPECT_EQ(events(), (std::vector<std::string>{"m failed NSCocoaErrorDomain 4099",
                                                      "m failed NSCocoaErrorDomain 4099",
                                                      "m failed NSCocoaErrorDomain 4099", "invalidated"}));
        EXPECT_TRUE(seen_.notes.empty());
    }
}

TEST_F(Broker, ADroppedServiceInvalidatesItsConnectionsAndStartsAgainOnTheNextOne) {
    connection_ref c = connect();
    auto echo = proxy(c, "m");
    echo->holdReply(reply("held"));
    quiet();
    // The quiet() above matters: the held message must have reached the service, so that the drop
    // finds it waiting for a reply.
    xpc().drop(kEcho);
    quiet();
    EXPECT_EQ(events(), (std::vector<std::string>{"m failed NSCocoaErrorDomain 4099", "invalidated"}));
    // The old connection stays dead, so a new one is needed. Its first message runs echo_main
    // again, which brings mains to 2.
    connection_ref again = connect();
    proxy(again, "n")->echo("back", reply("n"));
    quiet();
    EXPECT_EQ(events().back(), "n back");
    EXPECT_EQ(seen_.mains.load(), 2);
}

TEST_F(Broker, BlessingChecksTheCallerTheToolsListsAndTheAdministrator) {
    p::headless::helper_program tool;
    tool.tool.main = p::keldon_helpertool_main;
    tool.info_plist = p::keldon_helper_info_plist;
    tool.launchd_plist = p::keldon_helper_launchd_plist;
    xpc().add_helper_tool(p::kHelperToolLabel, tool);
    p::headless::helper_program misnamed = tool;
    std::string info = p::keldon_helper_info_plist;
    // Searching with the closing tag finds the name at the end of a string element, and the length
    // 10 covers just "HelperTool", so the tag survives: "HelperTool</string>" becomes
    // "Other</string>". If the text were absent, replace would throw std::out_of_range.
    info.replace(info.find("HelperTool</string>"), 10, "Other");
    misnamed.info_plist = info;
    xpc().add_helper_tool("com.morvel.KeldonWebServer.Misnamed", misnamed);

    auto service = xpc().add_process("service");
    layer_.identity.enter_guest(service->token,
                                guest{p::file_url("/Apps/X.app/Contents/XPCServices/S.xpc/"),
                                      developer_signature(p::kXPCServiceName, p::kTeamIdentifier)});
    // Same team as the service but another signing identifier, which makes it the caller that the
    // tool does not allow.
    auto app = xpc().add_process("application");
    layer_.identity.enter_guest(
        app->token,
        guest{p::file_url("/Apps/X.app/"), developer_signature(p::kLaunchDaemonLabel, p::kTeamIdentifier)});
    p::AuthorizationRef auth = nullptr;
    ASSERT_EQ(layer_.auth.AuthorizationCreate(nullptr, 0, &auth), 0);
    struct {
        const char* name;
        p::headless::process_ref caller;
        std::string domain;
        std::string label;
        // Queued as the administrator's answer for the round: 0 lets the last case install, 2
        // cancels, and -1 queues nothing because those cases fail without one.
        int answer;  // -1: none
        int64_t error;
    } cases[] = {
        {"the user's domain", service, "com.apple.launchd.user", p::kHelperToolLabel, -1,
         p::kSMErrorInternalFailure},
        {"a tool the bundle lacks", service, p::kSMDomainSystemLaunchd, "com.example.None", -1,
         p::kSMErrorToolNotValid},
        {"a tool whose Info list names another", service, p::kSMDomainSystemLaunchd,
         "com.morvel.KeldonWebServer.Misnamed", -1, p::kSMErrorToolNotValid},
        {"a caller the tool does not allow", app, p::kSMDomainSystemLaunchd, p::kHelperToolLabel, 0,
         p::kSMErrorInvalidSignature},
        {"the administrator cancels", service, p::kSMDomainSystemLaunchd, p::kHelperToolLabel, 2,
         p::kSMErrorAuthorizationFailure},
        {"installed", service, p::kSMDomainSystemLaunchd, p::kHelperToolLabel, 0, 0},
    };
    // The order counts. Each failing case checks that no tool is installed, so the one that
    // succeeds has to be last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer >= 0) {
            layer_.auth.queue_answer(static_cast<p::headless::authority::answer>(c.answer));
        }
        error_ref failure;
        bool ok = false;
        xpc().run_as(c.caller, [&] {
            ok = p::privileged_platform().jobs->SMJobBless(c.domain, c.label, auth, &failure);
        });
        EXPECT_EQ(ok, c.error == 0);
        if (c.error != 0) {
            // Fatal on purpose, because the lines after it dereference failure.
            ASSERT_NE(failure, nullptr) << "a failure always says why";
            EXPECT_EQ(failure->domain(), p::kSMErrorDomainLaunchd);
            EXPECT_EQ(failure->code(), c.error);
            EXPECT_TRUE(xpc().installed_tools().empty());
        }
        // True only for the caller that the tool does not allow, which is refused with its answer
        // still queued. Asking for the right here uses that answer up; otherwise the next case
        // would meet the leftover 0 before its own 2.
        if (c.answer == 0 && c.error != 0) {
            layer_.auth.AuthorizationCopyRights(auth,
                                                {p::AuthorizationItem{p::kSMRightBlessPrivilegedHelper}}, 3);
        }
    }
    EXPECT_EQ(xpc().installed_tools(), (std::vector<std::string>{p::kHelperToolLabel}));
    layer_.auth.AuthorizationFree(auth, 0);
}

}  // namespace
