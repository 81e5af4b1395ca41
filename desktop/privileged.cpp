/*
 * Sends privileged commands to a helper tool over XPC and brings each outcome back to the main
 * thread as a handler call. initXPC comes first, because it fills the authorization form that goes
 * out with the commands. A command asks the tool for its version, has the XPC service install the
 * tool when that check calls for it, and then starts over once. Replies arrive on another queue,
 * so results are posted to the main thread before a handler or alert runs. The setuid dialog is
 * built on this path: it measures the server file, asks the user, sends the repair command and
 * measures again.
 */
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "desktop/app.h"
#include "desktop/platform/platform.h"
#include "desktop/webserver.h"
#include "privileged/helper_tool.h"
#include "privileged/platform/platform.h"
#include "privileged/protocols.h"
#include "privileged/xpc_service.h"

// The result is 1 or 2 and never 0, which leaves 0 free to mean that no state has been saved. For
// example, a root-owned file of mode 04755 gives 2, while mode 04775 gives 1 because of its group
// write bit. A null path or a failing stat counts as 1.
int32_t keldon_server_setuid_state(const char* path) noexcept {
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) {
        return 1;
    }
    bool activated = st.st_uid == 0 && (st.st_mode & S_ISUID) != 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return activated ? 2 : 1;
}

