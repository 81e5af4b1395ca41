#include <cstdarg>
#include <cstdio>
#include <vector>

#include "desktop/platform/platform.h"
#include "desktop/webserver.h"

namespace keldon::desktop {

void WebServer::initXPC() {
    // No XPC service is reachable from here yet: nothing to connect at launch.
}

void WebServer::doFixSetuid(object*) {
    // The right to bind ports below 1024 is given through the helper tool, which is not
    // reachable from here yet: nothing to check or ask.
}

void WebServer::HelperToolExecute_then_whenError_whenWarning(int32_t, then_handler, message_handler whenError,
                                                             message_handler) {
    // As an answer of the helper tool would, the handler runs later, from the main queue.
    platform().loop->post_main([whenError = std::move(whenError)] {
        if (whenError) {
            whenError(nullptr, "Helper Tool is not installed\n");
        }
    });
}

void WebServer::logText(const std::string& text) {
    platform().system->system_log(text);
}

void WebServer::logWithFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, 0);
    if (n > 0) {
        std::vsnprintf(text.data(), text.size(), format, again);
    }
    va_end(again);
    logText(text.data());
}

void WebServer::logError(const error_ref& error) {
    if (error != nullptr) {
        logWithFormat("error %s / %d\n", error->domain().c_str(), static_cast<int32_t>(error->code()));
    }
}

}  // namespace keldon::desktop
