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
"""

import hashlib
import http.server
import json
import os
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
                self.reply(200, json.dumps({"code": 0, "msg": "", "data": data}, ensure_ascii=False))

        path = self.ctx.path(self.section.get("path", "/var/run/cloud_storage_dav.socket"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        self.server = _Server(path, Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, name="cloud", daemon=True)
        self.thread.start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
