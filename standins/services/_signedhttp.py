"""Shared transport of the signed JSON services (subtitle, metadata): HTTP/1.1
on TCP 127.0.0.1, the "authx" signature check, faults and the journal.

Not a service itself (the loader skips modules whose name starts with "_");
subtitle.py and metadata.py load it once under the module name
"standin_signedhttp".

Signature ("authx" header, one value "nonce=N&timestamp=T&sign=S"):

    sign = md5hex(salt "_" path "_" nonce "_" timestamp "_" digest "_" key)

path is the percent-decoded request path without the query; digest is
md5hex of the decoded query (method exactly "GET": names sorted by their
bytes, "name=first value" joined by "&", a parameter named "sign" left out)
or of the raw body (any other method). When the section sets both `salt` and
`key` the check is strict: a missing, duplicated or malformed header, a
nonce outside 100000..999999, a timestamp older than `max_age_ms` (default
600000) or a sign that is not byte for byte the expected one is answered
401 "invalid sign". Without them nothing is checked.
"""

import hashlib
import json
import os
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

import standin


def md5hex(data):
    return hashlib.md5(data).hexdigest()


def _unquote(raw, plus_is_space):
    if plus_is_space:
        raw = raw.replace(b"+", b" ")
    return urllib.parse.unquote_to_bytes(raw)


def query_pairs(raw_query):
    """Decoded (name, value) pairs of a raw query, in the order sent."""
    pairs = []
    for part in raw_query.split(b"&"):
        if not part:
            continue
        name, _, value = part.partition(b"=")
        pairs.append((_unquote(name, True), _unquote(value, True)))
    return pairs


def param_digest(method, raw_query, body):
    """The parameter digest as the checking side computes it."""
    if method != "GET":
        return md5hex(body or b"")
    first = {}
    for name, value in query_pairs(raw_query):
        if name != b"sign" and name not in first:
            first[name] = value
    text = b"&".join(name + b"=" + first[name] for name in sorted(first))
    return md5hex(text)


def check_authx(section, method, target, body, values, now_ms):
    """None when the request is validly signed (or the section checks
    nothing); else the reason of the refusal."""
    salt, key = section.get("salt"), section.get("key")
    if not salt or not key:
        return None
    if not values:
        return "missing"
    if len(values) > 1:
        return "duplicated"
    fields = urllib.parse.parse_qs(values[0], keep_blank_values=True)
    try:
        nonce_text, ts_text, sign = fields["nonce"][0], fields["timestamp"][0], fields["sign"][0]
    except (KeyError, IndexError):
        return "malformed"
    # The writer sends plain decimal: anything else is a writer's bug.
    if not nonce_text.isdigit() or not ts_text.isdigit():
        return "malformed"
    nonce, timestamp = int(nonce_text), int(ts_text)
    if not 100000 <= nonce <= 999999:
        return "nonce"
    if now_ms - timestamp > int(section.get("max_age_ms", 600000)):
        return "expired"
    split = urllib.parse.urlsplit(target)
    path = _unquote(split.path.encode("latin-1"), False)
    digest = param_digest(method, split.query.encode("latin-1"), body)
    text = b"_".join([salt.encode(), path, b"%d" % nonce, b"%d" % timestamp, digest.encode(), key.encode()])
    return None if sign == md5hex(text) else "mismatch"


class Answer:
    """What a route gives: a status, a body (bytes, text or a JSON value) and
    its content type."""

    def __init__(self, status=200, body=b"", content_type="application/json"):
        self.status = status
        self.content_type = content_type
        if isinstance(body, (bytes, bytearray)):
            self.body = bytes(body)
        elif isinstance(body, str):
            self.body = body.encode("utf-8")
        else:
            self.body = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        self.value = body if isinstance(body, dict) else None


def fault_name(fault):
    if not fault:
        return None
    names = [k for k in ("drop", "delay_s", "status", "body_raw", "answer", "code") if k in fault]
    return ",".join(names) or None


