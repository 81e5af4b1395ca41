/*
 * Runs XPC services and privileged helper tools as threads of one program, each with a process
 * record holding its token, pid, listeners and stop flag. A connection is one shared link with a
 * client end and a server end: its first message finds or starts the target, the target's delegate
 * accepts it on a server queue, and messages then go to that queue while replies and errors come
 * back on the client's. All this queued work passes through a shared counter, which names the
 * running process for the thread and lets callers wait for quiet. Where locks nest, the broker's
 * is taken first, then a link's or a process's. Shutdown refuses new work, closes links, stops
 * processes, waits for the queued tasks and only then ends the queues.
 */
#include "privileged/headless/broker.h"

#include <sys/random.h>
#include <unistd.h>

#include <deque>
#include <future>

#include "privileged/protocols.h"
#include "runtime/context.h"

namespace keldon::privileged::headless {

namespace {

// How long a connection waits for a started process to resume the listener it wants. When it runs
// out, the lookup yields null and the connection closes as invalid, but the process stays in
// running_ and a later connection can still find it.
constexpr auto kStartLimit = std::chrono::seconds(30);

// The process the calling thread works for; null: the host.
thread_local process* t_current = nullptr;

// Restores the saved value rather than null, so calls nest: run_as inside a service's task returns
// to that service afterwards. The pointer is not owning; whoever makes this object must keep the
// process alive while it exists.
struct as_process {
    process* saved;
    explicit as_process(process* p) : saved(t_current) { t_current = p; }
    ~as_process() { t_current = saved; }
    as_process(const as_process&) = delete;
    as_process& operator=(const as_process&) = delete;
};

error_ref invalid_connection(const std::string& name) {
    return std::make_shared<error>(NSCocoaErrorDomain, NSXPCConnectionInvalid,
                                   "The connection to service named " + name + " was invalidated.");
}

}  // namespace

// The broker's work in flight, so that a test can wait for quiet and shutdown for the end.
struct activity {
    // Guards busy and stopped. It is taken while a link's lock is held, so nothing under it may
    // reach for a link.
    std::mutex mutex;
    std::condition_variable quiet;
    // Counts a task from the moment it is queued until it has run, not just while it runs.
    int busy = 0;
    bool stopped = false;

    // Queues the task on the queue as the process; nothing once the broker stopped or the
    // queue is gone.
    static void post(const std::shared_ptr<activity>& self, const std::weak_ptr<desktop::serial_queue>& queue,
                     const process_ref& p, task t) {
        // The strong reference keeps the queue alive until async has taken the task, even if
        // shutdown drops the broker's own reference meanwhile.
        std::shared_ptr<desktop::serial_queue> q = queue.lock();
        {
            std::lock_guard<std::mutex> hold(self->mutex);
            if (self->stopped || q == nullptr) {
                return;
            }
            // Raised before the task is queued; otherwise a waiter could see zero between the
            // queueing and the run.
            ++self->busy;
        }
        q->async([self, p, t = std::move(t)] {
            {
                // Within this block current() answers p, so connections and listeners the task
                // makes belong to that process.
                as_process as(p.get());
                t();
            }
            std::lock_guard<std::mutex> hold(self->mutex);
            // Work the task posted has been counted already, so a chain does not touch zero
            // midway: a delivery that posts its reply takes busy from 1 to 2, back to 1 when it
            // ends, and to 0 after the reply has run.
            if (--self->busy == 0) {
                self->quiet.notify_all();
            }
        });
    }
    // False if work is still in flight at the limit. A posted task that calls this counts itself,
    // so it would wait out the whole limit.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(mutex);
        return quiet.wait_for(hold, limit, [this] { return busy == 0; });
    }
};

// ---- listeners ----------------------------------------------------------------------------

class endpoint_impl : public xpc_listener_endpoint {
public:
    explicit endpoint_impl(std::weak_ptr<listener_impl> l) : listener(std::move(l)) {}
    // Weak, so handing out an endpoint does not keep the listener alive. Once the listener is
    // gone, connecting through the endpoint fails like any unknown target.
    const std::weak_ptr<listener_impl> listener;
};

// Has no lock of its own: its flags and delegate are guarded by the owning process's mutex,
// because start_and_find waits on that process's condition for serving() to become true.
class listener_impl : public xpc_listener, public std::enable_shared_from_this<listener_impl> {
public:
    listener_impl(process_ref owner, std::string name, bool holds_thread)
        : owner(std::move(owner)), name(std::move(name)), holds_thread_(holds_thread) {}

