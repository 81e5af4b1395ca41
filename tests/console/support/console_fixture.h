// Shared pieces of the console tests:
//  - keldon.conf flattened into path=value lines with the project's XML reader, and the
//    difference of two such flattenings (added, changed, removed lines), so that a table
//    row can say what an action did to the file;
//  - ConsoleTest: the console host on the test's own engine server (loopback, a free
//    port), its state loaded from a keldon.conf of the test and, when the test gives one,
//    a page description of its own; pages fetched and forms posted with curl, the form
//    token read from the page as a browser would.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/detail/state.h"
#include "console/lang.h"
#include "console/widget.h"
#include "http/host.h"
#include "http/server.h"
#include "modules/ipcontrol.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "runtime/xml.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/helpers.h"
#include "tests/modules/support/module_server.h"

namespace keldon::test {

// Why the browser tests cannot run here, or "" when they can.
inline std::string browser_missing() {
    return ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/chromedriver", X_OK) == 0
               ? ""
               : "needs chromium and chromium-driver";
}

// ---- keldon.conf as lines ---------------------------------------------------------------

using conf_lines = std::map<std::string, std::string>;

inline void flatten_node(const keldon_xmlnode* node, const std::string& path, conf_lines* out) {
    std::map<std::string, int> seen;
    bool has_elements = false;
    std::string text;
    for (uint32_t i = 0, n = keldon_array_count(node->children); i < n; ++i) {
        auto* c = static_cast<const keldon_xmlnode*>(keldon_array_get(node->children, i));
        if (c->type == KELDON_XMLNODE_ELEMENT) {
            has_elements = true;
            std::string name = keldon_string_cstr(c->name);
            int index = seen[name]++;
            std::string child =
                (path.empty() ? "" : path + "/") + name + (index > 0 ? "@" + std::to_string(index) : "");
            flatten_node(c, child, out);
        } else if (c->type == KELDON_XMLNODE_TEXT || c->type == KELDON_XMLNODE_CDATA) {
            text += keldon_string_cstr(c->name);
        }
    }
    if (!has_elements && !path.empty()) {
        (*out)[path] = text;
    }
}

// The file's elements as path=value lines, read as the configuration loader reads them
// ("root/server/host@1/port" -> "8080"); an element with children gives no line of its own. Empty when the
// file does not parse.
inline conf_lines flatten_conf(const std::string& file) {
    conf_lines out;
    keldon_mempool* pool = keldon_mempool_new(nullptr, 0, 0);
    keldon_xmlparser* parser = keldon_xmlparser_new(pool, KELDON_OBJ_UNREGISTERED);
    if (parser != nullptr && keldon_xmlparser_parse_file(parser, file.c_str())) {
        if (keldon_xmlnode* root = keldon_xmlparser_root(parser)) {
            // As the loader reads it: white space of text collapsed (the writer indents).
            keldon_xmlnode_normalize(root, 1);
            flatten_node(root, "", &out);
            keldon_object_release(root);
        }
    }
    if (parser != nullptr) {
        keldon_object_release(parser);
    }
    keldon_object_release(pool);
    return out;
}

struct conf_diff {
    std::vector<std::string> added;    // "path=value"
    std::vector<std::string> changed;  // "path=old->new"
    std::vector<std::string> removed;  // "path=value"
};

inline conf_diff diff_conf(const conf_lines& before, const conf_lines& after) {
    conf_diff d;
    for (const auto& [path, value] : after) {
        auto it = before.find(path);
        if (it == before.end()) {
            d.added.push_back(path + "=" + value);
        } else if (it->second != value) {
            d.changed.push_back(path + "=" + it->second + "->" + value);
        }
    }
    for (const auto& [path, value] : before) {
        if (after.count(path) == 0) {
            d.removed.push_back(path + "=" + value);
        }
    }
    return d;
}

inline std::string describe(const conf_diff& d) {
    std::string s;
    for (const std::string& l : d.added) {
        s += "  + " + l + "\n";
    }
    for (const std::string& l : d.changed) {
        s += "  ~ " + l + "\n";
    }
    for (const std::string& l : d.removed) {
        s += "  - " + l + "\n";
    }
    return s.empty() ? "  (no change)\n" : s;
}

// ---- the console's state from a file ------------------------------------------------------

// Writes keldon.conf, loads the console's state from it through the start-up cursor (which
// the caller closes), and replaces the page description when one is given.
inline void load_console_state(keldon_conf_cursor* startup, keldon_mempool* pool, const std::string& file,
                               const std::string& conf, const char* pages) {
    ASSERT_TRUE(write_file(file, conf));
    ASSERT_EQ(keldon_conf_init(startup, pool), 1);
    ASSERT_EQ(keldon_conf_set_file(startup, file.c_str(), 0), 1);
    ASSERT_EQ(keldon_conf_load(startup), 1);
    ASSERT_EQ(keldon_console_state_init(startup), 1);
    if (pages != nullptr) {
        ASSERT_EQ(keldon::detail::console_set_pages(nullptr, 0, pages), 1) << pages;
    }
}

// ---- the console on the test's server ---------------------------------------------------

inline constexpr const char* kLogin = "admin";
inline constexpr const char* kPassword = "secret";

// Every occurrence of from replaced by to.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The text between the first "before" and the next "after" ("" when either is missing).
inline std::string between(const std::string& text, const std::string& before, const std::string& after) {
    size_t start = text.find(before);
    if (start == std::string::npos) {
        return std::string();
    }
    start += before.size();
    size_t end = text.find(after, start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// The form token a page carries.
inline std::string token_of(const std::string& page) {
    return between(page, "NAME=\"$$gumuj\" VALUE=\"", "\"");
}

class ConsoleTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(keldon_ipcontrol_install(&keldon_module_keys), 1);
        keldon_string* root = keldon_string_create((site_.path() + "/").c_str());
        ASSERT_EQ(keldon_dirs_init(KELDON_TEST_SOURCE_ROOT "/build/keldonws", root), 1);
        keldon_object_release(root);
        keldon_string* hash = keldon_credentials_hash(kLogin, 1, kPassword);
        ASSERT_NE(hash, nullptr);
        hash_ = keldon_string_cstr(hash);
        keldon_object_release(hash);
    }
    void TearDown() override {
        stop();
        keldon_conf_close(&startup_);
        ModuleTest::TearDown();
    }

    std::string conf_path() const { return site_.file("keldon.conf"); }

    // The console section's usual settings: language, credentials, an IP rule.
    std::string console_settings(const std::string& more = "",
                                 const std::string& ipcontrol = "<order>ad</order>") const {
        return "<language>en</language><login>" + std::string(kLogin) + "</login><password>" + hash_ +
               "</password><logincasesensitive>yes</logincasesensitive><ipcontrol>" + ipcontrol +
               "</ipcontrol>" + more;
    }
    // Writes keldon.conf (server section inner text and console section inner text), loads
    // the console's state from it, replaces the page description when one is given, and
    // serves the console on a free port.
    void start_console(const std::string& server_inner, const std::string& console_inner,
                       const char* pages = nullptr) {
        port_ = free_port();
        ASSERT_NE(port_, 0);
        load_console_state(&startup_, pool_, conf_path(),
                           "<root><version>2.16.20.1</version><server>" + server_inner +
                               "</server><console><port>" + std::to_string(port_) + "</port><bindip>" +
                               bindip_ + "</bindip>" + console_inner + "</console></root>",
                           pages);
        ASSERT_EQ(keldon_conf_enter_path(&startup_, "root/console", 0), 1);
        keldon_host* host = keldon_console_create(&startup_, keldon_module_keys.host_registry);
        ASSERT_NE(host, nullptr) << ::testing::PrintToString(new_errors());
        keldon_conf_leave(&startup_);
        keldon_conf_leave(&startup_);
        ASSERT_EQ(keldon_host_set_options(host, KELDON_HOST_ENABLED), 1);
        ASSERT_EQ(keldon_httpd_add_host(server_, host), 1);
        keldon_object_release(host);
        start();
    }
    std::string url(const std::string& path) const {
        return "'http://127.0.0.1:" + std::to_string(port_) + path + "'";
    }
    std::string auth() const { return std::string(" -u ") + kLogin + ":" + kPassword + " "; }
    // A page as a logged-in browser gets it.
    std::string get(const std::string& path) { return curl(auth() + url(path)); }
    // Status line and headers ("-i", body dropped past the head).
    std::string head_of(const std::string& args) {
        std::string all = curl("-i " + args);
        return all.substr(0, all.find("\r\n\r\n"));
    }
    std::string status(const std::string& args) {
        return shell("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + args).output;
    }
    // Posts the form of the page at path with the fields (names are the widgets' paths)
    // and the token read from the page first; the response's status and Location.
    std::string post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::string& token_override = "<page>") {
        std::string token = token_override == "<page>" ? token_of(get(path)) : token_override;
        std::string args = auth() + "-o /dev/null -w '%{http_code} %header{location}' ";
        if (token_override != "<none>") {
            args += "--data-urlencode " + shell_quote("$$gumuj=" + token) + " ";
        }
        for (const auto& [name, value] : fields) {
            args += "--data-urlencode " + shell_quote(name + "=" + value) + " ";
        }
        return shell("curl -s --max-time 20 " + args + url(path)).output;
    }
    // Posts the fields to the page at path with the token of the page, as a browser would
    // after a click, and gives the page that comes back.
    std::string submit(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string args =
            auth() + "--data-urlencode " + shell_quote("$$gumuj=" + keldon_console_state.form_token) + " ";
        for (const auto& [name, value] : fields) {
            args += "--data-urlencode " + shell_quote(name + "=" + value) + " ";
        }
        return curl(args + url(path));
    }
    // A description of one auto-form "f" (data path server/f) holding the fields' obj
    // elements.
    static std::string form_pages(const std::string& fields) {
        return "<root><children><obj class=\"wautoform\" name=\"f\" fname=\"Form\" "
               "dpath=\"server/f\"><children>" +
               fields + "</children></obj></children></root>";
    }
    // Runs a change of the console's state with no request running: it waits until the
    // server has reaped every connection (their threads' last steps come before that under
    // the server's lock, and connections accepted later come after it), so that the change
    // is ordered against what the connection threads read before and after.
    template <typename Change>
    void between_requests(Change change) {
        for (int i = 0; i < 4000 && keldon_httpd_connection_at(server_, 0) != nullptr; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        change();
        keldon_httpd_connection_at(server_, 0);
    }
    // Replaces the page description between requests.
    void use_pages(const std::string& pages) {
        between_requests(
            [&] { ASSERT_EQ(keldon::detail::console_set_pages(nullptr, 0, pages.c_str()), 1) << pages; });
    }
    // Puts keldon.conf back to the text, reloads the console's cursor and forgets what was
    // typed.
    void reset_conf(const std::string& text) {
        between_requests([&] {
            ASSERT_TRUE(write_file(conf_path(), text));
            ASSERT_EQ(keldon_conf_load(&keldon_console_state.cursor), 1);
            keldon_console_session_clear_path("/");
        });
    }
    // The validation message the page shows for the field captioned so ("" for none).
    static std::string banner_message(const std::string& page, const std::string& caption) {
        std::string start = "Error in <B><BDI>" + caption + "</BDI></B>: ";
        size_t at = page.find(start);
        if (at == std::string::npos) {
            return std::string();
        }
        at += start.size();
        return page.substr(at, page.find("</SPAN></DIV>", at) - at);
    }
    // The OK button's variable of the form at the path.
    static std::string ok_of(const std::string& form_path) {
        return form_path + "/" + keldon_console_state.form_token + "bok";
    }

    temp_dir site_;
    keldon_conf_cursor startup_{};
    uint16_t port_ = 0;
    std::string bindip_ = "127.0.0.1";  // "*" to reach the console at other loopback addresses
    std::string hash_;
};

}  // namespace keldon::test
