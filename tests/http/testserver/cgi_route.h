// The CGI part of keldon-testserver, set up as the scripting module sets up a host:
//   --cgi /PREFIX=DIR            files under PREFIX (an alias of DIR) are CGI scripts
//   --cgi-interpreter EXT=PROG [ARGS]  scripts with that extension run as PROG ARGS SCRIPT
//   --cgi-env NAME=VALUE         custom environment, set over each request's CGI environment
//   --cgi-timeout MS             the wait for output (30000)
//   --cgi-log FILE               the CGI error log, opened for appending
// A script without an interpreter must be executable by its owner; the program runs in
// the script's folder with the script's name as its last argument.
#pragma once

#include <strings.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/cgi.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/array.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

namespace testserver {

struct cgi_options {
    std::vector<std::pair<std::string, std::string>> paths;                      // URL prefix, folder
    std::vector<std::pair<std::string, std::vector<std::string>>> interpreters;  // extension, command
    std::vector<std::pair<std::string, std::string>> env;
    uint32_t timeout_ms = 30000;
    std::string log_path;
    keldon_file* log = nullptr;  // opened by cgi_open_log
};

inline cgi_options g_cgi;

inline bool cgi_split(std::string_view text, std::string* name, std::string* value) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        return false;
    }
    *name = text.substr(0, eq);
    *value = text.substr(eq + 1);
    return true;
}

// One option with its value; false when it is not a CGI option or its value is bad.
inline bool cgi_parse_option(std::string_view option, const char* value, cgi_options* o) {
    std::string name, rest;
    if (option == "--cgi" && cgi_split(value, &name, &rest) && name[0] == '/' && !rest.empty()) {
        while (name.size() > 1 && name.back() == '/') {
            name.pop_back();
        }
        o->paths.emplace_back(name, rest);
        return true;
    }
    if (option == "--cgi-interpreter" && cgi_split(value, &name, &rest)) {
        std::istringstream words(rest);
        std::vector<std::string> command;
        for (std::string w; words >> w;) {
            command.push_back(w);
        }
        if (command.empty()) {
            return false;
        }
        o->interpreters.emplace_back(name, command);
        return true;
    }
    if (option == "--cgi-env" && cgi_split(value, &name, &rest)) {
        o->env.emplace_back(name, rest);
        return true;
    }
    if (option == "--cgi-log" && *value != 0) {
        o->log_path = value;
        return true;
    }
    if (option == "--cgi-timeout") {
        char* end = nullptr;
        unsigned long ms = std::strtoul(value, &end, 10);
        if (end == value || *end != 0 || ms == 0 || ms > 0x7FFFFFFF) {
            return false;
        }
        o->timeout_ms = static_cast<uint32_t>(ms);
        return true;
    }
    return false;
}

inline const char* cgi_usage() {
    return "       [--cgi /PREFIX=DIR]... [--cgi-interpreter EXT=PROGRAM [ARGS]]...\n"
           "       [--cgi-env NAME=VALUE]... [--cgi-timeout MS] [--cgi-log FILE]\n";
}

inline bool cgi_open_log(cgi_options* o) {
    if (o->log_path.empty()) {
        return true;
    }
    o->log = keldon_file_open(o->log_path.c_str(), KELDON_FILE_APPEND, KELDON_OBJ_OWN_MUTEX);
    return o->log != nullptr;
}

inline const std::vector<std::string>* cgi_interpreter_for(const keldon_string* extension) {
    for (const auto& [ext, command] : g_cgi.interpreters) {
        if (strcasecmp(ext.c_str(), keldon_string_cstr(extension)) == 0) {
            return &command;
        }
    }
    return nullptr;
}

inline bool cgi_append(keldon_array* args, keldon_request* r, const char* text) {
    keldon_string* s = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, text);
    if (s == nullptr) {
        return false;
    }
    if (!keldon_array_append(args, s)) {
        keldon_object_release(s);
        return false;
    }
    return true;
}

// Host phase 4, first: a script under a CGI prefix runs; anything else goes on.
inline int cgi_handler(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    const keldon_string* path = r->request_path != nullptr ? r->request_path : r->decoded_path;
    bool under = false;
    for (const auto& entry : g_cgi.paths) {
        uint32_t flags = KELDON_CMP_PREFIX | KELDON_CMP_NOCASE | KELDON_CMP_SWAP;
        under = under || keldon_string_compare(path, entry.first.c_str(), flags) >= 0;
    }
    if (!under || (r->file_status.flags & KELDON_FILEINFO_DIRECTORY)) {
        return KELDON_HOOK_CONTINUE;
    }
    const std::vector<std::string>* interpreter = cgi_interpreter_for(r->file_extension);
    struct stat st {};
    if (interpreter == nullptr &&
        (::stat(keldon_string_cstr(r->file_path), &st) != 0 || (st.st_mode & S_IXUSR) == 0)) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_array* args = keldon_array_new(r->pool, KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
    bool ok = args != nullptr;
    if (interpreter != nullptr) {
        for (const std::string& word : *interpreter) {
            ok = ok && cgi_append(args, r, word.c_str());
        }
        ok = ok && cgi_append(args, r, keldon_string_cstr(r->file_name));
    } else {
        ok = ok && cgi_append(args, r, keldon_string_cstr(r->file_path));
    }
    keldon_strmap* env = ok ? keldon_request_cgi_environment(r) : nullptr;
    for (const auto& [name, value] : g_cgi.env) {
        ok = ok && env != nullptr && keldon_strmap_set(env, name.c_str(), value.c_str());
    }
    if (ok && env != nullptr) {
        keldon_cgi_run(r, args, env, keldon_string_cstr(r->file_directory), g_cgi.log, 0, g_cgi.timeout_ms);
    } else {
        keldon_request_set_status(r, 500);
    }
    if (args != nullptr) {
        keldon_object_release(args);
    }
    return KELDON_HOOK_HANDLED;
}

// The aliases of the CGI folders and the handler. 1/0.
inline bool cgi_add_to_host(keldon_host* h) {
    bool ok = true;
    for (const auto& [prefix, dir] : g_cgi.paths) {
        ok = ok && keldon_host_set_alias(h, prefix.c_str(), dir.c_str());
    }
    return ok && (g_cgi.paths.empty() ||
                  keldon_host_add_hook(h, KELDON_HPHASE_HANDLER, KELDON_HOOK_FIRST, cgi_handler));
}

}  // namespace testserver