    // The delegate is held as a bare pointer, so the caller must keep it alive for as long as the
    // listener may serve.
    void set_delegate(xpc_listener_delegate* d) override {
        std::lock_guard<std::mutex> hold(owner->mutex);
        delegate_ = d;
    }
    void resume() override {
        std::unique_lock<std::mutex> hold(owner->mutex);
        resumed_ = true;
        // Wakes a start_and_find that is waiting for this listener to come into service.
        owner->changed.notify_all();
        // A service's listener keeps its main thread here until the process is stopped, much as
        // the platform's never returns from resume. The wait releases the process lock meanwhile.
        // A Mach service's listener returns at once, so its main must hold itself with
        // run_forever.
        if (holds_thread_) {
            owner->changed.wait(hold, [this] { return owner->stopping; });
        }
    }
    void invalidate() override {
        std::lock_guard<std::mutex> hold(owner->mutex);
        invalid_ = true;
    }
    // Under the owner's lock.
    void invalidate_locked() { invalid_ = true; }
    endpoint_ref endpoint() override { return std::make_shared<endpoint_impl>(weak_from_this()); }

    // Under the owner's lock.
    bool serving() const { return resumed_ && !invalid_; }
    // Takes the owner's lock, so it must not be called with that lock held. Null for a listener
    // not yet resumed or already invalid, which accept treats as a refusal.
    xpc_listener_delegate* delegate() {
        std::lock_guard<std::mutex> hold(owner->mutex);
        return serving() ? delegate_ : nullptr;
    }

    const process_ref owner;
    const std::string name;

private:
    const bool holds_thread_;
    xpc_listener_delegate* delegate_ = nullptr;
    bool resumed_ = false;
    bool invalid_ = false;
};

// ---- connections --------------------------------------------------------------------------

// A connection's target: a service of the bundle, a Mach service of the system domain, a
// Mach service of the user's domain (where these programs register none), an endpoint.
enum target_kind { kService = 0, kMach = 1, kUserMach = 2, kEndpoint = 3 };

// The state both ends share. It moves only forward, from created through resumed, connecting and
// open to closed, and may skip steps: a resume with messages already waiting goes straight to
// connecting, and closing is possible from anywhere. Nothing leaves closed.
struct link : std::enable_shared_from_this<link> {
    broker* owner = nullptr;
    std::shared_ptr<activity> act;
    int kind = kService;
    std::string name;
    std::weak_ptr<listener_impl> endpoint;
    // The client is fixed before the link is shared and may be read without the lock. The server
    // is null until connect has found its listener, and is read through server_process() for that
    // reason.
    process_ref client_proc, server_proc;
    // The broker owns the queues until shutdown; after that these expire and posting to them does
    // nothing.
    std::weak_ptr<desktop::serial_queue> client_q, server_q;

    struct pending {
        uint64_t id;
        message m;
        bool with_reply;
    };

    std::mutex mutex;
    // Resumed, a connection looks its target up with its first message, as the platform's do.
    enum { created, resumed, connecting, open, closed } state = created;
    // Set when the delegate resumes its end while deciding; accept demands it.
    bool server_resumed = false;
    std::string remote_interface, exported_interface;
    std::shared_ptr<object> exported;
    task client_invalidation, server_invalidation;
    std::deque<pending> waiting;                 // sent before the connection was open
    std::map<uint64_t, error_handler> handlers;  // sent and not yet replied to (or delivered)
    uint64_t next_id = 1;

    void on_client(task t) { activity::post(act, client_q, client_proc, std::move(t)); }
    void on_server(task t) { activity::post(act, server_q, server_proc, std::move(t)); }
    process_ref server_process() {
        std::lock_guard<std::mutex> hold(mutex);
        return server_proc;
    }

    void start();
    void connect();
    void accept(const std::shared_ptr<listener_impl>& l, const connection_ref& server_end);
    void send(message m, error_handler on_error, bool with_reply);
    void dispatch(pending p);  // under the lock
    void deliver(uint64_t id, const message& m, bool with_reply);
    void reply(uint64_t id, task t);
    void close();
};

// Answers one message, known by its id. It keeps the link alive, so a server may hold it and reply
// long after the call returned; a reply after the first, or after the close, is dropped.
class port_impl : public reply_port {
public:
    port_impl(std::shared_ptr<link> l, uint64_t id) : link_(std::move(l)), id_(id) {}
    void send(task deliver) override { link_->reply(id_, std::move(deliver)); }

private:
    std::shared_ptr<link> link_;
    uint64_t id_;
};

// One end's view of the link. Setters that have no meaning for an end are ignored there: the
// client exports nothing, and the server names no remote interface.
class end_connection : public xpc_connection {
public:
    end_connection(std::shared_ptr<link> l, bool client) : link_(std::move(l)), client_(client) {}

