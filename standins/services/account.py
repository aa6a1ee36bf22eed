"""Account, connect and app-center services: JSON over HTTP/1.1 on unix sockets.

Scenario sections (each enables one service):

    "account": {
      "path": "/var/run/zelk.accountsrv.sock",            (default)
      "status": {"token": "t", "account": "a", "status": 1,
                 "connectEntitlement": {"type": "pro", "endTime": 1700000000}},
      "oauth": {"client_id": "ABCDE12345",
                "client_secret": "0123456789abcdef0123456789abcdef",
                "codes": {"C1": "AT1"},                     authorisation code -> access token
                "users": {"AT1": {"username": "bob", "uid": 42, "is_admin": false}}}
    },
    "connect": {
      "path": "/var/run/zelk-connect.sock",               (default)
      "status": {"status": "online", "hyId": "HY1", "domain": "d.example"}
    },
    "appcenter": {
      "path": "/var/run/com.zelk.app.center.sock",         (default)
      "apps": {"media-app": [{"path": "/vol1/1000/Movies", "perm": 7,
                              "isEditable": true, "status": 0}]}
    }

Routes and answers (envelope {"code","msg","data"}):
- account POST /rpc/get-account-status, body {"detail": bool}: data = `status`
  ("status": null answers "data": null).
- account POST /oauthapi/token: HTTP basic auth must be client_id:client_secret
  (else HTTP 401); the body must be exactly {"grant_type":"authorization_code",
  "code":C,"redirect_uri":"http://127.0.0.1"} (else code 1000); a known code
  answers {"access_token": AT, "expires_in": 7200}, an unknown one code 1001.
- account POST /oauthapi/userinfo: header Authorization is the bare access token
  (no scheme word) and the body {}; a known token answers its user, anything
  else code 1002.
- connect POST /api/v1/hy/status: the body must be the JSON text null (else
  HTTP 400); data = `status`.
- appcenter GET /rpc/v1/sysconfig/app/auth-path?appName=N&notCheckPermission=B:
  data = {"list": apps[N]}; an unknown application answers code 3 without data.

Faults are keyed "<section>:<path>" (e.g. "account:/rpc/get-account-status")
and may hold `times`, `delay_s`, `status` (HTTP status, with `body_raw` or an
empty body), `code` and `msg` (an envelope with that code and no data),
`answer` (the whole JSON answer), `body_raw` (literal answer text, status 200
unless given) and `drop` (close without answering).

Journal lines: `service` (the section), `method`, `path`, `query` (name ->
value), `contentType`, `body` (the raw request text), `fault`; token requests
add `basicAuthOk`, userinfo requests `tokenOk` and `schemeless`. Credentials
themselves are never journalled.
"""

import base64
import json
import socket
import time
import urllib.parse

import standin

REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found",
           500: "Internal Server Error", 503: "Service Unavailable"}


