#!/usr/bin/python3
"""A storage server's web login over HTTPS, for the disk client's tests.

Usage: login_server.py CERT KEY CONFIG_FILE RECORD_FILE [CLIENT_CA]

With CLIENT_CA every connection must present a client certificate that it
issued (a self-signed client certificate names itself).

CONFIG_FILE holds a JSON object and is read again for every request, so a
test can change the answers between logins.

Pages (below the configured prefix, "/sso" by default):
  POST|GET <prefix>/login/login.go      the login page: sets the session cookie
                                        (JSESSIONID, Path=<prefix>) and a remembered
                                        identity-provider cookie, and shows a form that
                                        posts ad=clientLoginResponse back here
                                        (with "autoSubmit", the page presses its button)
  POST <prefix>/login/login.go with "sso=false&logout=true" in the body
                                        the exchange: answers the configured XML when
                                        the request carries the session cookie, else 403
  GET  <prefix>/login/passwordwarning.go
                                        a page with a "newpassword" field
  GET  /elsewhere                       a page that says where it is
Every request is appended to RECORD_FILE as one JSON line (method, path,
query, headers, body). The port is printed on standard output as "PORT <n>";
the server stops when its standard input closes.
"""

import html
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

CONFIG_FILE = None
RECORD = None
RECORD_LOCK = threading.Lock()


def page(title, body):
    return ("<!DOCTYPE html><html><head><title>%s</title></head><body>%s</body></html>"
            % (html.escape(title), body)).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        url = urllib.parse.urlsplit(self.path)
        entry = {"method": self.command, "path": url.path, "query": url.query,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": body}
        with RECORD_LOCK:
            with open(RECORD, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send(self, status, body, content_type="text/html; charset=utf-8", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.handle_request("")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.handle_request(self.rfile.read(length).decode("utf-8", "replace"))

    def handle_request(self, body):
        self.record(body)
        with open(CONFIG_FILE) as f:
            CONFIG = json.load(f)
        prefix = CONFIG.get("prefix", "/sso")
        path = urllib.parse.urlsplit(self.path).path
        session = CONFIG["session"]
        if path == prefix + "/login/login.go" and "sso=false&logout=true" in body:
            cookies = self.headers.get("Cookie") or ""
            if "JSESSIONID=" + session not in [c.strip() for c in cookies.split(";")]:
                return self.send(403, b"no session")
            headers = []
            if "deviceConfig" in CONFIG:
                headers.append(("X-OV-Device-Config", CONFIG["deviceConfig"]))
            return self.send(CONFIG.get("status", 200), CONFIG["answer"].encode(),
                             "text/xml; charset=utf-8", headers)
        if path == prefix + "/login/login.go":
            form = ('<form id="login" method="POST" action="%s/login/login.go">'
                    '<input type="hidden" name="ad" value="clientLoginResponse">'
                    '<input id="user" name="user" value="%s">'
                    '<input id="go" type="submit" value="Sign in"></form>'
                    % (prefix, html.escape(CONFIG.get("user", ""))))
            if CONFIG.get("autoSubmit"):
                # As a user would: the button, so the form's submit event fires.
                form += "<script>document.getElementById('go').click();</script>"
            headers = [("Set-Cookie", "JSESSIONID=%s; Path=%s; Secure; HttpOnly" % (session, prefix)),
                       ("Set-Cookie", "idp=remembered; Max-Age=3600; Path=/; Secure")]
            return self.send(200, page("Sign in", form), headers=headers)
        if path == prefix + "/login/passwordwarning.go":
            return self.send(200, page("Password", '<input name="newpassword" value="%s">'
                                       % html.escape(CONFIG.get("fieldPassword", ""))))
        if path == "/elsewhere":
            return self.send(200, page("Elsewhere", "elsewhere"))
        return self.send(404, page("Not found", "not found"))


def main():
    global CONFIG_FILE, RECORD
    cert, key, CONFIG_FILE, RECORD = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if len(sys.argv) > 5:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(cafile=sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