class SignedHttpService:
    """One signed JSON service. Subclasses set `name` (the scenario section,
    the journal's "service" and the fault prefix) and answer through
    `route(method, route, query, body, log)`, where route is the path below
    the section's `base` as sent (segments still percent-escaped), query the
    first value of each parameter (decoded), and
    log the journal line (which the route may add to). It returns an Answer.

    Common section members: `port` (default 0: a free one; written to
    ROOT/<name>.port and journalled as {"event":"listen","service","port"}
    before the stand-in reports ready), `base` (the path prefix of every
    route), `salt`, `key`, `max_age_ms`.

    Faults, keyed "<name>:<route>" (a service may look up more keys, see
    `fault_keys`): `times`, `delay_s`
    (answer late), `status` (that HTTP status, with `body_raw` or an empty
    body), `body_raw` (literal answer text, status 200 unless given),
    `content_type` (of `body_raw`; default application/json), `answer` (the
    whole JSON answer), `code` and `msg` (replace those of the envelope the
    route gives, its data kept), `drop` (close without answering). A refused
    signature is answered before any fault is taken.

    Journal, one line per request: `service`, `method`, `target` (as sent),
    `route`, `query` (name -> first value, decoded), `queryNames` (in the
    order sent), `bodyLength`, `signOk` (when checked) and `signError`
    (the reason of a refusal), `fault`, plus the route's own members.
    Neither secrets nor signatures are written.
    """

    name = ""
    default_base = ""

    def __init__(self, ctx, section):
        self.ctx = ctx
        self.section = section or {}
        self.base = self.section.get("base", self.default_base).rstrip("/")
        self.server = None
        self.port = None

    # -- to override ---------------------------------------------------------

    def route(self, method, route, query, body, log):
        return Answer(404, b"")

    def unsigned(self, route):
        """Routes served without a signature check (plain URLs on any host)."""
        return False

    def fault_keys(self, route):
        """Fault keys for a route, most specific first."""
        return [self.name + ":" + route]

    def body_fault_keys(self, route, body):
        """Fault keys that name one request by what it carries, tried before
        `fault_keys`."""
        return []

    # -- lifecycle -----------------------------------------------------------

    def start(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                service._handle(self, "GET")

            def do_POST(self):
                service._handle(self, "POST")

            def do_PUT(self):
                service._handle(self, "PUT")

            def do_DELETE(self):
                service._handle(self, "DELETE")

        self.server = standin.PooledHTTPServer((self.section.get("host", "127.0.0.1"), int(self.section.get("port", 0))),
                                          Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        # A short poll interval keeps the stand-in quick to stop.
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, name=self.name,
                         daemon=True).start()
        with open(os.path.join(self.ctx.root, self.name + ".port"), "w", encoding="utf-8") as f:
            f.write("%d\n" % self.port)
        self.ctx.journal.write({"event": "listen", "service": self.name, "port": self.port})

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()

    # -- one request ---------------------------------------------------------

    def _handle(self, h, method):
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length > 0 else b""
        split = urllib.parse.urlsplit(h.path)
        pairs = query_pairs(split.query.encode("latin-1"))
        query = {}
        for name, value in pairs:
            query.setdefault(name.decode("utf-8", "replace"), value.decode("utf-8", "replace"))
        path = split.path  # still escaped, so an escaped "/" inside an id stays in its segment
        log = {"service": self.name, "method": method, "target": h.path, "query": query,
               "queryNames": [n.decode("utf-8", "replace") for n, _ in pairs], "bodyLength": len(body)}

        if self.base and not (path == self.base or path.startswith(self.base + "/")):
            log["route"] = None
            self.ctx.journal.write(log)
            self._send(h, Answer(404, b""))
            return
        route = path[len(self.base):] or "/"
        log["route"] = route

        refusal = None
        if not self.unsigned(route):
            refusal = check_authx(self.section, method, h.path, body, h.headers.get_all("authx"), time.time() * 1000)
        if self.section.get("salt") and self.section.get("key") and not self.unsigned(route):
            log["signOk"] = refusal is None
            if refusal:
                log["signError"] = refusal
        if refusal:
            self.ctx.journal.write(log)
            self._send(h, Answer(401, "invalid sign", "text/plain"))
            return

        fault = None
        for key in self.body_fault_keys(route, body) + self.fault_keys(route):
            fault = self.ctx.faults.take(key)
            if fault:
                break
        fault = fault or {}
        log["fault"] = fault_name(fault)
        answer = None
        if not fault.get("drop"):
            try:
                answer = self._faulted(fault) or self.route(method, route, query, body, log)
            except Exception as exc:  # a broken scenario answers 500, it does not kill the connection
                log["error"] = repr(exc)
                answer = Answer(500, "stand-in error: %r" % exc, "text/plain")
            if "code" in fault and answer.value is not None:
                value = dict(answer.value)
                value["code"] = fault["code"]
                value["msg"] = fault.get("msg", value.get("msg", ""))
                answer = Answer(answer.status, value, answer.content_type)
        self.ctx.journal.write(log)

        if fault.get("drop"):
            h.close_connection = True
            try:
                h.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "delay_s" in fault:
            time.sleep(float(fault["delay_s"]))
        self._send(h, answer)

    @staticmethod
    def _faulted(fault):
        content_type = fault.get("content_type", "application/json")
        if "body_raw" in fault:
            return Answer(int(fault.get("status", 200)), fault["body_raw"], content_type)
        if "status" in fault:
            return Answer(int(fault["status"]), b"", content_type)
        if "answer" in fault:
            return Answer(200, fault["answer"])
        return None

    @staticmethod
    def _send(h, answer):
        try:
            h.send_response(answer.status)
            h.send_header("Content-Type", answer.content_type)
            h.send_header("Content-Length", str(len(answer.body)))
            h.end_headers()
            h.wfile.write(answer.body)
            h.wfile.flush()
        except OSError:
            # The client gave up (its time-out ran out during a slow answer).
            h.close_connection = True


def member(record, name, default=None):
    """A member of a JSON object, its name matched regardless of case."""
    if name in record:
        return record[name]
    lower = name.lower()
    for k, v in record.items():
        if k.lower() == lower:
            return v
    return default
