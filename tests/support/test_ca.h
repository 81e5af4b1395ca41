// Test certificate authorities made with the openssl command in a temporary folder: roots,
// intermediates and server certificates (EC P-256, valid two days), as PEM files named
// after their stem ("a" -> a.key, a.pem).
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace keldon::test {

class TestCa {
public:
    TestCa() = default;
    ~TestCa() { remove(); }
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // Makes the folder. False when it cannot be made.
    bool create() {
        char tmpl[] = "/tmp/keldon-ca-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return false;
        }
        dir_ = tmpl;
        return true;
    }
    void remove() {
        if (!dir_.empty()) {
            std::system(("rm -rf '" + dir_ + "'").c_str());
            dir_.clear();
        }
    }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A self-signed root.
    bool make_root(const std::string& stem, const std::string& cn) {
        return run(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + stem +
            ".key -out " + stem + ".pem -days 2 -subj '/CN=" + cn +
            "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    }
    // A certificate signed by the CA of that stem: another CA, or a server certificate for
    // the name cn and the further names (comma-separated) as its subjectAltName entries,
    // each an IP entry when it is an address literal ("127.0.0.1", "::1"), else a DNS one.
    bool make_cert(const std::string& stem, const std::string& cn, const std::string& ca, bool is_ca,
                   const std::string& more_names = "") {
        std::ofstream(path(stem + ".ext"))
            << (is_ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                      : "subjectAltName=" + alt_names(more_names.empty() ? cn : cn + "," + more_names) +
                            "\nextendedKeyUsage=serverAuth\n");
        return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   stem + ".key -out " + stem + ".csr -subj '/CN=" + cn + "'") &&
               run("openssl x509 -req -in " + stem + ".csr -CA " + ca + ".pem -CAkey " + ca +
                   ".key -CAcreateserial -out " + stem + ".pem -days 2 -extfile " + stem + ".ext");
    }
    // Makes the library's default trust store (SSL_CERT_FILE, SSL_CERT_DIR) this root only.
    void trust(const std::string& root) const {
        setenv("SSL_CERT_FILE", path(root + ".pem").c_str(), 1);
        setenv("SSL_CERT_DIR", dir_.c_str(), 1);
    }
    static void untrust() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }

private:
    static std::string alt_names(const std::string& names) {
        std::string out;
        size_t at = 0;
        while (at <= names.size()) {
            size_t comma = names.find(',', at);
            std::string name = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            unsigned char bytes[16];
            bool ip =
                inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
            out += (out.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + name;
            if (comma == std::string::npos) {
                break;
            }
            at = comma + 1;
        }
        return out;
    }
    // Runs a command in the folder; its output goes to openssl.log there.
    bool run(const std::string& cmd) const {
        std::string full = "cd '" + dir_ + "' && " + cmd + " >>openssl.log 2>&1";
        return std::system(full.c_str()) == 0;
    }

    std::string dir_;
};

}  // namespace keldon::test