    void set_remote_interface(const std::string& protocol) override {
        std::lock_guard<std::mutex> hold(link_->mutex);
        if (client_) {
            link_->remote_interface = protocol;
        }
    }
    void set_exported_interface(const std::string& protocol) override {
        std::lock_guard<std::mutex> hold(link_->mutex);
        if (!client_) {
            link_->exported_interface = protocol;
        }
    }
    void set_exported_object(std::shared_ptr<object> exported) override {
        std::lock_guard<std::mutex> hold(link_->mutex);
        if (!client_) {
            link_->exported = std::move(exported);
        }
    }
    // Closing takes the handler out of the link, so one set after the close is not called.
    void set_invalidation_handler(task handler) override {
        std::lock_guard<std::mutex> hold(link_->mutex);
        (client_ ? link_->client_invalidation : link_->server_invalidation) = std::move(handler);
    }
    void resume() override {
        if (client_) {
            link_->start();
            return;
        }
        std::lock_guard<std::mutex> hold(link_->mutex);
        // Only noted here. accept looks at the flag as soon as the delegate returns, so the
        // delegate must resume its end before returning; a later resume comes when the link is
        // already closed.
        link_->server_resumed = true;
    }
    void invalidate() override { link_->close(); }
    // Names the process at the other end. A server can thus check its client, while a client gets
    // a default token until its connection has found a server.
    audit_token auditToken() const override {
        process_ref other = client_ ? link_->server_process() : link_->client_proc;
        return other != nullptr ? other->token : audit_token{};
    }
    int32_t processIdentifier() const override {
        process_ref other = client_ ? link_->server_process() : link_->client_proc;
        return other != nullptr ? other->pid : 0;
    }
    void send_message(message m, error_handler on_error, bool with_reply) override {
        if (client_) {
            link_->send(std::move(m), std::move(on_error), with_reply);
        } else if (on_error) {
            // The clients of these programs export nothing.
            link_->on_server([on_error, name = link_->name] { on_error(invalid_connection(name)); });
        }
    }

private:
    std::shared_ptr<link> link_;
    const bool client_;
};

void link::start() {
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (state != created) {
            return;
        }
        // With messages sent before the resume the lookup starts now; otherwise the first send
        // starts it. The step to connecting is made under the lock, here or in send, so just one
        // of them queues connect. A second resume finds the state past created and returns.
        state = waiting.empty() ? resumed : connecting;
        if (state == resumed) {
            return;
        }
    }
    auto self = shared_from_this();
    // Queued, because finding the target may block until a process has started and the caller must
    // not wait for that. Other tasks on this client's queue wait behind it.
    on_client([self] { self->connect(); });
}

void link::connect() {
    // Called without the link's lock: resolve takes the broker's lock, and stop_process takes a
    // link's lock while holding the broker's, so the reverse order here could deadlock.
    std::shared_ptr<listener_impl> l = owner->resolve(shared_from_this());
    if (l == nullptr) {
        close();
        return;
    }
    auto self = shared_from_this();
    auto server_end = std::make_shared<end_connection>(self, false);
    std::shared_ptr<desktop::serial_queue> q = owner->new_queue("xpc." + l->name);
    {
        std::lock_guard<std::mutex> hold(mutex);
        // The client may have closed while resolve waited. The server stays null then, and no task
        // for the server is ever posted.
        if (state == closed) {
            return;
        }
        // From here on stop_process counts this link among those the process serves and closes it
        // with the process.
        server_proc = l->owner;
        server_q = q;
    }
    // The decision is the first task on the link's own server queue, so it comes before every
    // message and runs as the server.
    on_server([self, l, server_end] { self->accept(l, server_end); });
}

void link::accept(const std::shared_ptr<listener_impl>& l, const connection_ref& server_end) {
    xpc_listener_delegate* d = l->delegate();
    // The link's lock is not held, because the delegate calls the setters and resume of the server
    // end, which take it.
    bool accepted = d != nullptr && d->listener_shouldAcceptNewConnection(*l, server_end);
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (state == closed) {
            return;
        }
        // Saying yes is not enough: the delegate must also have resumed its end, exported an
        // object, and named the very interface the client expects. If the client asks for one
        // protocol and the server exports another, the link closes and every waiting message that
        // has an error handler gets the invalid-connection error.
        if (accepted && server_resumed && exported != nullptr && exported_interface == remote_interface) {
            state = open;
            // Emptied under the lock, so a send from another thread goes behind the messages that
            // waited and the order of sending is kept.
            while (!waiting.empty()) {
                dispatch(std::move(waiting.front()));
                waiting.pop_front();
            }
            return;
        }
    }
    // Outside the block, since close takes the same non-recursive lock.
    close();
}

