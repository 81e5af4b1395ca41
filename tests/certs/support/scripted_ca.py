#!/usr/bin/python3
# A scripted ACME certificate authority for what pebble never sends. Three HTTPS listeners on
# 127.0.0.1 (ports chosen by the system, printed as one JSON line on standard output):
#   main     the CA; trusted by the test
#   other    a second trusted origin: counts what reaches it, answers nothing useful
#   untrusted the CA again, under a certificate of another authority
# The first path segment names a scenario (a "~" and anything after it only tell runs of one
# scenario apart); its directory is /<scenario>/directory. Every
# scenario follows the same happy road (account, order, an authorization already valid,
# finalize, certificate) unless its name says where it breaks. GET /_hits/<scenario> gives
# the requests seen per resource as JSON.
#
# Arguments: cert key other_cert other_key ca_cert ca_key workdir
import base64
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time

cert, key, untrusted_cert, untrusted_key, ca_cert, ca_key, workdir = sys.argv[1:8]
ports = {}
hits = {}
lock = threading.Lock()
nonce_counter = [0]

PROBLEM = "application/problem+json; charset=utf-8"


def count(scenario, resource):
    with lock:
        per = hits.setdefault(scenario, {})
        per[resource] = per.get(resource, 0) + 1
        return per[resource]


