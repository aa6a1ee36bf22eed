"""The platform's cloud-drive service on "/var/run/cloud_storage_dav.socket"
(re-rooted under --root).

Scenario section "cloud":

    "cloud": {
      "salt": "<service salt>", "key": "<cloud-drive key>",
      "max_age_ms": 600000,
      "links": {"<fid>": {<the "data" object of the answer>}},
      "codes": {"<fid>": [3, "expired"]}
    }

Route: POST /cloud-storage/v1/play/getDirectLink with the JSON body
{"cloud_storage_type","mount_path","fid","pick_code","path_in_dav","ip",
"header"}. When `salt` and `key` are set, the "authx" header must carry a
valid signature: sign = md5(salt_path_nonce_timestamp_md5(body)_key), with
the timestamp (Unix ms) not older than `max_age_ms`; otherwise 401. Answers
{"code":0,"msg":"","data":links[fid]}; a fid under `codes` gets that code and
message without data; an unknown fid gets code 0 with empty data (no
file_link). Faults under "cloud:<fid>": `delay_s`, `status` (answered with an
empty body), `body_raw`.

Journal: {"service":"cloud","fid","ip","pick_code","mount_path",
"path_in_dav","header","signOk"} per request; secrets are never written.

The drive behind the links (sub-section "drive", optional):

    "cloud": {..., "drive": {
      "files": {"/d/one.mkv": "<text>" or {"pattern": 1000}},
      "require": {"Referer": "https://drive.example/"}
    }}

An HTTP/1.1 server on 127.0.0.1 (a free port, written to ROOT/drive.port
before the stand-in is ready); the text "{drive}" in a link's data becomes
"http://127.0.0.1:<port>". GET and HEAD of a listed path answer its bytes
({"pattern": N}: N bytes "abc...zabc..."): a single range "bytes=A-B",
"bytes=A-" or "bytes=-N" gets 206 with Content-Range (416 past the end),
no Range the whole file with 200. A request without every `require` header
(value equal) gets 403; an unlisted path 404. Connections are kept.
Faults under "drive:<path>": `status` (that status, empty body), `drop`
(close at once), `stall_after` N (the head and N bytes of the body, then
nothing until the client closes, at most 60 s). Journal per request:
{"service":"drive","method","path","range","headerNames","requiredOk",
"status","fault"}; a stalled answer adds {"event":"drive_closed","path",
"stalled_s"} once the client hung up.
"""

import hashlib
import http.server
import json
import os
import select
import socket
import socketserver
import threading
import time
import urllib.parse

import standin

ROUTE = "/cloud-storage/v1/play/getDirectLink"


def md5(data):
    return hashlib.md5(data if isinstance(data, bytes) else data.encode("utf-8")).hexdigest()


class _Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