void link::send(message m, error_handler on_error, bool with_reply) {
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (state == closed) {
            if (on_error) {
                // Even an error known at once arrives through the client's queue, so a handler
                // never runs inside the call to send.
                on_client([on_error, n = name] { on_error(invalid_connection(n)); });
            }
            return;
        }
        pending p{next_id++, std::move(m), with_reply};
        // Stored before dispatch, and stored even when the handler is null: reply takes the
        // presence of the entry, not of a handler, as the sign that the message is still
        // unanswered.
        handlers[p.id] = std::move(on_error);
        if (state == open) {
            dispatch(std::move(p));
            return;
        }
        waiting.push_back(std::move(p));
        // True only for the first message after a resume. Two sends on a resumed link get ids 1
        // and 2; the first moves the state to connecting and queues the lookup, the second merely
        // waits. Before the resume both just wait, and start does the rest.
        first = state == resumed;
        if (first) {
            state = connecting;
        }
    }
    if (first) {
        auto self = shared_from_this();
        on_client([self] { self->connect(); });
    }
}

// The caller holds the link's lock while this posts, which keeps the server queue in the order of
// the ids.
void link::dispatch(pending p) {
    auto self = shared_from_this();
    on_server([self, p = std::move(p)] { self->deliver(p.id, p.m, p.with_reply); });
}

void link::deliver(uint64_t id, const message& m, bool with_reply) {
    std::shared_ptr<object> target;
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (state != open) {
            return;  // the closing has answered its handler
        }
        // The copy keeps the object alive through the call, even if the link closes during it.
        target = exported;
        // A message without a reply is finished once it reaches the object, so a later close
        // reports no error for it. One with a reply keeps its entry until reply or close removes
        // it.
        if (!with_reply) {
            handlers.erase(id);
        }
    }
    // Called without the lock, since the object may reply before returning and reply takes it.
    m(*target, std::make_shared<port_impl>(shared_from_this(), id));
}

void link::reply(uint64_t id, task t) {
    std::lock_guard<std::mutex> hold(mutex);
    auto found = handlers.find(id);
    if (found == handlers.end()) {
        return;  // replied already, or the connection went
    }
    // Whoever removes the entry answers the message, so a caller gets the reply or the error, not
    // both. Posting while still under the lock puts the reply ahead of the errors and the
    // invalidation that a close would queue.
    handlers.erase(found);
    on_client(std::move(t));
}

// May be called from either end or by the broker, more than once, but not with the link's lock
// held. The first call does the work and the rest return.
void link::close() {
    std::vector<error_handler> unanswered;
    task client_done, server_done;
    std::shared_ptr<object> served;
    bool had_server = false;
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (state == closed) {
            return;
        }
        state = closed;
        // Covers waiting messages as well as delivered ones, since send records both here. The map
        // is ordered by id, so with 3 and 5 unanswered the error goes to 3 first, then 5, then the
        // invalidation handler runs.
        for (auto& [id, h] : handlers) {
            if (h) {
                unanswered.push_back(std::move(h));
            }
        }
        handlers.clear();
        waiting.clear();
        // Moved out rather than copied: a handler that holds its own connection would otherwise
        // keep the link alive in a circle.
        client_done = std::move(client_invalidation);
        server_done = std::move(server_invalidation);
        served = std::move(exported);
        had_server = server_proc != nullptr;
    }
    error_ref why = invalid_connection(name);
    on_client([unanswered = std::move(unanswered), client_done, why] {
        for (const error_handler& h : unanswered) {
            h(why);
        }
        if (client_done) {
            client_done();
        }
    });
    // False when the link closed before a server was found; there is no queue or handler on that
    // side then.
    if (had_server) {
        // The exported object goes with the server's last task for the connection.
        on_server([server_done, served] {
            if (server_done) {
                server_done();
            }
        });
    }
}

// ---- the old tool -------------------------------------------------------------------------

namespace {

// An earlier helper tool: it accepts every client and knows only its version.
class old_tool : public object, public xpc_listener_delegate, public HelperToolProtocol {
public:
    old_tool(listener_ref l, std::string version) : listener_(std::move(l)), version_(std::move(version)) {}

    bool listener_shouldAcceptNewConnection(xpc_listener&, const connection_ref& c) override {
        c->set_exported_interface(HelperToolProtocol::kName);
        // Each connection gets an object of its own; the one made by install_old_tool serves as
        // the delegate. Interface, object and resume must all be in place before this returns
        // true, or accept closes the link.
        c->set_exported_object(std::make_shared<old_tool>(listener_, version_));
        c->resume();
        return true;
    }
    void connectWithEndpointReply(std::function<void(const endpoint_ref&)> reply) override {
        // Leads back to the same listener, so whoever gets the endpoint connects to this running
        // tool without a lookup by name.
        reply(listener_->endpoint());
    }
    void getVersionWithReply(std::function<void(const std::string&)> reply) override { reply(version_); }
    void doInstallLaunchd_rootPath_withReply(const std::string&, const std::string&,
                                             command_reply reply) override {
        reply(nullptr, "Unsupported command");
    }
    void doUninstallLaunchd_withReply(const std::string&, command_reply reply) override {
        reply(nullptr, "Unsupported command");
    }
    void doRepairPermission_withReply(const std::string&, command_reply reply) override {
        reply(nullptr, "Unsupported command");
    }

private:
    listener_ref listener_;
    std::string version_;
};

}  // namespace

