/*
 * Builds client-side objects whose methods look like local calls but are carried over a connection
 * to the object exported at the far end. A call on a proxy packs its arguments and reply into a
 * callable and hands it to a shared sending step, which adds the type check, the error handler and
 * the word on whether an answer is expected. When the message runs, the callable invokes the same
 * method on the exported object, with a reply that leads back through the port. Other code gets in
 * through the two factories at the end, since the proxy classes are local here.
 */
#include "privileged/protocols.h"

namespace keldon::privileged {

namespace {

// The proxies turn each call into a message that runs the same call on the exported
// object, its reply sent back through the message's port.
template <typename Protocol>
class proxy_base : public Protocol {
public:
    // The connection is taken by value and moved in, so the proxy keeps its own reference to it
    // for as long as it lives.
    proxy_base(connection_ref c, error_handler on_error) : c_(std::move(c)), on_error_(std::move(on_error)) {}

protected:
    template <typename Call>
    void send(Call call, bool with_reply) {
        // with_reply has to agree with the callable: true where it passes a reply on, false for
        // the one-way setupAuthorizationRights.
        c_->send_message(
            [call = std::move(call)](object& exported, const reply_port_ref& port) {
                // The exported object arrives as a plain object, so the cast crosses to the
                // protocol at run time. An object that does not implement it gives null, and the
                // call is then not made.
                if (auto* served = dynamic_cast<Protocol*>(&exported)) {
                    call(*served, port);
                }
            },
            on_error_, with_reply);
    }

private:
    connection_ref c_;
    error_handler on_error_;
};

class service_proxy : public proxy_base<XPCServiceProtocol> {
public:
    using proxy_base::proxy_base;
    void installHelperToolWithReply(std::function<void(const error_ref&)> reply) override {
        send(
            [reply](XPCServiceProtocol& p, const reply_port_ref& port) {
                p.installHelperToolWithReply(reply_through(port, reply));
            },
            true);
    }
    void setupAuthorizationRights() override {
        send([](XPCServiceProtocol& p, const reply_port_ref&) { p.setupAuthorizationRights(); }, false);
    }
};

class helper_proxy : public proxy_base<HelperToolProtocol> {
public:
    using proxy_base::proxy_base;
    void connectWithEndpointReply(std::function<void(const endpoint_ref&)> reply) override {
        send([reply](HelperToolProtocol& p,
                     const reply_port_ref& port) { p.connectWithEndpointReply(reply_through(port, reply)); },
             true);
    }
    void getVersionWithReply(std::function<void(const std::string&)> reply) override {
        send([reply](HelperToolProtocol& p,
                     const reply_port_ref& port) { p.getVersionWithReply(reply_through(port, reply)); },
             true);
    }
    void doInstallLaunchd_rootPath_withReply(const std::string& authorization, const std::string& rootPath,
                                             command_reply reply) override {
        // Both strings and the reply are captured by copy, so the callable stays valid after this
        // method returns and the caller's references are gone.
        send(
            [authorization, rootPath, reply](HelperToolProtocol& p, const reply_port_ref& port) {
                p.doInstallLaunchd_rootPath_withReply(authorization, rootPath, reply_through(port, reply));
            },
            true);
    }
    void doUninstallLaunchd_withReply(const std::string& authorization, command_reply reply) override {
        send(
            [authorization, reply](HelperToolProtocol& p, const reply_port_ref& port) {
                p.doUninstallLaunchd_withReply(authorization, reply_through(port, reply));
            },
            true);
    }
    void doRepairPermission_withReply(const std::string& authorization, command_reply reply) override {
        send(
            [authorization, reply](HelperToolProtocol& p, const reply_port_ref& port) {
                p.doRepairPermission_withReply(authorization, reply_through(port, reply));
            },
            true);
    }
};

}  // namespace

std::shared_ptr<XPCServiceProtocol> XPCServiceProtocol::make_proxy(const connection_ref& c,
                                                                   error_handler on_error) {
    return std::make_shared<service_proxy>(c, std::move(on_error));
}

std::shared_ptr<HelperToolProtocol> HelperToolProtocol::make_proxy(const connection_ref& c,
                                                                   error_handler on_error) {
    return std::make_shared<helper_proxy>(c, std::move(on_error));
}

}  // namespace keldon::privileged
