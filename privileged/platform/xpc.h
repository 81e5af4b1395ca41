// Interprocess connections between the desktop application, the XPC service and the
// helper tool, in the platform's model: a client connects to a named service (one of its
// bundle's XPC services) or to a Mach service (the privileged option for one in the
// system domain) or to a listener's endpoint; a listener asks its delegate about each new
// connection, and the delegate sets the object that serves the protocol on it (one object
// per connection is allowed), resumes it and accepts.
//
// A message is a call of a protocol method on the remote side's exported object. Replies
// are called at most once, and a message gets either its reply or its error handler,
// never both: when the connection is invalidated first (the name does not exist, the
// listener refused the client, either side invalidated it, the remote process ended) the
// error handler gets NSCocoaErrorDomain / NSXPCConnectionInvalid (4099), then the
// connection's invalidation handler runs. Everything a connection delivers (messages,
// replies, error and invalidation handlers) runs on that side's own serial queue for the
// connection, never on the main thread.
//
// Thread rule: every operation may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desktop/platform/object.h"
#include "desktop/platform/runloop.h"

namespace keldon::privileged {

using desktop::error;
using desktop::error_ref;
using desktop::object;
using desktop::task;

inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr int64_t NSXPCConnectionInterrupted = 4097;
inline constexpr int64_t NSXPCConnectionInvalid = 4099;

// The connection option for a Mach service of the system domain.
inline constexpr uint32_t NSXPCConnectionPrivileged = 1u << 12;

// The kernel's stamp of the process at the other end of a connection.
using audit_token = std::array<uint8_t, 32>;

// A listener's address, handed from one process to another in a reply.
class xpc_listener_endpoint : public object {};
using endpoint_ref = std::shared_ptr<const xpc_listener_endpoint>;

// Where a message's reply goes back: send hands the work to the sender's queue, at most
// once per message (later sends, and sends after the connection went, do nothing).
class reply_port {
public:
    virtual ~reply_port() = default;
    virtual void send(task deliver) = 0;
};
using reply_port_ref = std::shared_ptr<reply_port>;

// A message as the receiving side runs it: the exported object and the way back.
using message = std::function<void(object& exported, const reply_port_ref& reply)>;
using error_handler = std::function<void(const error_ref& error)>;

class xpc_connection : public object {
public:
    // The protocol the remote side is asked to serve / the one this side serves, by name;
    // a message to an exported object of another protocol fails as an invalid connection.
    virtual void set_remote_interface(const std::string& protocol) = 0;
    virtual void set_exported_interface(const std::string& protocol) = 0;
    virtual void set_exported_object(std::shared_ptr<object> exported) = 0;
    // Runs once, on this side's queue, when the connection is invalidated; null clears it.
    virtual void set_invalidation_handler(task handler) = 0;
    // A connection does nothing before it is resumed; messages sent earlier wait. Resumed,
    // it reaches its target with its first message.
    virtual void resume() = 0;
    virtual void invalidate() = 0;

    // The process at the other end (for a listener's new connection: the client).
    virtual audit_token auditToken() const = 0;
    virtual int32_t processIdentifier() const = 0;

    // Sends a message: with_reply says whether it waits for a reply (its error handler
    // then stands until the reply came); a one-way message's handler runs only when the
    // connection failed before the message was delivered. The proxies of the protocols
    // (privileged/protocols.h) build the messages.
    virtual void send_message(message m, error_handler on_error, bool with_reply) = 0;
};
using connection_ref = std::shared_ptr<xpc_connection>;

class xpc_listener;

class xpc_listener_delegate {
public:
    virtual ~xpc_listener_delegate() = default;
    // On the new connection's queue: sets its exported interface and object, resumes it
    // and returns true; false refuses the client (its connection is invalidated).
    virtual bool listener_shouldAcceptNewConnection(xpc_listener& listener, const connection_ref& c) = 0;
};

class xpc_listener : public object {
public:
    // The delegate is borrowed; it must outlive the listener's use.
    virtual void set_delegate(xpc_listener_delegate* delegate) = 0;
    // Starts taking connections. The service listener of an XPC service hands the calling
    // thread to the platform's main loop: it returns only when the process is ended.
    virtual void resume() = 0;
    virtual void invalidate() = 0;
    virtual endpoint_ref endpoint() = 0;
};
using listener_ref = std::shared_ptr<xpc_listener>;

class xpc_services {
public:
    virtual ~xpc_services() = default;
    // A connection to the named XPC service of the calling process's bundle.
    virtual connection_ref connection_to_service(const std::string& name) = 0;
    // A connection to a Mach service (options: NSXPCConnectionPrivileged or 0).
    virtual connection_ref connection_to_mach_service(const std::string& name, uint32_t options) = 0;
    virtual connection_ref connection_with_endpoint(const endpoint_ref& endpoint) = 0;
    // The calling XPC service process's own listener.
    virtual listener_ref service_listener() = 0;
    // A listener for the Mach service the calling process was started for.
    virtual listener_ref mach_service_listener(const std::string& name) = 0;
};

// The connection's remote object for the protocol, whose calls become messages with the
// error handler; null without a connection, as a message to no object goes nowhere.
template <typename Protocol>
std::shared_ptr<Protocol> remote_proxy(const connection_ref& c, error_handler on_error) {
    return c != nullptr ? Protocol::make_proxy(c, std::move(on_error)) : nullptr;
}

// A reply block as the receiving side calls it: the arguments are copied (as the
// platform encodes them) and the reply runs on the sender's queue.
template <typename... A>
std::function<void(A...)> reply_through(const reply_port_ref& port, std::function<void(A...)> reply) {
    return [port, reply = std::move(reply)](A... args) {
        port->send([reply, args...] {
            if (reply) {
                reply(args...);
            }
        });
    };
}

}  // namespace keldon::privileged