// ---- the broker ---------------------------------------------------------------------------

broker::broker(desktop::run_loop& loop, code_identity& identity, authority& auth,
               desktop::headless::transcript& out, std::string launch_daemons_folder)
    : loop_(loop),
      identity_(identity),
      auth_(auth),
      out_(out),
      launch_daemons_(std::move(launch_daemons_folder)),
      activity_(std::make_shared<activity>()) {
    host_ = make_process("keldon-desktop");
    // The host takes the real pid in place of the made-up one that make_process gave it.
    host_->pid = static_cast<int32_t>(::getpid());
}

broker::~broker() {
    shutdown();
}

// The caller holds the broker's lock, as next_pid_ changes here; the constructor needs none
// because nobody shares the broker yet.
process_ref broker::make_process(const std::string& name) {
    auto p = std::make_shared<process>();
    p->name = name;
    if (::getrandom(p->token.data(), p->token.size(), 0) != static_cast<ssize_t>(p->token.size())) {
        // Without the random source, a counter still keeps the tokens apart.
        for (size_t i = 0; i < sizeof next_pid_; ++i) {
            // Lowest byte first: 258 puts 2 in the first byte and 1 in the second.
            p->token[i] = static_cast<uint8_t>(next_pid_ >> (8 * i));
        }
    }
    p->pid = next_pid_++;
    return p;
}

// A thread that works for no process counts as the host, so what it creates belongs to the host.
process_ref broker::current() {
    return t_current != nullptr ? t_current->shared_from_this() : host_;
}

void broker::add_service(const std::string& name, program p) {
    std::lock_guard<std::mutex> hold(mutex_);
    services_[name] = std::move(p);
}

void broker::add_helper_tool(const std::string& label, helper_program p) {
    std::lock_guard<std::mutex> hold(mutex_);
    helpers_[label] = std::move(p);
}

// Makes a record only: it has no thread and is not in running_, so no lookup finds it. It serves
// as an identity for run_as.
process_ref broker::add_process(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    return make_process(name);
}

void broker::run_as(const process_ref& p, const std::function<void()>& work) {
    as_process as(p.get());
    work();
}

std::shared_ptr<desktop::serial_queue> broker::new_queue(const std::string& label) {
    std::shared_ptr<desktop::serial_queue> q = loop_.make_serial_queue(label.c_str());
    std::lock_guard<std::mutex> hold(mutex_);
    queues_.push_back(q);
    return q;
}

connection_ref broker::new_client(int kind, const std::string& name,
                                  std::shared_ptr<listener_impl> endpoint) {
    auto l = std::make_shared<link>();
    l->owner = this;
    l->act = activity_;
    l->kind = kind;
    l->name = name;
    l->endpoint = endpoint;
    // Whoever creates the connection is its client for good: resolve uses this to keep services
    // private, and the server reads its token and pid.
    l->client_proc = current();
    l->client_q = new_queue("xpc.client");
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Shutdown may have copied links_ already and would miss this one, so it is born closed.
        // No lock on the link is needed, as nobody else has it yet.
        if (shut_) {
            l->state = link::closed;
        } else {
            links_.push_back(l);
        }
    }
    return std::make_shared<end_connection>(l, true);
}

connection_ref broker::connection_to_service(const std::string& name) {
    return new_client(kService, name, nullptr);
}

connection_ref broker::connection_to_mach_service(const std::string& name, uint32_t options) {
    // A Mach service of the system domain is looked up there only with the option.
    return new_client((options & NSXPCConnectionPrivileged) ? kMach : kUserMach, name, nullptr);
}

connection_ref broker::connection_with_endpoint(const endpoint_ref& endpoint) {
    // A null or foreign endpoint, or one whose listener is gone, is no error here. The connection
    // is still made, and the first message fails when resolve finds no target.
    auto* e = dynamic_cast<const endpoint_impl*>(endpoint.get());
    std::shared_ptr<listener_impl> l = e != nullptr ? e->listener.lock() : nullptr;
    return new_client(kEndpoint, l != nullptr ? l->name : "(endpoint)", l);
}

