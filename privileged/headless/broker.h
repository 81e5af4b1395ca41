// The headless XPC broker: connections between simulated processes inside keldon-desktop.
//
// The host process is keldon-desktop itself. The bundle's XPC service and the helper
// tool run their own main on threads of their own, as processes with audit tokens of
// their own (their signatures entered in the code identity under them): the service
// starts when its first connection arrives; the helper tool's Mach service exists only
// once SMJobBless installed the tool, and the tool starts at its first connection. A
// test may add further processes, run work as one of them, install an older tool in the
// system domain and drop the connections of a service.
//
// A resumed connection looks its target up when its first message goes out, as the
// platform's do. Each connection has two serial queues, one for each side: the client's
// replies, error and invalidation handlers run on its own, the server's delegate call and
// messages on the other, each as the process of that side. A connection to a name that does not
// exist, one its listener refuses, one the broker drops and every connection at the
// broker's shutdown is invalidated: each message still waiting gets NSCocoaErrorDomain /
// 4099, then the invalidation handler runs.
//
// Thread rule: any thread. shutdown ends every process and connection and waits for their
// threads; the broker serves nothing afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/headless/transcript.h"
#include "desktop/platform/runloop.h"
#include "privileged/headless/authority.h"
#include "privileged/headless/identity.h"
#include "privileged/platform/platform.h"

namespace keldon::privileged::headless {

class listener_impl;
struct link;
struct activity;

// A simulated process.
struct process : std::enable_shared_from_this<process> {
    std::string name;
    audit_token token{};
    int32_t pid = 0;

    // Its state; stopping is set when it is ended (or its main returned).
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::thread thread;
    std::vector<std::weak_ptr<listener_impl>> listeners;  // the programs hold them
};
using process_ref = std::shared_ptr<process>;

// A program of the bundle: its main, its signature and where its code is.
struct program {
    std::function<int()> main;
    guest identity;
};

// A helper tool the bundle carries for installation in the system domain.
struct helper_program {
    program tool;
    std::string info_plist;     // its embedded Info property list
    std::string launchd_plist;  // its embedded launchd property list
};

class broker : public xpc_services, public service_management, public process_services {
public:
    broker(desktop::run_loop& loop, code_identity& identity, authority& auth,
           desktop::headless::transcript& out, std::string launch_daemons_folder);
    ~broker() override;
    broker(const broker&) = delete;
    broker& operator=(const broker&) = delete;

    // The bundle's contents.
    void add_service(const std::string& name, program p);
    void add_helper_tool(const std::string& label, helper_program p);

    // keldon-desktop itself: work on threads the broker does not run counts as its own.
    const process_ref& host() const { return host_; }
    // A further process with a fresh audit token (no signature entered).
    process_ref add_process(const std::string& name);
    // Runs the work on the calling thread as that process.
    void run_as(const process_ref& p, const std::function<void()>& work);

    // An older tool installed in the system domain under the label: it answers
    // getVersionWithReply: with the version and nothing else. With stays, a later
    // SMJobBless reports success but leaves it in place.
    void install_old_tool(const std::string& label, const std::string& version, bool stays);
    // Ends every connection to the named service, as if its process had crashed.
    void drop(const std::string& name);
    // Waits until no connection has work queued or running; false at the limit.
    bool wait_idle(std::chrono::milliseconds limit);
    // The labels installed in the system domain.
    std::vector<std::string> installed_tools();

    void shutdown();

    // xpc_services
    connection_ref connection_to_service(const std::string& name) override;
    connection_ref connection_to_mach_service(const std::string& name, uint32_t options) override;
    connection_ref connection_with_endpoint(const endpoint_ref& endpoint) override;
    listener_ref service_listener() override;
    listener_ref mach_service_listener(const std::string& name) override;

    // service_management
    bool SMJobBless(const std::string& domain, const std::string& label, AuthorizationRef auth,
                    error_ref* error) override;

    // process_services
    void system_log(const std::string& text) override;
    void run_forever() override;
    std::string launch_daemons_folder() override { return launch_daemons_; }

private:
    friend struct link;
    friend class listener_impl;

    struct installed {
        program tool;
        bool stays = false;  // an older tool that a new installation leaves
    };

    process_ref current();
    process_ref make_process(const std::string& name);
    // The listener serving the target, starting its process when it must; null when the
    // name does not exist for that client.
    std::shared_ptr<listener_impl> resolve(const std::shared_ptr<link>& l);
    std::shared_ptr<listener_impl> start_and_find(const std::string& process_name, const program& p,
                                                  const std::string& listener_name);
    void stop_process(const process_ref& p);
    connection_ref new_client(int kind, const std::string& name, std::shared_ptr<listener_impl> endpoint);
    std::shared_ptr<desktop::serial_queue> new_queue(const std::string& label);

    desktop::run_loop& loop_;
    code_identity& identity_;
    authority& auth_;
    desktop::headless::transcript& out_;
    const std::string launch_daemons_;
    const std::shared_ptr<activity> activity_;
    process_ref host_;

    std::mutex mutex_;
    bool shut_ = false;
    std::map<std::string, program> services_;
    std::map<std::string, helper_program> helpers_;
    std::map<std::string, installed> system_domain_;  // by Mach service name
    std::map<std::string, process_ref> running_;      // by process name
    std::vector<std::shared_ptr<link>> links_;
    std::vector<std::shared_ptr<desktop::serial_queue>> queues_;  // joined at shutdown
    int next_pid_ = 1000;
};

}  // namespace keldon::privileged::headless