@standin.service("cloud")
class Cloud:
    def __init__(self, ctx, section):
        self.ctx = ctx
        self.section = section
        self.server = None
        self.thread = None
        self.drive = None

    def sign_ok(self, path, body, authx):
        salt, key = self.section.get("salt"), self.section.get("key")
        if not salt or not key:
            return True
        fields = urllib.parse.parse_qs(authx or "")
        try:
            nonce = int(fields["nonce"][0])
            timestamp = int(fields["timestamp"][0])
            sign = fields["sign"][0]
        except (KeyError, ValueError, IndexError):
            return False
        if time.time() * 1000 - timestamp > self.section.get("max_age_ms", 600000):
            return False
        text = "%s_%s_%d_%d_%s_%s" % (salt, path, nonce, timestamp, md5(body), key)
        return sign == md5(text)

    def start(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def address_string(self):
                return "unix"

            def log_message(self, *args):
                pass

            def reply(self, status, body, ctype="application/json"):
                data = body.encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                path = urllib.parse.urlsplit(self.path).path
                if path != ROUTE:
                    self.reply(404, "")
                    return
                ok = service.sign_ok(path, body, self.headers.get("authx"))
                try:
                    req = json.loads(body or b"null") or {}
                except ValueError:
                    req = {}
                fid = str(req.get("fid", ""))
                service.ctx.journal.write({"service": "cloud", "fid": fid, "ip": req.get("ip"),
                                           "pick_code": req.get("pick_code"), "mount_path": req.get("mount_path"),
                                           "path_in_dav": req.get("path_in_dav"), "header": req.get("header"),
                                           "signOk": ok})
                if not ok:
                    self.reply(401, "invalid sign", "text/plain")
                    return
                fault = service.ctx.faults.take("cloud:" + fid) or {}
                if fault.get("delay_s"):
                    time.sleep(float(fault["delay_s"]))
                if "status" in fault:
                    self.reply(int(fault["status"]), "")
                    return
                if "body_raw" in fault:
                    self.reply(200, fault["body_raw"])
                    return
                codes = service.section.get("codes") or {}
                if fid in codes:
                    code, msg = codes[fid]
                    self.reply(200, json.dumps({"code": code, "msg": msg}))
                    return
                data = (service.section.get("links") or {}).get(fid, {})
                text = json.dumps({"code": 0, "msg": "", "data": data}, ensure_ascii=False)
                if service.drive:
                    text = text.replace("{drive}", "http://127.0.0.1:%d" % service.drive.port)
                self.reply(200, text)

        path = self.ctx.path(self.section.get("path", "/var/run/cloud_storage_dav.socket"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        self.server = _Server(path, Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, name="cloud", daemon=True)
        self.thread.start()
        if isinstance(self.section.get("drive"), dict):
            self.drive = Drive(self.ctx, self.section["drive"])
            self.drive.start()

    def stop(self):
        if self.drive:
            self.drive.stop()
        if self.server:
            self.server.shutdown()
            self.server.server_close()


def drive_bytes(body):
    if isinstance(body, dict):
        n = int(body.get("pattern", 0))
        return bytes(ord("a") + i % 26 for i in range(n))
    return str(body).encode("utf-8")


def parse_range(value, size):
    """(first, last) of a single byte range, "all" without one, None when
    it cannot be satisfied."""
    if not value.startswith("bytes=") or "," in value:
        return "all"
    first, _, last = value[len("bytes="):].strip().partition("-")
    try:
        if first == "":
            n = int(last)
            if n <= 0 or size == 0:
                return None
            return max(0, size - n), size - 1
        a = int(first)
        b = int(last) if last else size - 1
    except ValueError:
        return "all"
    if a >= size or b < a:
        return None
    return a, min(b, size - 1)


class _TcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class Drive:
    """The drive's HTTP server that the direct links point at."""

    def __init__(self, ctx, section):
        self.ctx = ctx
        self.section = section
        self.server = None
        self.port = 0

    def start(self):
        drive = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.answer(head=True)

            def do_GET(self):
                self.answer(head=False)

            def answer(self, head):
                path = urllib.parse.urlsplit(self.path).path
                files = drive.section.get("files") or {}
                require = drive.section.get("require") or {}
                required_ok = all(self.headers.get(k) == v for k, v in require.items())
                fault = drive.ctx.faults.take("drive:" + path) or {}
                log = {"service": "drive", "method": self.command, "path": path,
                       "range": self.headers.get("Range"), "headerNames": list(self.headers.keys()),
                       "requiredOk": required_ok, "fault": bool(fault)}
                if fault.get("drop"):
                    log["status"] = 0
                    drive.ctx.journal.write(log)
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if "status" in fault:
                    return self.bare(int(fault["status"]), log)
                if path not in files:
                    return self.bare(404, log)
                if not required_ok:
                    return self.bare(403, log)
                body = drive_bytes(files[path])
                got = parse_range(self.headers.get("Range", ""), len(body))
                if got is None:
                    return self.bare(416, log, {"Content-Range": "bytes */%d" % len(body)})
                status, extra = 200, {}
                if got != "all":
                    status = 206
                    extra["Content-Range"] = "bytes %d-%d/%d" % (got[0], got[1], len(body))
                    body = body[got[0]:got[1] + 1]
                log["status"] = status
                drive.ctx.journal.write(log)
                self.send_response(status)
                self.send_header("Content-Type", "video/x-matroska")
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("Content-Length", str(len(body)))
                for k, v in extra.items():
                    self.send_header(k, v)
                self.end_headers()
                if head:
                    return
                if "stall_after" in fault:
                    self.wfile.write(body[:int(fault["stall_after"])])
                    self.wfile.flush()
                    self.stall(path)
                    return
                self.wfile.write(body)

            def bare(self, status, log, headers=None):
                log["status"] = status
                drive.ctx.journal.write(log)
                self.send_response(status)
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def stall(self, path):
                """Sends nothing more; notes when the client hangs up."""
                started = time.time()
                self.close_connection = True
                while time.time() - started < 60:
                    ready, _, _ = select.select([self.connection], [], [], 0.05)
                    if ready:
                        try:
                            if not self.connection.recv(65536):
                                break
                        except OSError:
                            break
                drive.ctx.journal.write({"event": "drive_closed", "path": path,
                                         "stalled_s": round(time.time() - started, 3)})

        self.server = _TcpServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        with open(os.path.join(self.ctx.root, "drive.port"), "w") as f:
            f.write("%d\n" % self.port)
        threading.Thread(target=self.server.serve_forever, name="drive", daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