listener_ref broker::service_listener() {
    process_ref p = current();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Only a process registered as a service has such a listener; the host and helper tools
        // get null.
        if (p == host_ || services_.count(p->name) == 0) {
            return nullptr;  // not an XPC service
        }
    }
    auto l = std::make_shared<listener_impl>(p, p->name, true);
    std::lock_guard<std::mutex> hold(p->mutex);
    // The process keeps only a weak reference, so the program must hold the returned listener for
    // as long as it wants to be found.
    p->listeners.push_back(l);
    return l;
}

listener_ref broker::mach_service_listener(const std::string& name) {
    process_ref p = current();
    auto l = std::make_shared<listener_impl>(p, name, false);
    std::lock_guard<std::mutex> hold(p->mutex);
    p->listeners.push_back(l);
    return l;
}

// Returns the serving listener of the named process, starting the process if none runs. Call it
// without locks. It first clears away a process that has ended, then adopts or starts one, then
// waits for the listener.
std::shared_ptr<listener_impl> broker::start_and_find(const std::string& process_name, const program& prog,
                                                      const std::string& listener_name) {
    process_ref p;
    // Goes round again after each ended process, because the lock was released and another thread
    // may have started a new one by then. It leaves with p set to a live process, or null if there
    // is none.
    for (;;) {
        process_ref ended;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (shut_) {
                return nullptr;
            }
            auto found = running_.find(process_name);
            if (found != running_.end()) {
                std::lock_guard<std::mutex> state(found->second->mutex);
                if (found->second->stopping) {
                    ended = found->second;  // its main returned: a new one starts
                } else {
                    p = found->second;
                }
            }
        }
        if (ended == nullptr) {
            break;
        }
        // Done with no lock held, as it takes both locks and joins the ended thread.
        stop_process(ended);
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Asked again because the lock was let go. A process started after shutdown copied
        // running_ would not be stopped.
        if (shut_) {
            return nullptr;
        }
        auto found = running_.find(process_name);
        if (p == nullptr && found != running_.end()) {
            p = found->second;  // another connection started it meanwhile
        } else if (p == nullptr) {
            p = make_process(process_name);
            running_[process_name] = p;
            // The identity is known before the thread runs, so a check of this token from the very
            // first line of main finds it. stop_process takes it out again.
            identity_.enter_guest(p->token, prog.identity);
            std::function<int()> main = prog.main;
            // Held until the thread is stored in the record, so that stop_process cannot look at
            // p->thread halfway through the assignment.
            std::lock_guard<std::mutex> state(p->mutex);
            p->thread = std::thread([p, main] {
                keldon_thread_context_ensure();
                as_process as(p.get());
                main();
                std::lock_guard<std::mutex> ended(p->mutex);
                // A main that returns ends its process: a connection waiting below gives up at
                // once, and the next one starts a fresh process.
                p->stopping = true;
                p->changed.notify_all();
            });
        }
    }
    std::unique_lock<std::mutex> hold(p->mutex);
    std::shared_ptr<listener_impl> served;
    // Ends with a serving listener of the right name, with the end of the process, or with the
    // time limit. Only the first gives a result; the other two leave served null.
    p->changed.wait_for(hold, kStartLimit, [&] {
        for (const auto& weak : p->listeners) {
            std::shared_ptr<listener_impl> l = weak.lock();
            if (l != nullptr && l->name == listener_name && l->serving()) {
                served = l;
                return true;
            }
        }
        return p->stopping;
    });
    return served;
}

std::shared_ptr<listener_impl> broker::resolve(const std::shared_ptr<link>& l) {
    if (l->kind == kEndpoint) {
        std::shared_ptr<listener_impl> target = l->endpoint.lock();
        if (target == nullptr) {
            return nullptr;
        }
        std::lock_guard<std::mutex> hold(target->owner->mutex);
        // An endpoint never starts a process: it works only while the one that made it is alive
        // and its listener serves.
        return target->serving() && !target->owner->stopping ? target : nullptr;
    }
    program prog;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (l->kind == kService) {
            // The bundle's services are private to the application that holds them.
            auto found = services_.find(l->name);
            if (found == services_.end() || l->client_proc != host_) {
                return nullptr;
            }
            // Copied, so the start below goes on without the broker's lock.
            prog = found->second;
        } else if (l->kind == kMach) {
            auto found = system_domain_.find(l->name);
            if (found == system_domain_.end()) {
                return nullptr;
            }
            prog = found->second.tool;
        } else {
            // The user's domain holds nothing, so such a connection always fails at its lookup.
            return nullptr;
        }
    }
    return start_and_find(l->name, prog, l->name);
}