namespace keldon::desktop {

namespace {

using privileged::command_reply;
using privileged::connection_ref;
using privileged::HelperToolProtocol;
using privileged::privileged_platform;
using privileged::remote_proxy;
using privileged::XPCServiceProtocol;

constexpr const char* kNotInstalled = "Helper Tool is not installed\n";
constexpr const char* kOtherVersion = "Different version of Helper Tool found\n";
constexpr int32_t kYes = KELDON_ALERT_FIRST_BUTTON;

// Connections are made on the main thread only; anything else is a fault of the program.
void require_main_thread(const char* method) {
    // The connect methods test a property for null and then fill it in separate steps. Keeping
    // them on one thread prevents two callers from both finding null and each making a connection.
    if (!platform().loop->is_main_thread()) {
        std::fprintf(stderr, "%s must be called on the main thread\n", method);
        std::abort();
    }
}

void on_main(task t) {
    platform().loop->post_main(std::move(t));
}

// Prints the condition that had to hold and aborts, so callers need no return after it.
void fatal(const char* condition) {
    std::fprintf(stderr, "initXPC: %s\n", condition);
    std::abort();
}

// A connection that forgets itself in the controller and says so once it is invalidated.
connection_ref make_connection(connection_ref c, const char* protocol,
                               atomic_property<connection_ref>* property, const char* gone, WebServer* ws) {
    c->set_remote_interface(protocol);
    // The handler is stored inside the connection, so a strong reference here would form a cycle
    // and keep the connection alive.
    std::weak_ptr<privileged::xpc_connection> weak = c;
    c->set_invalidation_handler([weak, property, gone, ws] {
        if (connection_ref self = weak.lock()) {
            self->set_invalidation_handler(nullptr);
        }
        // Until this task has run, the connect methods still find the old connection and make no
        // new one; afterwards the next call creates a fresh one. The property and the controller
        // are held as plain pointers and must outlive the posted task.
        on_main([property, gone, ws] {
            property->set(nullptr);
            ws->logText(gone);
        });
    });
    property->set(c);
    // Resuming comes last, so the interface and the invalidation handler are in place before the
    // connection becomes active.
    c->resume();
    return c;
}

}  // namespace

void WebServer::initXPC() {
    privileged::authorization_services& a = *privileged_platform().authorization;
    // No rights are requested at this point; the call only creates the reference from which the
    // external form is made.
    if (a.AuthorizationCreate(nullptr, privileged::kAuthorizationFlagDefaults, &_authRef) !=
        privileged::errAuthorizationSuccess) {
        fatal("AuthorizationCreate(NULL, NULL, 0, &self->_authRef) == errAuthorizationSuccess");
    }
    privileged::AuthorizationExternalForm form{};
    if (a.AuthorizationMakeExternalForm(_authRef, &form) != privileged::errAuthorizationSuccess) {
        fatal("AuthorizationMakeExternalForm(self->_authRef, &extForm) == errAuthorizationSuccess");
    }
    // The length is passed explicitly because the form is binary and may contain zero bytes, at
    // which a plain C string would end.
    authorization.set(std::string(reinterpret_cast<const char*>(form.data()), form.size()));
    connectToXPCService();
    // The null error handler means that a failure to reach the service is not reported from here.
    if (auto service = remote_proxy<XPCServiceProtocol>(xpcServiceConnection.get(), nullptr)) {
        service->setupAuthorizationRights();
    }
}

void WebServer::connectToXPCService() {
    require_main_thread("connectToXPCService");
    // An existing connection is reused, so calling this before every operation is cheap. The
    // invalidation task sets the property back to null.
    if (xpcServiceConnection.get() != nullptr) {
        return;
    }
    make_connection(privileged_platform().xpc->connection_to_service(privileged::kXPCServiceName),
                    XPCServiceProtocol::kName, &xpcServiceConnection, "XPC connection invalidated\n", this);
}

void WebServer::connectToHelperTool() {
    require_main_thread("connectToHelperTool");
    if (helperToolConnection.get() != nullptr) {
        return;
    }
    make_connection(privileged_platform().xpc->connection_to_mach_service(
                        privileged::kHelperToolLabel, privileged::NSXPCConnectionPrivileged),
                    HelperToolProtocol::kName, &helperToolConnection, "Helper Tool connection invalidated\n",
                    this);
}

// The block runs before this method returns and receives a null error, because creating a
// connection does not yet contact the tool. A missing tool shows up later, in the error handler of
// the proxy.
void WebServer::connectAndExecuteCommandBlock(const std::function<void(const error_ref&)>& block) {
    require_main_thread("connectAndExecuteCommandBlock");
    connectToHelperTool();
    block(nullptr);
}

void WebServer::installHelperTool_whenError(then_handler then, message_handler whenError) {
    connectToXPCService();
    auto service =
        remote_proxy<XPCServiceProtocol>(xpcServiceConnection.get(), [whenError](const error_ref& e) {
            on_main([whenError, e] { whenError(e, "Error during installation of Helper Tool\n"); });
        });
    service->installHelperToolWithReply([this, then, whenError](const error_ref& e) {
        // The whole outcome moves to the main thread, not just the messages: in a retry, then()
        // leads back to execute, whose connect step aborts on any other thread.
        on_main([this, then, whenError, e] {
            if (e != nullptr) {
                whenError(e, "Error after installation of Helper Tool\n");
                return;
            }
            logWithFormat("Successful installation of Helper Tool\n");
            then();
        });
    });
}

void WebServer::HelperToolExecute_then_whenError_whenWarning(int32_t command, then_handler then,
                                                             message_handler whenError,
                                                             message_handler whenWarning) {
    // The fallback copies whenError here, before the next line moves it away.
    message_handler warn = whenWarning ? whenWarning : whenError;
    execute(command, std::move(then), std::move(whenError), std::move(warn), false);
}

// Takes a missing tool through these steps: the version request fails, warn is called, the tool is
// installed, and execute runs again with retried set to true. If the version request fails the
// same way again, whenError gets the text and the chain ends. The lambdas capture by value because
// they run after this call has returned.
void WebServer::execute(int32_t command, then_handler then, message_handler whenError, message_handler warn,
                        bool retried) {
    std::string root_path = keldon_app_root_path;  // read here, on the main thread
    connectAndExecuteCommandBlock([=, this](const error_ref&) {
        // One installation per command: a tool still missing, refusing or of another
        // version afterwards is an error, not a reason to install again.
        auto retry = [=, this] { execute(command, then, whenError, warn, true); };
        auto version_failed = [=, this](const error_ref& e) {
            on_main([=, this] {
                // Error codes are unique only within their domain, so both are compared. Only an
                // invalid connection leads to an installation; other errors go straight to
                // whenError.
                if (e != nullptr && e->domain() == privileged::NSCocoaErrorDomain &&
                    e->code() == privileged::NSXPCConnectionInvalid) {
                    if (retried) {
                        whenError(e, kNotInstalled);
                        return;
                    }
                    warn(e, kNotInstalled);
                    installHelperTool_whenError(retry, whenError);
                    return;
                }
                whenError(e, "Error while connecting to Helper Tool\n");
            });
        };
        auto tool = remote_proxy<HelperToolProtocol>(helperToolConnection.get(), version_failed);
        if (tool == nullptr) {
            return;
        }
        tool->getVersionWithReply([=, this](const std::string& version) {
            // The match is exact, so an older and a newer tool are treated alike: "1.4" and "1.6"
            // both lead to an installation when "1.5" is expected.
            if (version != KELDON_HELPER_PROTOCOL_VERSION) {
                on_main([=, this] {
                    if (retried) {
                        whenError(nullptr, kOtherVersion);
                        return;
                    }
                    installHelperTool_whenError(
                        [=] {
                            // Here the warning follows a successful installation, whereas for a
                            // missing tool it precedes the attempt. If this installation fails,
                            // only whenError is called.
                            warn(nullptr, kOtherVersion);
                            retry();
                        },
                        whenError);
                });
                return;
            }
            // On the reply queue: the command goes out at once, through the connection as
            // it is now (none when it was dropped meanwhile: then nothing is called).
            auto invoke_failed = [whenError](const error_ref& e) {
                on_main([whenError, e] {
                    whenError(e, "Error while invoking remote procedure in Helper Tool\n");
                });
            };
            auto current = remote_proxy<HelperToolProtocol>(helperToolConnection.get(), invoke_failed);
            if (current == nullptr) {
                return;
            }
            // A failure message without an error is a failure too: the tool did not do it.
            command_reply done = [then, whenError](const error_ref& e, const std::string& message) {
                on_main([then, whenError, e, message] {
                    // Success needs both a null error and an empty message. A null error with the
                    // message "denied" gives "Error while sending command: denied\n", and an error
                    // with an empty message gives "Unknown error" in its place.
                    if (e == nullptr && message.empty()) {
                        then();
                        return;
                    }
                    whenError(e, "Error while sending command: " +
                                     (message.empty() ? "Unknown error" : message) + "\n");
                });
            };
            std::string form = authorization.get();
            // A new command code needs its own case here, as the default branch sends nothing.
            switch (command) {
                case KELDON_HELPER_REPAIR_PERMISSION:
                    current->doRepairPermission_withReply(form, done);
                    break;
                case KELDON_HELPER_INSTALL_LAUNCHD:
                    current->doInstallLaunchd_rootPath_withReply(form, root_path, done);
                    break;
                case KELDON_HELPER_UNINSTALL_LAUNCHD:
                    current->doUninstallLaunchd_withReply(form, done);
                    break;
                default:
                    break;
            }
        });
    });
}

int64_t WebServer::getToolSetuidSavedState() {
    return platform().system->defaults().integer_for_key("Setuid");
}

void WebServer::updateToolSetuidSavedState() {
    // The file is measured afresh instead of taking a result from the caller, so the saved value
    // and the menu item follow the file itself, even after the user has declined.
    int32_t state = keldon_server_setuid_state(keldon_app_server_path);
    FixSetUidMenuItem->set_enabled(state != 2);
    platform().system->defaults().set_integer("Setuid", state);
}

void WebServer::doFixSetuid(object* sender) {
    int64_t saved = getToolSetuidSavedState();
    int32_t current = keldon_server_setuid_state(keldon_app_server_path);
    // Starts as the second button's code, 1001, so that when neither question applies, a launch
    // counts as a "no". With saved 1, or with saved 2 and current 2, a launch therefore shows no
    // alert.
    int32_t answer = kYes + 1;
    if (saved == 0) {
        answer = keldon_app_alert_warning("Activate ports below 1024?",
                                          "By default, the server isn't granted the right to use ports below "
                                          "1024.\r\rDo you want to activate these ports?",
                                          "Yes", "No");
    } else if (saved == 2 && current == 1) {
        answer =
            keldon_app_alert_warning("Reactivate ports below 1024?",
                                     "It seems that the server has lost the right to use ports below 1024 "
                                     "after you have moved or copied its executable file.\r\rDo you want to "
                                     "reactivate these ports?",
                                     "Yes", "No");
    }
    // At launch a "no" ends here; from the menu the confirmation below still asks.
    if (sender == this && answer != kYes) {
        // After a first "no", this stores 1 in place of 0, so the next launch finds neither
        // question applicable.
        updateToolSetuidSavedState();
        return;
    }
    if (keldon_app_alert_info("Administrator authentication required",
                              "Only an administrator of this computer can activate ports below 1024. An "
                              "administrator can also activate them for a normal user.\r\rProceed with the "
                              "authentication of the administrator?",
                              "Proceed", "Cancel") != kYes) {
        updateToolSetuidSavedState();
        return;
    }
    // The handlers run later from the main loop. They capture saved and current by value because
    // the success text depends on the state before the repair.
    HelperToolExecute_then_whenError_whenWarning(
        KELDON_HELPER_REPAIR_PERMISSION,
        [this, saved, current] {
            // The reply alone is not taken as proof: the file is measured again, and only state 2
            // is announced as a success.
            if (keldon_server_setuid_state(keldon_app_server_path) == 2) {
                if (saved == 0) {
                    keldon_app_alert_info("Activation successful",
                                          "You can now configure the server to use ports below 1024.",
                                          nullptr, nullptr);
                } else if (saved == 2 && current == 1) {
                    keldon_app_alert_info("Reactivation successful", "Ports below 1024 were reactivated.",
                                          nullptr, nullptr);
                } else {
                    keldon_app_alert_info(
                        "Activation successful",
                        "You can now configure the server to use ports below 1024.\r\rThe "
                        "server will be started/restarted to take this activation into account.",
                        nullptr, nullptr);
                    // The order matters: run starts a server only when no child is alive, so the
                    // old one is halted and reaped first.
                    keldon_srvctl_command(&keldon_app_srvctl, nullptr, "HALT");
                    keldon_srvctl_reap(&keldon_app_srvctl, nullptr);
                    run(this);
                }
            } else {
                keldon_app_alert_info("Activation failed", "Activation of ports below 1024 failed!", nullptr,
                                      nullptr);
            }
            updateToolSetuidSavedState();
        },
        [this](const error_ref& error, const std::string& message) {
            logText(message);
            logError(error);
            keldon_app_alert_info("Activation failed", message.c_str(), nullptr, nullptr);
        },
        [this](const error_ref& error, const std::string& message) {
            logText(message);
            logError(error);
        });
}

void WebServer::logText(const std::string& text) {
    platform().system->system_log(text);
}

void WebServer::logWithFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf only measures and uses up its argument list, so the second pass needs
    // this copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // The measured length leaves out the terminator: a text of 4 characters needs 5 bytes. If
    // formatting fails, n is negative and the single zero byte yields an empty text.
    std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, 0);
    if (n > 0) {
        std::vsnprintf(text.data(), text.size(), format, again);
    }
    va_end(again);
    logText(text.data());
}

void WebServer::logError(const error_ref& error) {
    if (error != nullptr) {
        // The code is narrowed to 32 bits to match %d. Callers may pass a null error, as the
        // version mismatch does, and nothing is logged for it.
        logWithFormat("error %s / %d\n", error->domain().c_str(), static_cast<int32_t>(error->code()));
    }
}

}  // namespace keldon::desktop