def read_request(conn, buf):
    """One HTTP/1.1 request: (method, target, headers, body, rest) or None."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0") or "0")
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return method, target, headers, rest[:length], rest[length:]


def send(conn, status, body, content_type="application/json"):
    data = body.encode("utf-8") if isinstance(body, str) else body
    head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (
        status, REASONS.get(status, "Status"), content_type, len(data))
    conn.sendall(head.encode("latin-1") + data)


def envelope(code, msg, data=None, with_data=True):
    out = {"code": code, "msg": msg}
    if with_data:
        out["data"] = data
    return out


class HttpService:
    """One JSON-over-HTTP service on a unix socket; subclasses answer routes
    through `route(method, path, query, headers, body, log)` returning
    (status, answer object)."""

    section = ""
    default_path = ""

    def __init__(self, ctx, section):
        self.ctx = ctx
        self.config = section or {}
        self.listener = None

    def start(self):
        path = self.ctx.path(self.config.get("path", self.default_path))
        self.listener = standin.UnixListener(path, self._connection, self.section)

    def stop(self):
        if self.listener:
            self.listener.close()

    def _connection(self, conn):
        buf = b""
        while True:
            req = read_request(conn, buf)
            if req is None:
                return
            method, target, headers, body, buf = req
            url = urllib.parse.urlsplit(target)
            query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
            fault = self.ctx.faults.take("%s:%s" % (self.section, url.path))
            log = {"service": self.section, "method": method, "path": url.path, "query": query,
                   "contentType": headers.get("content-type", ""), "body": body.decode("utf-8", "replace"),
                   "fault": sorted(k for k in (fault or {}) if k != "times") or None}
            if fault and fault.get("delay_s"):
                time.sleep(float(fault["delay_s"]))
            if fault and fault.get("drop"):
                self.ctx.journal.write(log)
                conn.shutdown(socket.SHUT_RDWR)
                return
            status, answer = self.route(method, url.path, query, headers, body, log)
            self.ctx.journal.write(log)
            if fault:
                status, answer = self.apply(fault, status, answer)
            if isinstance(answer, (dict, list)) or answer is None:
                answer = json.dumps(answer, separators=(",", ":"))
            send(conn, status, answer)
            if headers.get("connection", "").lower() == "close":
                return

    @staticmethod
    def apply(fault, status, answer):
        if "answer" in fault:
            return int(fault.get("status", 200)), fault["answer"]
        if "body_raw" in fault:
            return int(fault.get("status", 200)), fault["body_raw"]
        if "code" in fault:
            return int(fault.get("status", 200)), envelope(int(fault["code"]), fault.get("msg", ""), with_data=False)
        if "status" in fault:
            return int(fault["status"]), ""
        return status, answer


@standin.service("account")
class AccountService(HttpService):
    section = "account"
    default_path = "/var/run/zelk.accountsrv.sock"

    def route(self, method, path, query, headers, body, log):
        if method != "POST":
            return 404, envelope(404, "not found", with_data=False)
        try:
            req = json.loads(body or b"null")
        except ValueError:
            return 400, envelope(400, "bad json", with_data=False)
        if path == "/rpc/get-account-status":
            return 200, envelope(0, "", self.config.get("status"))
        oauth = self.config.get("oauth") or {}
        if path == "/oauthapi/token":
            want = "Basic " + base64.b64encode(
                ("%s:%s" % (oauth.get("client_id", ""), oauth.get("client_secret", ""))).encode()).decode()
            log["basicAuthOk"] = headers.get("authorization", "") == want
            if not log["basicAuthOk"]:
                return 401, "unauthorized"
            keys = list(req) if isinstance(req, dict) else []
            if keys != ["grant_type", "code", "redirect_uri"] or req["grant_type"] != "authorization_code" \
                    or req["redirect_uri"] != "http://127.0.0.1":
                return 200, envelope(1000, "bad token request", with_data=False)
            token = (oauth.get("codes") or {}).get(req.get("code"))
            if token is None:
                return 200, envelope(1001, "invalid code", with_data=False)
            return 200, envelope(0, "", {"access_token": token, "expires_in": 7200})
        if path == "/oauthapi/userinfo":
            auth = headers.get("authorization", "")
            users = oauth.get("users") or {}
            log["schemeless"] = " " not in auth
            log["tokenOk"] = auth in users
            if not log["tokenOk"] or req != {}:
                return 200, envelope(1002, "invalid token", with_data=False)
            return 200, envelope(0, "", users[auth])
        return 404, envelope(404, "not found", with_data=False)


@standin.service("connect")
class ConnectService(HttpService):
    section = "connect"
    default_path = "/var/run/zelk-connect.sock"

    def route(self, method, path, query, headers, body, log):
        if method != "POST" or path != "/api/v1/hy/status":
            return 404, envelope(404, "not found", with_data=False)
        if body.strip() != b"null":
            return 400, envelope(400, "body must be null", with_data=False)
        return 200, envelope(0, "", self.config.get("status"))


@standin.service("appcenter")
class AppCenterService(HttpService):
    section = "appcenter"
    default_path = "/var/run/com.zelk.app.center.sock"

    def route(self, method, path, query, headers, body, log):
        if method != "GET" or path != "/rpc/v1/sysconfig/app/auth-path":
            return 404, envelope(404, "not found", with_data=False)
        apps = self.config.get("apps") or {}
        name = query.get("appName", "")
        if name not in apps:
            return 200, envelope(3, "app not found", with_data=False)
        return 200, envelope(0, "", {"list": apps[name]})