// Call it without locks held. Links close first so that clients hear of the end, then the main
// thread is woken and joined, and the identity goes last, since the thread may use it until it
// returns.
void broker::stop_process(const process_ref& p) {
    std::vector<std::shared_ptr<link>> served;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& l : links_) {
            if (l->server_process() == p) {
                served.push_back(l);
            }
        }
        auto found = running_.find(p->name);
        // Another process of the same name may have taken the entry since; only p's own is
        // removed.
        if (found != running_.end() && found->second == p) {
            running_.erase(found);
        }
    }
    for (const auto& l : served) {
        l->close();
    }
    {
        std::lock_guard<std::mutex> hold(p->mutex);
        // Releases a main thread held in a service listener's resume or in run_forever. The join
        // below has no limit, so a program's main must return once this is set.
        p->stopping = true;
        for (const auto& weak : p->listeners) {
            if (std::shared_ptr<listener_impl> l = weak.lock()) {
                l->invalidate_locked();
            }
        }
        p->changed.notify_all();
    }
    std::thread main;
    {
        // Taken out under the lock: two stops of one process join it once.
        std::lock_guard<std::mutex> hold(p->mutex);
        // A process that stops itself from its main thread cannot join that thread.
        if (p->thread.joinable() && p->thread.get_id() != std::this_thread::get_id()) {
            main = std::move(p->thread);
        }
    }
    if (main.joinable()) {
        main.join();
    }
    identity_.remove_guest(p->token);
}

// Ends the running process but leaves its program registered, so the next connection starts it
// anew. An unknown or idle name does nothing.
void broker::drop(const std::string& name) {
    process_ref p;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = running_.find(name);
        if (found != running_.end()) {
            p = found->second;
        }
    }
    if (p != nullptr && p != host_) {
        stop_process(p);
    }
}

void broker::install_old_tool(const std::string& label, const std::string& version, bool stays) {
    program old;
    old.identity.url = file_url("/Library/PrivilegedHelperTools/" + label);
    old.identity.code = developer_signature(label, "QP3RV8NM6K");
    old.main = [this, label, version] {
        listener_ref l = mach_service_listener(label);
        // The listener holds its delegate by bare pointer; this local keeps the tool alive until
        // run_forever returns.
        auto tool = std::make_shared<old_tool>(l, version);
        l->set_delegate(tool.get());
        l->resume();
        run_forever();
        return 1;
    };
    std::lock_guard<std::mutex> hold(mutex_);
    // With stays set, a later SMJobBless reports success yet leaves this entry in place.
    system_domain_[label] = installed{old, stays};
}

