#!/usr/bin/python3
"""A scripted stand-in for the storage server.

It speaks enough WebDAV for the disk client plus the server's private
extensions: the "X-OV-" request and response headers, quota, write checks,
read-only and lock flags, publications and the redirect to a web login. It
records every request it receives so that tests can pin them, and it answers
canned responses that a test scripts in advance.

Control requests go to paths below /__fake/ and are not recorded:
  POST /__fake/config    JSON object merged into the configuration
  POST /__fake/script    JSON list of canned responses, appended
  POST /__fake/tree      JSON {path: {"dir": bool, "data": text, "props": {name: text}}}
  GET  /__fake/requests  JSON list of the recorded requests
  POST /__fake/clear     forget the recorded requests
The port is printed on standard output as "PORT <n>". The server stops when
its standard input closes, so a crashed test never leaves it behind.
"""

import base64
import email.utils
import hashlib
import http.server
import json
import sys
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ET

DAV = "DAV:"


class Node:
    def __init__(self, is_dir, data=b""):
        self.is_dir = is_dir
        self.data = data
        self.props = {}
        self.created = time.time()
        self.modified = time.time()
        self.readonly = 0
        self.lock = None  # {"token", "owner", "scope", "timeout"}


class State:
    def __init__(self):
        self.mutex = threading.Lock()
        self.tree = {"/": Node(True)}
        self.requests = []
        self.script = []
        self.config = {
            "namespace": "http://tamber.invalid/ns/",
            "version": "4.0",
            "options_headers": {},
            "user": None,
            "password": None,
            "redirect": None,
            "quota": None,
            "writable": None,
            "defaults": {},
            "public_key": "pubkey0001",
            "lock_owner": None,
            "failing_properties": [],
            "refused_extensions": [],
            "connection_close": False,
        }


STATE = State()


def normalise(path):
    path = urllib.parse.unquote(urllib.parse.urlsplit(path).path)
    if len(path) > 1:
        path = path.rstrip("/")
    return path or "/"


