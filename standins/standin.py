#!/usr/bin/env python3
"""Stand-ins for the platform services the media server talks to.

One program plays every outside service that tests and the demo need. A
scenario file (JSON) chooses the services, their answers and their faults;
every request is appended to a journal (JSON lines) that tests read.

    python3 standins/standin.py --scenario FILE --root DIR [--journal FILE]

See standins/README.md for the scenario format. Standard library only, and
written from the protocol descriptions, not from the server's code, so the two
cannot share a misreading of a wire format.
"""

import argparse
import base64
import collections
import http.server
import json
import os
import signal
import socket
import socketserver
import struct
import sys
import threading
import time

# --------------------------------------------------------------------------
# Shared context: root directory, journal, scenario and faults.


class Journal:
    """Appends one JSON object per line; safe from any thread."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def write(self, record):
        record = dict(record)
        record.setdefault("time", time.time())
        line = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()

    def close(self):
        with self._lock:
            self._file.close()


class Faults:
    """Faults per key ("service.method" or a route). A fault with "times"
    applies to that many matching requests only."""

    def __init__(self, table):
        self._lock = threading.Lock()
        self._table = {}
        self.replace(table)

    def replace(self, table):
        with self._lock:
            self._table = {k: dict(v) for k, v in (table or {}).items()}

    def take(self, key):
        with self._lock:
            fault = self._table.get(key)
            if fault is None:
                return None
            if "times" in fault:
                if fault["times"] <= 0:
                    return None
                fault["times"] -= 1
            return dict(fault)


class Context:
    def __init__(self, root, journal, scenario):
        self.root = root
        self.journal = journal
        self.scenario = scenario
        self.faults = Faults(scenario.get("faults"))
        self._held = 0
        self._held_lock = threading.Lock()

    def hold(self):
        """Waits until the test released this held answer: the n-th held
        answer (in the order the requests came) goes once the file "released"
        under the root holds a number of at least n."""
        with self._held_lock:
            self._held += 1
            number = self._held
        released = os.path.join(self.root, "released")
        while True:
            try:
                with open(released) as f:
                    if int(f.read().strip() or 0) >= number:
                        return
            except (OSError, ValueError):
                pass
            time.sleep(0.005)

    def path(self, fixed):
        """Where a fixed platform path lives under the root."""
        return os.path.join(self.root, fixed.lstrip("/"))


# --------------------------------------------------------------------------
# Service registry. A service is a class with start(ctx, section) and stop();
# a scenario enables it with a top-level section of its name.

SERVICES = {}


def service(name):
    def register(cls):
        SERVICES[name] = cls
        return cls

    return register


# --------------------------------------------------------------------------
# Connection threads, reused.


class Workers:
    """Runs each job on a thread of its own, reusing threads: a job goes to a
    worker that waits idle, or to a new one when none does, so a slow answer
    (a delay fault, a hang) never holds up the next connection. Starting a
    thread costs milliseconds on a busy machine, far more than an answer; a
    worker idle for `idle_s` seconds ends."""

    def __init__(self, name, idle_s=30.0):
        self._name = name
        self._idle_s = idle_s
        self._cond = threading.Condition()
        self._jobs = collections.deque()
        self._idle = 0  # workers waiting for a job; guarded by _cond

    def submit(self, fn, *args):
        with self._cond:
            if self._idle > len(self._jobs):
                self._jobs.append((fn, args))
                self._cond.notify()
                return
        threading.Thread(target=self._run, args=(fn, args), name=self._name, daemon=True).start()

    def _run(self, fn, args):
        while True:
            try:
                fn(*args)
            except Exception as exc:  # a broken job must not end the worker silently
                print("standin: %s: job error: %r" % (self._name, exc), file=sys.stderr, flush=True)
            with self._cond:
                self._idle += 1
                deadline = time.monotonic() + self._idle_s
                while not self._jobs:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        self._idle -= 1
                        return
                    self._cond.wait(left)
                self._idle -= 1
                fn, args = self._jobs.popleft()


class PooledHTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """The threading HTTP server, its connections served by reused threads."""

    daemon_threads = True
    # The listen backlog. The library's default of 5 overflows as soon as a
    # few more clients than that connect at once (every POST comes on a new
    # connection), and each overflowed connect waits a second for the SYN to
    # be sent again: a stall a real service's backlog does not cause.
    request_queue_size = 128

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._workers = Workers("http %s:%d" % self.server_address[:2])

    def process_request(self, request, client_address):
        self._workers.submit(self.process_request_thread, request, client_address)


# --------------------------------------------------------------------------
# Unix stream listener with a thread per connection (reused, see Workers).


class UnixListener:
    def __init__(self, path, on_connection, name):
        self.path = path
        self.name = name
        self._on_connection = on_connection
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(path)
        os.chmod(path, 0o666)
        self._sock.listen(64)
        self._closed = False
        self._conns = set()
        self._lock = threading.Lock()
        self._workers = Workers("conn %s" % (name,))
        self._thread = threading.Thread(target=self._accept_loop, name="accept " + name, daemon=True)
        self._thread.start()

    def _accept_loop(self):
        while not self._closed:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self._conns.add(conn)
            self._workers.submit(self._serve, conn)

    def _serve(self, conn):
        try:
            self._on_connection(conn)
        except Exception as exc:  # a broken peer must not take the listener down
            print("standin: %s: connection error: %r" % (self.name, exc), file=sys.stderr, flush=True)
        finally:
            with self._lock:
                self._conns.discard(conn)
            try:
                conn.close()
            except OSError:
                pass

    def close(self):
        self._closed = True
        try:
            self._sock.close()
        except OSError:
            pass
        with self._lock:
            for c in list(self._conns):
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        try:
            os.unlink(self.path)
        except OSError:
            pass


def read_exact(conn, n):
    """n bytes, or None when the peer ends the stream first."""
    chunks = []
    while n > 0:
        b = conn.recv(min(n, 1 << 20))
        if not b:
            return None
        chunks.append(b)
        n -= len(b)
    return b"".join(chunks)


# --------------------------------------------------------------------------
# Platform RPC: the broker and its services.
#
# JSON packet: 30-byte little-endian header
#   magic u32 (0x5A525043), revision u16, session id u64, app id length u16,
#   app key length u16, data length u32, uid u32, extra data length u32
# then app id, app key, data, extra data. The data of a request is
#   {"data":{"req":"<service>.<method>","reqid":"...",<params>...}}
# and a reply carries {"data":<reply object>} under the request's session id.
#
# Command packet: request header <IIQ (packet length, command id, serial);
# reply header <IQ (packet length, serial); lengths include the header.

RPC_MAGIC = 0x5A525043
RPC_HEADER = struct.Struct("<IHQHHIII")
CMD_REQ_HEADER = struct.Struct("<IIQ")
CMD_REP_HEADER = struct.Struct("<IQ")
MAX_BODY = 64 << 20

COMMAND_NAMES = {2: "tokenQuery", 48: "refreshToken", 512: "sendNotify", 0x100000: "checkUpload"}

BROKER_ID = "com.zelk.rpcbroker"
BROKER_PATH = "/run/zelk_app_cgi/rpcbroker"


class RpcFail(Exception):
    """A refused request: answered with a result other than "succ"."""

    def __init__(self, errno, errmsg, data=None, result="fail"):
        super().__init__(errmsg)
        self.errno = errno
        self.errmsg = errmsg
        self.data = data
        self.result = result


RPC_SERVICES = {}


def rpc_service(service_id):
    """Registers the handler class of one platform service."""

    def register(cls):
        cls.service_id = service_id
        RPC_SERVICES[service_id] = cls
        return cls

    return register


class RpcEndpoint:
    """One platform service on its own socket: reads packets, answers each in a
    thread of its own (so a delayed answer does not hold up later ones), and
    applies the faults of the scenario."""

    kind = 0  # 0: JSON packets; anything else: command packets

    def __init__(self, ctx, config, fixed_path):
        self.ctx = ctx
        self.config = config or {}
        self.kind = int(self.config.get("type", self.kind))
        self.fixed_path = self.config.get("path", fixed_path)
        self.listener = None

    def start(self):
        self.listener = UnixListener(self.ctx.path(self.fixed_path), self._connection, self.service_id)

    def stop(self):
        if self.listener:
            self.listener.close()

    def journal(self, record):
        record = dict(record)
        record.setdefault("service", "rpc")
        record.setdefault("id", self.service_id)
        self.ctx.journal.write(record)

    # -- connection ------------------------------------------------------

    def _connection(self, conn):
        self.journal({"event": "connect"})
        write_lock = threading.Lock()
        try:
            while True:
                if self.kind == 0:
                    req = self._read_json_packet(conn)
                else:
                    req = self._read_command_packet(conn)
                if req is None:
                    break
                fault = self.ctx.faults.take(req["key"])
                if fault and fault.get("drop"):
                    self.journal(dict(req["log"], fault="drop"))
                    conn.shutdown(socket.SHUT_RDWR)
                    break
                self.journal(dict(req["log"], fault=_fault_name(fault)))
                threading.Thread(target=self._answer, args=(conn, write_lock, req, fault), daemon=True).start()
        finally:
            self.journal({"event": "disconnect"})

    def _read_json_packet(self, conn):
        head = read_exact(conn, RPC_HEADER.size)
        if head is None:
            return None
        magic, rev, session, id_len, key_len, data_len, uid, extra_len = RPC_HEADER.unpack(head)
        total = id_len + key_len + data_len + extra_len
        if total > MAX_BODY:
            self.journal({"event": "oversized", "length": total})
            return None
        body = read_exact(conn, total)
        if body is None:
            return None
        app_id = body[:id_len].decode("utf-8", "replace")
        app_key = body[id_len:id_len + key_len].decode("utf-8", "replace")
        data = body[id_len + key_len:id_len + key_len + data_len]
        log = {"kind": "json", "magic": magic, "revision": rev, "session": session, "uid": uid,
               "appId": app_id, "appKeyLength": key_len, "extraLength": extra_len,
               "raw": data.decode("utf-8", "replace")}
        expected_key = self.ctx.scenario.get("rpc", {}).get("app_key")
        if expected_key is not None:
            log["appKeyOk"] = app_key == expected_key
        req_obj, method, reqid, params = None, "", "", {}
        try:
            outer = json.loads(data)
            req_obj = outer["data"]
            reqid = req_obj.get("reqid", "")
            full = req_obj.get("req", "")
            prefix = self.service_id + "."
            method = full[len(prefix):] if full.startswith(prefix) else full
            params = {k: v for k, v in req_obj.items() if k not in ("req", "reqid")}
            log.update({"req": full, "reqid": reqid, "method": method, "params": params,
                        "wrapperOk": data.startswith(b'{"data":{"req":') and list(outer) == ["data"]})
        except (ValueError, KeyError, TypeError, AttributeError):
            log["malformed"] = True
        return {"kind": 0, "session": session, "method": method, "reqid": reqid, "params": params,
                "app_key": app_key, "key": self.service_id + "." + method, "log": log, "ok": req_obj is not None}

    def _read_command_packet(self, conn):
        head = read_exact(conn, CMD_REQ_HEADER.size)
        if head is None:
            return None
        length, command, serial = CMD_REQ_HEADER.unpack(head)
        if length < CMD_REQ_HEADER.size or length - CMD_REQ_HEADER.size > MAX_BODY:
            self.journal({"event": "malformed", "length": length})
            return None
        payload = read_exact(conn, length - CMD_REQ_HEADER.size)
        if payload is None:
            return None
        method = COMMAND_NAMES.get(command, "command%d" % command)
        log = {"kind": "command", "length": length, "command": command, "serial": serial,
               "serialHigh": serial >> 32, "serialLow": serial & 0xFFFFFFFF, "method": method,
               "payload": base64.b64encode(payload).decode()}
        return {"kind": 1, "session": serial, "method": method, "payload": payload,
                "key": self.service_id + "." + method, "log": log, "ok": True}

    # -- answers ---------------------------------------------------------

    def _answer(self, conn, write_lock, req, fault):
        fault = fault or {}
        if "delay_s" in fault:
            time.sleep(float(fault["delay_s"]))
        if fault.get("hold"):
            self.ctx.hold()
        if fault.get("no_answer"):
            return
        if req["kind"] == 0:
            packet = self._json_reply(req, fault)
        else:
            packet = self._command_reply(req, fault)
        try:
            with write_lock:
                if fault.get("split_header"):
                    conn.sendall(packet[:7])
                    time.sleep(0.05)
                    conn.sendall(packet[7:])
                else:
                    conn.sendall(packet)
        except OSError:
            pass

    def _json_reply(self, req, fault):
        if "raw_data" in fault:
            data = fault["raw_data"].encode()
        else:
            if "answer" in fault:
                obj = dict(fault["answer"])
                obj.setdefault("reqid", req["reqid"])
            elif "error" in fault:
                err = fault["error"]
                obj = {"result": err.get("result", "fail"), "reqid": req["reqid"],
                       "errno": err.get("errno", 1), "errmsg": err.get("errmsg", "error")}
                if "data" in err:
                    obj["data"] = err["data"]
            elif not req["ok"]:
                obj = {"result": "fail", "reqid": "", "errno": 22, "errmsg": "malformed request"}
            else:
                obj = self._dispatch_json(req)
            if "pad" in fault:
                obj["pad"] = "x" * int(fault["pad"])
            data = b'{"data":' + json.dumps(obj, separators=(",", ":")).encode() + b"}"
        app_id = self.service_id.encode()
        # "claim_data_length" lies about the data length in the header (the
        # body sent stays as it is): oversized or truncated replies.
        data_len = int(fault.get("claim_data_length", len(data)))
        return RPC_HEADER.pack(RPC_MAGIC, 1, req["session"], len(app_id), 0, data_len, 0, 0) + app_id + data

    def _dispatch_json(self, req):
        handler = getattr(self, "do_" + req["method"], None)
        try:
            if handler is None:
                raise RpcFail(38, "method '%s' not found" % req["method"])
            data = handler(req["params"], req)
            obj = {"result": "succ", "reqid": req["reqid"], "errno": 0, "errmsg": ""}
            if data is not None:
                obj["data"] = data
            return obj
        except RpcFail as f:
            obj = {"result": f.result, "reqid": req["reqid"], "errno": f.errno, "errmsg": f.errmsg}
            if f.data is not None:
                obj["data"] = f.data
            return obj

    def _command_reply(self, req, fault):
        if "raw_payload_b64" in fault:
            payload = base64.b64decode(fault["raw_payload_b64"])
        else:
            handler = getattr(self, "cmd_" + req["method"], None)
            payload = handler(req["payload"]) if handler else b""
        return CMD_REP_HEADER.pack(CMD_REP_HEADER.size + len(payload), req["session"]) + payload


def _fault_name(fault):
    if not fault:
        return None
    names = [k for k in ("delay_s", "hold", "error", "answer", "raw_data", "no_answer", "split_header", "pad",
                         "raw_payload_b64", "claim_data_length") if k in fault]
    return ",".join(names) or None


def service_path(service_id):
    return "/run/zelk_app_cgi/%s.sock" % service_id


@rpc_service(BROKER_ID)
class Broker(RpcEndpoint):
    """Grants services to an application and names their sockets."""

    def __init__(self, ctx, config, granted):
        super().__init__(ctx, config, BROKER_PATH)
        self.granted = granted  # service id -> endpoint

    def do_apply(self, params, req):
        expected_key = self.ctx.scenario.get("rpc", {}).get("app_key")
        if expected_key is not None and req["app_key"] != expected_key:
            raise RpcFail(13, "invalid app key")
        if self.config.get("refuse"):
            raise RpcFail(int(self.config.get("refuse_errno", 1)), "permission denied")
        asked = params.get("services") or []
        allow = self.config.get("grant")
        listed = []
        for sid in asked:
            ep = self.granted.get(sid)
            if ep is None or (allow is not None and sid not in allow):
                continue
            listed.append({"id": sid, "name": ep.config.get("name", sid.split(".")[-1]),
                           "uds": ep.listener.path, "ip": "", "token": "", "type": ep.kind})
        return listed


@rpc_service("com.zelk.usersrv")
class UserService(RpcEndpoint):
    def do_getUserId(self, params, req):
        users = self.config.get("users", {"admin": 1000})
        name = params.get("user")
        if name not in users:
            raise RpcFail(131073, "user not exists")
        return {"uid": users[name]}


@rpc_service("com.zelk.sysinfo")
class SysinfoService(RpcEndpoint):
    def do_getAllVolsInfo(self, params, req):
        vols = self.config.get("vols", [
            {"index": 1, "sysname": "md0", "state": 0, "uuid": "vol-uuid-1", "size": 1 << 40,
             "used": 1 << 30, "voltype": 1}])
        return {"count": len(vols), "vols": vols}

    def do_zelkAccessStat(self, params, req):
        denied = self.config.get("denied", {})
        path = params.get("file", "")
        if path in denied:
            raise RpcFail(1, "access denied", data={"errorNo": denied[path]})
        return None


@rpc_service("com.zelk.filestor")
class FilestorService(RpcEndpoint):
    def do_getAppAuthorizedDir(self, params, req):
        dirs = self.config.get("dirs", {})
        if isinstance(dirs, list):
            return dirs
        return dirs.get(params.get("appName", ""), [])


@rpc_service("com.zelk.main")
class MainService(RpcEndpoint):
    """Speaks command packets (type 1)."""

    kind = 1

    def cmd_tokenQuery(self, payload):
        token = base64.b64encode(payload).decode()
        user = self.config.get("tokens", {}).get(token)
        if user is None:
            return struct.pack("<IQ", 0xFFFFFFFF, 0)
        name = user.get("name", "").encode()
        return struct.pack("<IQ", user.get("uid", 0), user.get("isAdmin", 0)) + name + b"\0" * 4

    def cmd_refreshToken(self, payload):
        token = base64.b64encode(payload).decode()
        known = token in self.config.get("tokens", {})
        return struct.pack("<i", 0 if known else -1)

    def cmd_sendNotify(self, payload):
        if len(payload) < 12:
            return struct.pack("<i", -22)
        uid, category, level = struct.unpack_from("<Iii", payload)
        texts = payload[12:].split(b"\0")
        ok = len(texts) == 4 and texts[3] == b""
        self.journal({"event": "notify", "uid": uid, "category": category, "level": level,
                      "texts": [t.decode("utf-8", "replace") for t in texts[:3]], "wellFormed": ok})
        return struct.pack("<i", 0 if ok else -22)

    def cmd_checkUpload(self, payload):
        answer = self.config.get("check_upload_answer", '{"allowed":true}')
        return answer.encode() + b"\0"


@service("rpc")
class RpcPlatform:
    """The broker and the platform services named in the "rpc" section."""

    def __init__(self, ctx, section):
        self.ctx = ctx
        self.endpoints = {}
        for sid, config in (section.get("services") or {}).items():
            cls = RPC_SERVICES.get(sid)
            if cls is None or cls is Broker:
                raise SystemExit("standin: unknown platform service %r" % sid)
            self.endpoints[sid] = cls(ctx, config, (config or {}).get("path", service_path(sid)))
        self.broker = Broker(ctx, section.get("broker"), self.endpoints)

    def start(self):
        for ep in self.endpoints.values():
            ep.start()
        self.broker.start()

    def stop(self):
        self.broker.stop()
        for ep in self.endpoints.values():
            ep.stop()


# --------------------------------------------------------------------------
# Program.


def load_scenario(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def load_service_modules():
    """Imports every standins/services/*.py; each registers its services with
    the decorators of this module, which it imports as `standin`."""
    import importlib.util

    sys.modules.setdefault("standin", sys.modules[__name__])
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "services")
    if not os.path.isdir(folder):
        return
    # Modules whose names start with "_" are shared helpers the services
    # import by name.
    sys.path.insert(0, folder)
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".py") or name.startswith("_"):
            continue
        module_spec = importlib.util.spec_from_file_location("standin_services_" + name[:-3], os.path.join(folder, name))
        module = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(module)


def end_with_parent(parent):
    """Ends the stand-in, as a TERM would, once `parent` is gone (this process
    is then handed to another parent)."""
    while os.getppid() == parent:
        time.sleep(1)
    os.kill(os.getpid(), signal.SIGTERM)


def main(argv):
    load_service_modules()
    parser = argparse.ArgumentParser(description="Stand-ins for the platform services.")
    parser.add_argument("--scenario", required=True, help="scenario file (JSON)")
    parser.add_argument("--root", required=True, help="directory that re-roots every fixed platform path")
    parser.add_argument("--journal", help="journal file (JSON lines); default ROOT/standin-journal.jsonl")
    parser.add_argument("--parent", type=int,
                        help="process id to outlive by at most a second: a test that dies leaves no stand-in behind")
    args = parser.parse_args(argv)

    root = os.path.abspath(args.root)
    os.makedirs(root, exist_ok=True)
    scenario = load_scenario(args.scenario)
    journal = Journal(args.journal or os.path.join(root, "standin-journal.jsonl"))
    ctx = Context(root, journal, scenario)

    # Signals are taken by sigwait in this thread, never by a handler: a
    # handler runs between two bytecodes of the main thread and could find
    # the journal's lock held by that very thread. Blocked before the service
    # threads start, so that they inherit the mask.
    wanted = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_BLOCK, wanted)

    services = []
    for name, section in scenario.items():
        if name in ("faults",):
            continue
        cls = SERVICES.get(name)
        if cls is None:
            raise SystemExit("standin: unknown service section %r" % name)
        services.append(cls(ctx, section or {}))

    for s in services:
        s.start()
    if args.parent:
        threading.Thread(target=end_with_parent, args=(args.parent,), name="parent watch", daemon=True).start()

    ready_file = os.path.join(root, "standin.ready")
    with open(ready_file, "w", encoding="utf-8") as f:
        f.write(str(os.getpid()) + "\n")
    journal.write({"event": "ready"})
    print("standin ready", flush=True)

    while signal.sigwait(wanted) == signal.SIGHUP:
        # Faults can change mid-run: rewrite the scenario file, then HUP.
        try:
            ctx.faults.replace(load_scenario(args.scenario).get("faults"))
            journal.write({"event": "reload"})
        except (OSError, ValueError) as exc:
            journal.write({"event": "reload", "error": str(exc)})
    for s in reversed(services):
        s.stop()
    try:
        os.unlink(ready_file)
    except OSError:
        pass
    journal.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