def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def sign(csr_der, scenario):
    base = os.path.join(workdir, scenario + "-" + str(count(scenario, "_sign")))
    with open(base + ".der", "wb") as f:
        f.write(csr_der)
    subprocess.run(["openssl", "req", "-inform", "DER", "-in", base + ".der", "-out", base + ".csr"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_cert, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "30", "-out", base + ".pem"], check=True, capture_output=True)
    with open(base + ".pem") as f:
        leaf = f.read()
    with open(ca_cert) as f:
        return leaf + f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def base(self):
        return "https://127.0.0.1:%d/%s/" % (self.server.server_address[1], self.scenario)

    def nonce(self):
        with lock:
            nonce_counter[0] += 1
            return "nonce-%d" % nonce_counter[0]

    def answer(self, status, body=b"", ctype="application/json", headers=(), nonce=True):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        if nonce:
            self.send_header("Replay-Nonce", self.nonce())
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def problem(self, status, kind, detail):
        self.answer(status, {"type": kind, "detail": detail}, PROBLEM)

    def route(self):
        parts = self.path.strip("/").split("/")
        if parts[0] == "_hits":
            with lock:
                return self.answer(200, hits.get(parts[1], {}), nonce=False)
        if self.server.role == "other":
            count(parts[0], "other:" + "/".join(parts[1:]))
            return self.answer(404, "nothing here", "text/plain")
        self.scenario = parts[0]
        self.kind = parts[0].split("~")[0]
        resource = "/".join(parts[1:])
        seen = count(self.scenario, resource)
        payload = None
        if self.command == "POST":
            length = int(self.headers.get("Content-Length", "0"))
            jws = json.loads(self.rfile.read(length) or b"{}")
            payload = b64d(jws.get("payload", "")) if jws.get("payload") else b""
        return getattr(self, "on_" + resource.replace("/", "_"), self.not_found)(seen, payload)

    def not_found(self, seen, payload):
        self.answer(404, "<html>not found</html>", "text/html")

    do_GET = do_HEAD = do_POST = route

    # ---- the resources -------------------------------------------------------------------

    def on_directory(self, seen, payload):
        s, b = self.kind, self.base()
        if s == "html-directory":
            return self.answer(200, "<html><body>Welcome</body></html>", "text/html")
        if s == "silent":
            time.sleep(60)  # a CA that never answers
            return
        if s == "huge-body":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(20 * 1024 * 1024))
            self.end_headers()
            try:
                for _ in range(20 * 16):
                    self.wfile.write(b" " * 65536)
            except OSError:
                pass
            return
        if s == "endless-header":
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Endless: ")
                for _ in range(4096):
                    self.wfile.write(b"a" * 4096)
            except OSError:
                pass
            return
        if s == "mid-body-close":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"newNonce\"")
            self.wfile.flush()
            self.close_connection = True
            return
        if s == "http-redirect":
            return self.answer(302, "", headers=[("Location", "http://127.0.0.1:%d/%s/directory" % (ports["main"], s))])
        if s == "endless-redirect":
            return self.answer(302, "", headers=[("Location", b + "directory")])
        if s == "deep-json":
            return self.answer(200, '{"newNonce":' + "[" * 100000 + "]" * 100000 + "}")
        directory = {"newNonce": b + "nonce", "newAccount": b + "account", "newOrder": b + "order",
                     "meta": {"termsOfService": b + "terms"}}
        if s == "no-newaccount":
            del directory["newAccount"]
        self.answer(200, directory)

    def on_nonce(self, seen, payload):
        self.answer(200, "", None)

    def on_account(self, seen, payload):
        s = self.kind
        if s == "badnonce-once" and seen == 1:
            return self.problem(400, "urn:ietf:params:acme:error:badNonce", "Stale nonce")
        if s == "account-problem":
            return self.problem(403, "urn:ietf:params:acme:error:unauthorized", "Account creation refused")
        if s == "post-redirect":
            return self.answer(307, "", headers=[("Location", "https://127.0.0.1:%d/%s/account" % (ports["other"], s))])
        headers = [] if s == "no-location" else [("Location", self.base() + "acct/1")]
        self.answer(201, {"status": "valid"}, headers=headers)

    def on_acct_1(self, seen, payload):
        self.answer(200, {"status": "valid"})

    def on_order(self, seen, payload):
        s, b = self.kind, self.base()
        if s == "order-problem":
            return self.problem(403, "urn:ietf:params:acme:error:rejectedIdentifier", "Name refused")
        if s == "badnonce-twice":
            return self.problem(400, "urn:ietf:params:acme:error:badNonce", "Stale nonce")
        if s == "not-found":
            return self.not_found(seen, payload)
        names = [i["value"] for i in json.loads(payload)["identifiers"]]
        order = {"status": "pending", "identifiers": [{"type": "dns", "value": n} for n in names],
                 "authorizations": [b + "authz/1"], "finalize": b + "finalize"}
        if s == "no-finalize":
            del order["finalize"]
        self.answer(201, order, headers=[("Location", b + "order/1")])

    def on_authz_1(self, seen, payload):
        s, b = self.kind, self.base()
        identifier = {"type": "ip" if s == "non-dns" else "dns", "value": "site.example.test"}
        if s == "tls-alpn-only":
            challenges = [{"type": "tls-alpn-01", "status": "pending", "url": b + "chall/1", "token": "t1"}]
            return self.answer(200, {"status": "pending", "identifier": identifier, "challenges": challenges})
        if s == "http-fails":
            with lock:
                tested = hits.get(self.scenario, {}).get("chall/1", 0) > 0
            http = {"type": "http-01", "status": "pending", "url": b + "chall/1", "token": "t1"}
            dns = {"type": "dns-01", "status": "pending", "url": b + "chall/2", "token": "t2"}
            if tested:
                http["status"] = "invalid"
                http["error"] = {"type": "urn:ietf:params:acme:error:connection", "detail": "Connection refused"}
            return self.answer(200, {"status": "invalid" if tested else "pending", "identifier": identifier,
                                     "challenges": [http, dns]})
        if s == "pending":
            challenges = [{"type": "http-01", "status": "pending", "url": b + "chall/1", "token": "t1"}]
            return self.answer(200, {"status": "pending", "identifier": identifier, "challenges": challenges})
        challenges = [{"type": "http-01", "status": "valid", "url": b + "chall/1", "token": "t1"}]
        self.answer(200, {"status": "valid", "identifier": identifier, "challenges": challenges})

    def on_chall_1(self, seen, payload):
        self.answer(200, {"status": "pending"})

    def on_finalize(self, seen, payload):
        csr = b64d(json.loads(payload)["csr"])
        self.chain = sign(csr, self.scenario)
        with lock:
            chains[self.scenario] = self.chain
        self.answer(200, {"status": "valid", "certificate": self.base() + "cert"})

    def on_order_1(self, seen, payload):
        s = self.kind
        if s == "poll-no-status":
            return self.answer(200, {"certificate": self.base() + "cert"})
        if s == "order-invalid":
            return self.answer(200, {"status": "invalid",
                                     "error": {"type": "urn:ietf:params:acme:error:caa", "detail": "CAA forbids"}})
        self.answer(200, {"status": "valid", "certificate": self.base() + "cert"})

    def on_cert(self, seen, payload):
        s = self.kind
        with lock:
            chain = chains.get(self.scenario, "")
        if s == "chain-not-pem":
            chain = "this is no certificate\n"
        elif s == "chain-other-key":
            with open(ca_cert) as f:
                chain = f.read()
        self.answer(200, chain, "application/pem-certificate-chain")


chains = {}


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def listen(role, cert_file, key_file):
    server = Server(("127.0.0.1", 0), Handler)
    server.role = role
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    ports[role] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()


listen("main", cert, key)
listen("other", cert, key)
listen("untrusted", untrusted_cert, untrusted_key)
print(json.dumps(ports), flush=True)
threading.Event().wait()