// Checks everything that needs no person first: domain, bundled tool, its Info list, the caller's
// signature and the launchd list. The administrator is therefore asked only about an installation
// that could succeed. Every refusal returns false and fills the error if the caller gave a place
// for it.
bool broker::SMJobBless(const std::string& domain, const std::string& label, AuthorizationRef auth,
                        error_ref* out) {
    auto fail = [out](int64_t code, const std::string& text) {
        if (out != nullptr) {
            *out = std::make_shared<error>(kSMErrorDomainLaunchd, code, text);
        }
        return false;
    };
    if (domain != kSMDomainSystemLaunchd) {
        return fail(kSMErrorInternalFailure, "Only the system domain takes privileged helper tools.");
    }
    helper_program tool;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = helpers_.find(label);
        if (found == helpers_.end()) {
            return fail(kSMErrorToolNotValid, "The bundle holds no helper tool " + label + ".");
        }
        tool = found->second;
    }
    plist_value info, jobs;
    const plist_value* id = nullptr;
    const plist_value* clients = nullptr;
    // The order matters: each lookup fills the pointer that the next test reads, and the first
    // failure ends the chain.
    if (!plist_parse(tool.info_plist, &info) || (id = info.find("CFBundleIdentifier")) == nullptr ||
        id->string_value() != label || (clients = info.find("SMAuthorizedClients")) == nullptr ||
        !clients->is(plist_value::kind::array)) {
        return fail(kSMErrorToolNotValid, "The helper tool's Info property list does not name it.");
    }
    // The caller must be one of the clients the tool itself allows.
    guest_attributes caller;
    // The caller is whoever the thread works for, so code under run_as is judged by that process's
    // identity and not the host's.
    caller.audit = current()->token;
    SecCodeRef code;
    bool allowed = false;
    if (identity_.SecCodeCopyGuestWithAttributes(nullptr, caller, kSecCSDefaultFlags, &code) ==
        errSecSuccess) {
        for (const plist_value& text : clients->items()) {
            SecRequirementRef r;
            // One satisfied requirement is enough, and a text that does not parse simply matches
            // nobody: with a malformed first entry and a satisfied second, the caller is allowed.
            allowed = allowed || (identity_.SecRequirementCreateWithString(
                                      text.string_value(), kSecCSDefaultFlags, &r) == errSecSuccess &&
                                  identity_.SecCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, r,
                                                                           nullptr) == errSecSuccess);
        }
    }
    if (!allowed) {
        return fail(kSMErrorInvalidSignature,
                    "The caller is not one of the helper tool's authorized clients.");
    }
    const plist_value* job_label = nullptr;
    const plist_value* mach = nullptr;
    const plist_value* own = nullptr;
    // The service must be listed under the tool's own label with the boolean true; false or any
    // other kind of value is refused.
    if (!plist_parse(tool.launchd_plist, &jobs) || (job_label = jobs.find("Label")) == nullptr ||
        job_label->string_value() != label || (mach = jobs.find("MachServices")) == nullptr ||
        (own = mach->find(label)) == nullptr || !own->is(plist_value::kind::boolean) || !own->bool_value()) {
        return fail(kSMErrorInvalidPlist,
                    "The helper tool's launchd property list does not offer its service.");
    }
    if (auth == nullptr) {
        return fail(kSMErrorAuthorizationFailure, "No authorization was given.");
    }
    // Asked without the broker's lock, as the answer may take a prompt. A denial and a
    // cancellation both end in the same error code, and the status in the text tells them apart.
    OSStatus status =
        auth_.AuthorizationCopyRights(auth, {AuthorizationItem{kSMRightBlessPrivilegedHelper}},
                                      kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed);
    if (status != errAuthorizationSuccess) {
        return fail(kSMErrorAuthorizationFailure,
                    "The authorization was denied (OSStatus " + std::to_string(status) + ").");
    }
    process_ref previous;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = system_domain_.find(label);
        // Looked up after the authorization, so the prompt has been answered even when nothing is
        // replaced. The caller learns which tool it has only by asking the tool for its version.
        if (found != system_domain_.end() && found->second.stays) {
            return true;  // the system kept the older tool
        }
        // Replaced before the old process stops, so the next start under this label runs the new
        // program.
        system_domain_[label] = installed{tool.tool, false};
        auto running = running_.find(label);
        if (running != running_.end()) {
            previous = running->second;
        }
    }
    if (previous != nullptr) {
        // The tool it replaces ends first, and its clients learn of it before the caller
        // learns of the installation.
        std::vector<std::shared_ptr<desktop::serial_queue>> clients_of;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (const auto& l : links_) {
                if (l->server_process() == previous) {
                    if (auto q = l->client_q.lock()) {
                        clients_of.push_back(q);
                    }
                }
            }
        }
        stop_process(previous);
        for (const auto& q : clients_of) {
            std::promise<void> done;
            // A marker behind the errors and invalidations that stop_process just queued. The
            // queue is serial, so once the marker has run they have too. The caller must not
            // itself be on one of these queues, as the marker could not run while it waits.
            q->async([&done] { done.set_value(); });
            done.get_future().wait();
        }
    }
    return true;
}

std::vector<std::string> broker::installed_tools() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, entry] : system_domain_) {
        labels.push_back(label);
    }
    return labels;
}

void broker::system_log(const std::string& text) {
    out_.line("syslog " + desktop::headless::transcript::escape(text));
}

// Holds the main thread of a process until it is stopped; on a thread of the host it lasts until
// shutdown.
void broker::run_forever() {
    process_ref p = current();
    std::unique_lock<std::mutex> hold(p->mutex);
    p->changed.wait(hold, [&] { return p->stopping; });
}

bool broker::wait_idle(std::chrono::milliseconds limit) {
    return activity_->wait(limit);
}

void broker::shutdown() {
    std::vector<std::shared_ptr<link>> links;
    std::vector<process_ref> processes;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (shut_) {
            return;
        }
        // Set first, so that no link or process can be added after the copies below are made. A
        // second call, such as the destructor's, returns above.
        shut_ = true;
        links = links_;
        for (const auto& [name, p] : running_) {
            processes.push_back(p);
        }
    }
    // Works on copies, because stop_process takes the broker's lock itself.
    for (const auto& l : links) {
        l->close();
    }
    for (const auto& p : processes) {
        stop_process(p);
    }
    {
        // The host's own waits end too.
        std::lock_guard<std::mutex> hold(host_->mutex);
        host_->stopping = true;
        host_->changed.notify_all();
    }
    activity_->wait(std::chrono::seconds(60));
    {
        std::lock_guard<std::mutex> hold(activity_->mutex);
        // Comes after the wait, so the closing errors and invalidations get their chance to run;
        // whatever is posted later is dropped.
        activity_->stopped = true;
    }
    std::vector<std::shared_ptr<desktop::serial_queue>> queues;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Swapped out so that the queues end without the broker's lock; a last task that needs it
        // could otherwise never finish.
        queues.swap(queues_);
        links_.clear();
    }
    queues.clear();  // each queue's thread ends here, its work done
}

}  // namespace keldon::privileged::headless