def parent_of(path):
    return path.rsplit("/", 1)[0] or "/"


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def iso_date(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    # ----- plumbing

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def header(self, name):
        return self.headers.get(name)

    def has_header(self, name):
        return name.lower() in (key.lower() for key in self.headers.keys())

    def answer(self, status, headers=None, body=b"", head_only=False):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        if STATE.config.get("connection_close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if body and not head_only:
            self.wfile.write(body)

    def dispatch(self):
        body = self.read_body()
        target = self.path
        if target.startswith("/__fake/"):
            return self.control(target, body)
        with STATE.mutex:
            STATE.requests.append({
                "method": self.command,
                "path": target,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            canned = self.take_canned(target)
        if canned is not None:
            return self.play(canned)
        if not self.authorised():
            return
        with STATE.mutex:
            handler = getattr(self, "dav_" + self.command.upper(), None)
            if handler is None:
                return self.answer(405)
            return handler(normalise(target), body)

    def take_canned(self, target):
        for index, entry in enumerate(STATE.script):
            if entry.get("method", self.command) != self.command:
                continue
            if "path" in entry and normalise(entry["path"]) != normalise(target):
                continue
            times = entry.get("times", 1)
            if times <= 1:
                del STATE.script[index]
            else:
                entry["times"] = times - 1
            return entry
        return None

    def play(self, entry):
        if entry.get("hang"):
            # Never answer: wait until the client gives up and closes.
            self.close_connection = True
            deadline = time.time() + entry.get("hang_seconds", 60)
            while time.time() < deadline:
                try:
                    if not self.rfile.peek(1):
                        break
                except Exception:
                    break
                time.sleep(0.05)
            return
        headers = dict(entry.get("headers", {}))
        self.answer(entry.get("status", 200), headers, entry.get("body", ""), self.command == "HEAD")

    def authorised(self):
        config = STATE.config
        if not config["user"] and not config["redirect"]:
            return True
        given = self.header("Authorization") or ""
        if config["user"] and given.startswith("Basic "):
            pair = base64.b64decode(given[6:]).decode("utf-8", "replace")
            if pair == f"{config['user']}:{config['password']}":
                return True
        headers = {}
        if config["redirect"]:
            headers["X-OV-Redirect"] = config["redirect"]
        else:
            headers["WWW-Authenticate"] = 'Basic realm="fake"'
        self.answer(401, headers)
        return False

    def control(self, target, body):
        with STATE.mutex:
            if target == "/__fake/config":
                STATE.config.update(json.loads(body))
            elif target == "/__fake/script":
                STATE.script.extend(json.loads(body))
            elif target == "/__fake/tree":
                for path, wanted in json.loads(body).items():
                    node = Node(wanted.get("dir", False), wanted.get("data", "").encode("utf-8"))
                    node.props.update(wanted.get("props", {}))
                    node.readonly = wanted.get("readonly", 0)
                    STATE.tree[normalise(path)] = node
            elif target == "/__fake/requests":
                return self.answer(200, {"Content-Type": "application/json"}, json.dumps(STATE.requests))
            elif target == "/__fake/clear":
                STATE.requests.clear()
            else:
                return self.answer(404)
        self.answer(204)

    # ----- WebDAV

    def dav_OPTIONS(self, path, body):
        headers = {"DAV": "1,2", "Allow": "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK, ACL"}
        if STATE.config["version"]:
            headers["X-OV-Tamber-Version"] = STATE.config["version"]
        headers.update(STATE.config["options_headers"])
        self.answer(200, headers)

    def lock_xml(self, node, path):
        lock = node.lock
        if not lock:
            return ""
        return (f"<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:{lock['scope']}/></D:lockscope>"
                f"<D:depth>0</D:depth><D:owner>{lock['owner']}</D:owner><D:timeout>Second-{lock['timeout']}</D:timeout>"
                f"<D:locktoken><D:href>{lock['token']}</D:href></D:locktoken></D:activelock>")

    def property_value(self, path, node, ns, name):
        """The XML content of one property, or None when the item lacks it."""
        if ns == DAV:
            if name == "resourcetype":
                return "<D:collection/>" if node.is_dir else ""
            if name == "getcontentlength" and not node.is_dir:
                return str(len(node.data))
            if name == "getlastmodified":
                return http_date(node.modified)
            if name == "creationdate":
                return iso_date(node.created)
            if name == "displayname":
                return xml_escape(path.rsplit("/", 1)[-1])
            if name == "lockdiscovery":
                return self.lock_xml(node, path)
            return None
        if name == "readonly":
            return str(2 if node.lock else node.readonly)
        if name.lower() == "md5" and not node.is_dir and "md5" not in node.props:
            return hashlib.md5(node.data).hexdigest()
        if name in node.props:
            return xml_escape(node.props[name])
        return None

    def response_xml(self, path, node, wanted):
        href = urllib.parse.quote(path) + ("/" if node.is_dir and path != "/" else "")
        found, missing = [], []
        ns = STATE.config["namespace"]
        if wanted is None:
            wanted = [(DAV, n) for n in ("resourcetype", "getcontentlength", "getlastmodified", "creationdate", "lockdiscovery")]
            wanted += [(ns, n) for n in node.props]
        for space, name in wanted:
            value = self.property_value(path, node, space, name)
            prefix = "D" if space == DAV else "Z"
            if value is None:
                missing.append(f"<{prefix}:{name}/>")
            else:
                found.append(f"<{prefix}:{name}>{value}</{prefix}:{name}>")
        out = f"<D:response><D:href>{href}</D:href>"
        if found:
            out += f"<D:propstat><D:prop>{''.join(found)}</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
        if missing:
            out += f"<D:propstat><D:prop>{''.join(missing)}</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
        return out + "</D:response>"

    def multistatus(self, responses, headers=None):
        ns = STATE.config["namespace"]
        body = (f'<?xml version="1.0" encoding="utf-8"?>\n<D:multistatus xmlns:D="DAV:" xmlns:Z="{ns}">'
                + "".join(responses) + "</D:multistatus>")
        all_headers = {"Content-Type": 'application/xml; charset="utf-8"'}
        all_headers.update(headers or {})
        self.answer(207, all_headers, body)

    def dav_PROPFIND(self, path, body):
        node = STATE.tree.get(path)
        if node is None:
            return self.answer(404)
        headers = {}
        if self.has_header("X-OV-CHECK-WRITABLE") and STATE.config["writable"] is not None:
            headers["X-OV-CHECK-WRITABLE"] = STATE.config["writable"]
        if self.has_header("X-OV-GET-QUOTA") and STATE.config["quota"] is not None:
            headers["X-OV-GET-QUOTA"] = STATE.config["quota"]
        if self.has_header("X-OV-QUERY-UPLOAD"):
            limit = STATE.config.get("upload_limit")
            asked = int(self.header("X-OV-QUERY-UPLOAD") or 0)
            headers["X-OV-QUERY-UPLOAD"] = "false" if limit is not None and asked > limit else "true"
        if self.has_header("X-OV-QUERY-DEFAULT-PROP"):
            props = "".join(f"<Z:{k}>{xml_escape(v)}</Z:{k}>" for k, v in STATE.config["defaults"].items())
            href = urllib.parse.quote(path)
            return self.multistatus([f"<D:response><D:href>{href}</D:href><D:propstat><D:prop>{props}</D:prop>"
                                     "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"], headers)
        wanted = None
        if body.strip():
            root = ET.fromstring(body)
            prop = root.find("{DAV:}prop")
            if prop is not None:
                wanted = [split_tag(child.tag) for child in prop]
        responses = [self.response_xml(path, node, wanted)]
        if node.is_dir and self.header("Depth") != "0":
            for child_path, child in sorted(STATE.tree.items()):
                if child_path != path and parent_of(child_path) == path:
                    responses.append(self.response_xml(child_path, child, wanted))
        self.multistatus(responses, headers)

    def dav_PROPPATCH(self, path, body):
        node = STATE.tree.get(path)
        if node is None:
            return self.answer(404)
        root = ET.fromstring(body)
        results = []
        failing = STATE.config["failing_properties"]
        headers = {}
        for section in root:
            kind = split_tag(section.tag)[1]
            for prop in section.iter("{DAV:}prop"):
                for child in prop:
                    space, name = split_tag(child.tag)
                    if name in failing:
                        results.append((name, "403 Forbidden"))
                        continue
                    if kind == "set":
                        node.props[name] = child.text or ""
                    else:
                        node.props.pop(name, None)
                    results.append((name, "200 OK"))
        if self.has_header("X-OV-SET-PUBLIC") or self.has_header("X-OV-CHANGE-PUBLIC"):
            key = node.props.get("publicaddress") or STATE.config["public_key"]
            node.props["publicaddress"] = key
            headers["X-OV-SET-PUBLIC"] = key
        if self.has_header("X-OV-CANCEL-PUBLIC"):
            node.props.pop("publicaddress", None)
        if self.has_header("X-OV-FILEEXPIRE"):
            headers["X-OV-FILEEXPIRE"] = "done"
        stats = "".join(f"<D:propstat><D:prop><Z:{name}/></D:prop><D:status>HTTP/1.1 {status}</D:status></D:propstat>"
                        for name, status in results)
        href = urllib.parse.quote(path)
        self.multistatus([f"<D:response><D:href>{href}</D:href>{stats}</D:response>"], headers)

    def submitted_token(self):
        text = self.header("If") or ""
        start = text.rfind("(<")
        return text[start + 2:text.find(">", start)] if start >= 0 else None

    def dav_LOCK(self, path, body):
        node = STATE.tree.get(path)
        if node is None:
            return self.answer(404)
        timeout = (self.header("Timeout") or "Second-3600").replace("Second-", "")
        if not body.strip():
            token = self.submitted_token()
            if not node.lock or node.lock["token"] != token:
                return self.answer(412)
            node.lock["timeout"] = timeout
        else:
            if node.lock:
                return self.answer(423)
            root = ET.fromstring(body)
            owner = root.find("{DAV:}owner")
            scope = root.find("{DAV:}lockscope")
            node.lock = {
                "token": "opaquelocktoken:" + str(uuid.uuid4()),
                "owner": STATE.config["lock_owner"] if STATE.config["lock_owner"] is not None else xml_escape(owner.text or "" if owner is not None else ""),
                "scope": split_tag(scope[0].tag)[1] if scope is not None and len(scope) else "exclusive",
                "timeout": timeout,
            }
        body = ('<?xml version="1.0" encoding="utf-8"?>\n<D:prop xmlns:D="DAV:"><D:lockdiscovery>'
                + self.lock_xml(node, path) + "</D:lockdiscovery></D:prop>")
        self.answer(200, {"Lock-Token": f"<{node.lock['token']}>", "Content-Type": "application/xml"}, body)

    def dav_UNLOCK(self, path, body):
        node = STATE.tree.get(path)
        if node is None:
            return self.answer(404)
        token = (self.header("Lock-Token") or "").strip("<>")
        if not node.lock or node.lock["token"] != token:
            return self.answer(409)
        node.lock = None
        self.answer(204)

    def dav_ACL(self, path, body):
        node = STATE.tree.get(path)
        if node is None:
            return self.answer(404)
        if self.has_header("X-OV-SET-READONLY"):
            node.readonly = 1
        elif self.has_header("X-OV-CANCEL-READONLY"):
            node.readonly = 0
        else:
            return self.answer(400)
        self.answer(200)

    def content_headers(self, node):
        return {"Last-Modified": http_date(node.modified), "X-OV-CreationDate": iso_date(node.created)}

    def dav_GET(self, path, body, head_only=False):
        node = STATE.tree.get(path)
        if node is None or node.is_dir:
            return self.answer(404, head_only=head_only)
        headers = self.content_headers(node)
        data = node.data
        if self.has_header("X-OV-Partial-MD5"):
            first, last = (int(x) for x in self.header("X-OV-Partial-MD5").replace("bytes=", "").split("-"))
            headers["X-OV-Partial-MD5"] = hashlib.md5(data[first:last + 1]).hexdigest()
        wanted = self.header("Range")
        if wanted and wanted.startswith("bytes="):
            first, _, last = wanted[6:].partition("-")
            first = int(first)
            last = int(last) if last else len(data) - 1
            if first >= len(data):
                return self.answer(416, {"Content-Range": f"bytes */{len(data)}"}, head_only=head_only)
            last = min(last, len(data) - 1)
            headers["Content-Range"] = f"bytes {first}-{last}/{len(data)}"
            return self.answer(206, headers, data[first:last + 1], head_only)
        self.answer(200, headers, data, head_only)

    def dav_HEAD(self, path, body):
        self.dav_GET(path, body, head_only=True)

    def write_refusal(self, path, node):
        extension = path.rsplit(".", 1)[-1] if "." in path.rsplit("/", 1)[-1] else ""
        if extension and extension in STATE.config["refused_extensions"]:
            self.answer(403, {"X-OV-REFUSAL-EXTENSION": extension})
            return True
        if node is not None and node.lock and self.submitted_token() != node.lock["token"]:
            self.answer(423)
            return True
        if node is not None and node.readonly:
            self.answer(403)
            return True
        return False

    def dav_PUT(self, path, body):
        if parent_of(path) not in STATE.tree:
            return self.answer(409)
        node = STATE.tree.get(path)
        if self.write_refusal(path, node):
            return
        created = node is None
        if created:
            node = STATE.tree[path] = Node(False)
        span = self.header("Content-Range")
        if span and self.has_header("X-OV-ENABLE-RESUME"):
            first = int(span.split(" ")[1].split("-")[0])
            node.data = node.data[:first] + body
        else:
            node.data = body
        node.modified = time.time()
        self.answer(201 if created else 204)

    def dav_DELETE(self, path, body):
        node = STATE.tree.get(path)
        if node is None:
            return self.answer(404)
        if node.lock and self.submitted_token() != node.lock["token"]:
            return self.answer(423)
        for key in [k for k in STATE.tree if k == path or k.startswith(path + "/")]:
            del STATE.tree[key]
        self.answer(204)

    def dav_MKCOL(self, path, body):
        if path in STATE.tree:
            return self.answer(405)
        if parent_of(path) not in STATE.tree:
            return self.answer(409)
        STATE.tree[path] = Node(True)
        self.answer(201)

    def transfer(self, path, keep_source):
        node = STATE.tree.get(path)
        if node is None:
            return self.answer(404)
        destination = normalise(self.header("Destination") or "")
        if parent_of(destination) not in STATE.tree:
            return self.answer(409)
        existed = destination in STATE.tree
        if existed and self.header("Overwrite") == "F":
            return self.answer(412)
        if not keep_source and self.write_refusal(destination, node):
            return
        moved = {k: v for k, v in STATE.tree.items() if k == path or k.startswith(path + "/")}
        for key, value in moved.items():
            target = destination + key[len(path):]
            if keep_source:
                copy = Node(value.is_dir, value.data)
                copy.props = dict(value.props)
                value = copy
            else:
                del STATE.tree[key]
            STATE.tree[target] = value
        self.answer(204 if existed else 201)

    def dav_MOVE(self, path, body):
        self.transfer(path, keep_source=False)

    def dav_COPY(self, path, body):
        self.transfer(path, keep_source=True)


def split_tag(tag):
    if tag.startswith("{"):
        space, name = tag[1:].split("}", 1)
        return space, name
    return "", tag


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"))


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    # Stop with the test: its end of our standard input closes when it exits.
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
