// Real peers of the upstream and proxy tests, each started by the test inside its own
// network namespace (keldon::test::run_in_own_netns), on fixed loopback ports:
//   nginx        8081 and 80 plain, 8444 and 443 TLS for localhost, 127.0.0.1 and ::1, 8445
//                TLS for another name, [::1]:8082 plain; files, echoed request heads,
//                redirects and cookies (see nginx_conf below)
//   fault        9090: tests/gateways/support/fault_upstream.py (answers by path)
//   tinyproxy    3128 open, 3129 with BasicAuth (CONNECT to 8444 only)
//   websockets   8765: an echo server (python3-websockets)
// A test certificate authority signs the TLS certificates; trust() makes it the default
// trust store of this process and of the programs it starts (SSL_CERT_FILE).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/fixtures/support.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_ca.h"

extern char** environ;

namespace keldon::test {

inline constexpr uint16_t kNginxPlain = 8081;
inline constexpr uint16_t kNginxV6 = 8082;
inline constexpr uint16_t kNginxTls = 8444;
inline constexpr uint16_t kNginxOtherName = 8445;
inline constexpr uint16_t kFault = 9090;
inline constexpr uint16_t kProxyOpen = 3128;
inline constexpr uint16_t kProxyAuth = 3129;
inline constexpr uint16_t kWebSocket = 8765;

inline std::string support_file(const std::string& name) {
    return std::string(KELDON_GATEWAYS_SUPPORT) + "/" + name;
}

// The test authority and its certificates: "srv" for localhost, 127.0.0.1 and ::1, "oth"
// for other.test, both under the root "root".
class test_pki {
public:
    bool make() {
        return ca_.create() && ca_.make_root("root", "Keldon Upstream Test Root") &&
               ca_.make_cert("srv", "localhost", "root", false, "127.0.0.1,::1") &&
               ca_.make_cert("oth", "other.test", "root", false);
    }
    void trust() const { ca_.trust("root"); }
    std::string path(const std::string& name) const { return ca_.path(name); }

private:
    TestCa ca_;
};

// nginx as the upstream. Its echo answers one line per field of interest, "name=value".
inline std::string nginx_conf(const std::string& dir, const test_pki& pki) {
    std::string echo =
        "return 200 \"$request_method $request_uri $server_protocol\\n"
        "host=$http_host\\nconnection=$http_connection\\nupgrade=$http_upgrade\\nte=$http_te\\n"
        "keep-alive=$http_keep_alive\\nexpect=$http_expect\\ntrailer=$http_trailer\\n"
        "transfer-encoding=$http_transfer_encoding\\nproxy-authorization=$http_proxy_authorization\\n"
        "accept-encoding=$http_accept_encoding\\nx-drop-me=$http_x_drop_me\\n"
        "x-forwarded-for=$http_x_forwarded_for\\nx-real-ip=$http_x_real_ip\\n"
        "x-forwarded-host=$http_x_forwarded_host\\nx-forwarded-server=$http_x_forwarded_server\\n"
        "x-forwarded-proto=$http_x_forwarded_proto\\nx-forwarded-scheme=$http_x_forwarded_scheme\\n"
        "x-forwarded-port=$http_x_forwarded_port\\nx-extra=$http_x_extra\\nx-second=$http_x_second\\n\";";
    std::string locations =
        "root " + dir +
        "/www;\n"
        "location /echo { default_type text/plain; " +
        echo +
        " }\n"
        "location = /x/to-app { return 302 /x/a?b=1; }\n"
        "location = /x/elsewhere { return 302 http://elsewhere.test/x/a; }\n"
        "location = /x/outside { return 302 /y; }\n"
        "location = /x/cookie { add_header Set-Cookie \"s=1; Path=/x/sub; HttpOnly\";"
        " add_header Set-Cookie \"d=2; Domain=other.test; Path=/x\"; return 200 \"cookies\\n\"; }\n"
        "location = /to-plain { return 302 http://127.0.0.1:9090/echo; }\n"
        "location = /loop { return 302 /loop; }\n";
    return "user root root;\nworker_processes 1;\ndaemon off;\nmaster_process off;\npid " + dir +
           "/nginx.pid;\nerror_log " + dir +
           "/error.log warn;\nevents { worker_connections 512; }\n"
           "http {\naccess_log off;\nclient_body_temp_path " +
           dir + "/tmp/body;\nproxy_temp_path " + dir + "/tmp/proxy;\nfastcgi_temp_path " + dir +
           "/tmp/fastcgi;\nuwsgi_temp_path " + dir + "/tmp/uwsgi;\nscgi_temp_path " + dir +
           "/tmp/scgi;\n"
           "server { listen 127.0.0.1:8081; listen [::1]:8082; listen 127.0.0.1:80; server_name _;\n" +
           locations +
           "}\n"
           "server { listen 127.0.0.1:8444 ssl; listen 127.0.0.1:443 ssl; server_name _; ssl_certificate " +
           pki.path("srv.pem") + "; ssl_certificate_key " + pki.path("srv.key") + ";\n" + locations +
           "}\n"
           "server { listen 127.0.0.1:8445 ssl; server_name _; ssl_certificate " +
           pki.path("oth.pem") + "; ssl_certificate_key " + pki.path("oth.key") + ";\n" + locations +
           "}\n}\n";
}

// Every peer at once, in a folder of its own; the files nginx serves under www/.
class peers {
public:
    bool start(bool proxies = false, bool websocket = false) {
        if (!pki_.make()) {
            return false;
        }
        pki_.trust();
        std::string d = dir_.path();
        if (shell("mkdir -p " + d + "/tmp " + d + "/www/app " + d + "/www/x").status != 0 ||
            !write_file(d + "/www/index.html", "root index\n") ||
            !write_file(d + "/www/app/index.html", "app index\n") ||
            !write_file(d + "/www/x/file.txt", "x file\n") ||
            !write_file(d + "/nginx.conf", nginx_conf(d, pki_))) {
            return false;
        }
        bool ok =
            nginx_.start({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out") &&
            fault_.start({"/usr/bin/python3", support_file("fault_upstream.py"), std::to_string(kFault)},
                         d + "/fault.out");
        if (ok && proxies) {
            ok = write_file(d + "/open.conf", tinyproxy_conf(kProxyOpen, false)) &&
                 write_file(d + "/auth.conf", tinyproxy_conf(kProxyAuth, true)) &&
                 open_.start({"/usr/bin/tinyproxy", "-d", "-c", d + "/open.conf"}, d + "/open.out") &&
                 auth_.start({"/usr/bin/tinyproxy", "-d", "-c", d + "/auth.conf"}, d + "/auth.out");
        }
        if (ok && websocket) {
            ok = ws_.start({"/usr/bin/python3", support_file("ws_echo.py"), std::to_string(kWebSocket)},
                           d + "/ws.out");
        }
        ok = ok && await_port(kNginxPlain) && await_port(kNginxTls) && await_port(kNginxV6, "::1") &&
             await_port(kFault);
        if (ok && proxies) {
            ok = await_port(kProxyOpen) && await_port(kProxyAuth);
        }
        if (ok && websocket) {
            ok = await_port(kWebSocket);
        }
        return ok;
    }
    const test_pki& pki() const { return pki_; }
    std::string log() const {
        return nginx_.output() + read_file(dir_.file("error.log")) + fault_.output() + open_.output() +
               ws_.output();
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    static std::string tinyproxy_conf(uint16_t port, bool auth) {
        return "Port " + std::to_string(port) +
               "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\nConnectPort 8444\n"
               "LogLevel Warning\n" +
               (auth ? "BasicAuth user secret\n" : "");
    }

    temp_dir dir_;
    test_pki pki_;
    peer_process nginx_, fault_, open_, auth_, ws_;
};

}  // namespace keldon::test
