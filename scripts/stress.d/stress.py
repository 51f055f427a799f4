#!/usr/bin/python3
"""Load and fault scenarios against VelmoraServer on loopback.

One scenario per run: starts zel-router and the server, drives them, stops them, prints one
line of figures with PASS or FAIL and writes the figures as JSON. Exit status: 0 pass, 1 fail,
2 the scenario could not be run.

Usage: stress.py --build DIR --work DIR --logs DIR SCENARIO
       stress.py probe ...   (the latency probe, run as a process of its own)
Scenarios: slowloris slow-header idle exhaustion hung-runtime router-restart mixed
"""

import argparse
import asyncio
import fcntl
import itertools
import json
import math
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"
PORT = 42341
# Every program that binds the port takes this lock (flock) while it runs.
PORT_LOCK = "/tmp/velmora-42341.lock"
LOCK_WAIT = 3600
# Files of the document root: name and size. 100k and 1m go out through send_file.
FILES = {"1k.bin": 1024, "16k.bin": 16384, "100k.bin": 102400, "1m.bin": 1 << 20}
INDEX_HTML = b"<!doctype html><title>stress</title><p>stress run</p>\n"
SESSION_REPLY = b"|50000|0|1|false|"
ADDRESS_REPLY = b"IPv4:::1|"
TIME_LIMIT = 30.0  # the server's wait for a request and for an idle keep-alive connection, s
LIMIT_SLACK = 2.0
STOP_LIMIT = 8.0  # the server's stop: the link's time-out, the grace for responses, slack

now = time.monotonic


def env_int(name, default, least=1):
    text = os.environ.get(name, "")
    try:
        value = int(text) if text else default
    except ValueError:
        sys.exit(f"stress: {name}={text!r} is not a number")
    return max(value, least)


def percentile(values, p):
    """Nearest rank; None for no values."""
    if not values:
        return None
    s = sorted(values)
    return s[max(0, math.ceil(p / 100 * len(s)) - 1)]


def ms(seconds):
    return "-" if seconds is None else f"{seconds * 1000:.1f} ms"


def span(seconds):
    """The least and the most of a list of seconds, as "0.00..0.00 s" when it is empty."""
    return f"{min(seconds, default=0):.2f}..{max(seconds, default=0):.2f} s"


def failures(*checks):
    """The messages of the checks that failed, in order. A check is (failed, message); a message
    that can only be written when its check failed is given as a function."""
    return [m() if callable(m) else m for bad, m in checks if bad]


def described(e):
    """An exception as the failure texts name it."""
    return f"{type(e).__name__}: {e}"


def raise_fd_limit():
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# ---- the document root and the registry


def make_tree(work):
    root = os.path.join(work, "Boot", "Plc")
    os.makedirs(root, exist_ok=True)
    rng = random.Random(42341)
    contents = {}
    for name, size in FILES.items():
        data = rng.randbytes(size)
        path = os.path.join(root, name)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path, "wb") as f:
                f.write(data)
        with open(path, "rb") as f:
            contents[name] = f.read()
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(INDEX_HTML)
    contents["index.html"] = INDEX_HTML
    registry = os.path.join(work, "registry.ini")
    with open(registry, "w") as f:
        f.write("[Software\\Mervold\\Orvane3]\nCurrentVersion=3.1\n\n"
                "[Software\\Mervold\\Orvane3\\3.1]\n"
                f"InstallDir={work}/\nBootDir={work}/Boot/\n")
    return contents, registry


# ---- processes


class Proc:
    """A child process whose standard error is read line by line, with the time of each line."""

    registry = []  # every process started, stopped at the end whatever happens

    def __init__(self, name, argv, env, logdir, pidfile, cwd=None):
        self.name = name
        self.lines = []  # (monotonic time, text)
        self.log = open(os.path.join(logdir, name + ".stderr"), "a")
        # A session of its own: a Ctrl-C reaches the driver, which stops it.
        self.popen = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      start_new_session=True)
        self.pid = self.popen.pid
        with open(pidfile, "a") as f:
            f.write(f"{self.pid}\n")
        Proc.registry.append(self)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.popen.stderr:
            t = now()
            text = raw.decode(errors="replace").rstrip("\n")
            self.lines.append((t, text))
            self.log.write(f"{t:.3f} {text}\n")
            self.log.flush()
        self.log.close()

    def alive(self):
        return self.popen.poll() is None

    def status_text(self):
        rc = self.popen.poll()
        if rc is None:
            return "running"
        return f"killed by signal {-rc}" if rc < 0 else f"exit status {rc}"

    def stop(self, sig=signal.SIGTERM, grace=5.0):
        """Stops the process; returns (exit code, whether it had to be killed)."""
        killed = False
        if self.popen.poll() is None:
            try:
                self.popen.send_signal(sig)
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                killed = True
                self.popen.kill()
                self.popen.wait(5)
        self.reader.join(2)  # the pipe ends with the process
        if self in Proc.registry:
            Proc.registry.remove(self)
        return self.popen.returncode, killed

    @classmethod
    def stop_all(cls):
        for p in list(cls.registry):
            p.stop()


def port_answers():
    try:
        with socket.create_connection((HOST, PORT), timeout=0.5):
            return True
    except OSError:
        return False


class Rig:
    """The router and the server of one scenario."""

    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = args.work
        self.socket = os.path.join(args.work, "zel-router.sock")
        self.contents, self.registry = make_tree(args.work)
        self.router = None
        self.server = None

    def start_router(self, runtime="echo"):
        self.router = Proc(f"{self.args.scenario}.zel-router",
                           [os.path.join(self.build, "zel-router"), "--socket", self.socket,
                            "--registry", self.registry, "--runtime", runtime],
                           dict(os.environ), self.args.logs, self.args.pidfile)
        deadline = now() + 5
        while now() < deadline:
            if any("listening at" in text for _, text in self.router.lines):
                return now()
            if not self.router.alive():
                break
            time.sleep(0.01)
        raise SetupError(f"zel-router did not start ({self.router.status_text()})")

    def start_server(self, env_extra=None, nofile=None):
        if port_answers():
            raise SetupError(f"port {PORT} is in use by a program outside the lock")
        env = dict(os.environ, ZEL_ROUTER_SOCKET=self.socket)
        env.pop("ZEL_TIMEOUT_MS", None)  # the link's default, unless the scenario sets one
        env.update(env_extra or {})
        exe = os.path.join(self.build, "VelmoraServer")
        # A crash leaves a core in the logs folder, the server's working directory. With a
        # descriptor limit, soft and hard are set so that the server cannot raise it; exec keeps
        # the pid.
        limits = "ulimit -c unlimited 2>/dev/null;" + (f" ulimit -n {nofile} &&" if nofile else "")
        argv = ["bash", "-c", limits + ' exec "$@"', "bash", exe, "-t"]
        self.server = Proc(f"{self.args.scenario}.server", argv, env, self.args.logs,
                           self.args.pidfile, cwd=self.args.logs)
        deadline = now() + 10
        while now() < deadline:
            if not self.server.alive():
                break
            if any(t.startswith(("bind:", "listen:", "open:")) for _, t in self.server.lines):
                raise SetupError("server could not listen: " + self.server.lines[0][1])
            if port_answers():
                return
            time.sleep(0.05)
        raise SetupError(f"server did not start listening ({self.server.status_text()})")

    async def start(self, runtime="echo", env_extra=None, nofile=None, gets=1):
        """Starts the router and the server, then fetches 1k.bin `gets` times, each checked."""
        self.start_router(runtime)
        self.start_server(env_extra, nofile)
        for _ in range(gets):
            await fetch(self.contents, "1k.bin")

    def stop(self):
        """Stops both; returns a list of faults (a server that crashed or did not stop)."""
        faults = []
        if self.server:
            if not self.server.alive():
                faults.append(f"server ended on its own ({self.server.status_text()})")
                self.server.stop()
            else:
                # A stop lets the exchange under way end (the link's time-out, 5 s) and
                # responses finish (2 s).
                rc, killed = self.server.stop(grace=STOP_LIMIT)
                if killed:
                    faults.append(f"server did not stop on SIGTERM within {STOP_LIMIT:.0f} s")
                elif rc != 0:
                    faults.append(f"server stopped with {self.server.status_text()}")
        if self.router:
            self.router.stop()
        return faults

    # /proc figures of the server; a server that has ended makes the scenario stop at once.
    def _proc(self, name):
        try:
            if self.server.alive():
                with open(f"/proc/{self.server.pid}/{name}") as f:
                    return f.read()
        except FileNotFoundError:
            pass
        raise ServerGone(f"server ended during the run ({self.server.status_text()})")

    def rss_kib(self):
        for line in self._proc("status").splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def fds(self):
        self._proc("stat")
        return len(os.listdir(f"/proc/{self.server.pid}/fd"))

    def cpu_seconds(self):
        text = self._proc("stat")
        rest = text[text.rindex(")") + 2:].split()
        return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


class SetupError(Exception):
    pass


class PortLock:
    """The port's lock, taken the way flock(1) takes it. Its descriptor is closed on exec, so
    nothing started under it keeps it."""

    def __enter__(self):
        self.fd = os.open(PORT_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        deadline = now() + LOCK_WAIT
        said = False
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except BlockingIOError:
                if now() > deadline:
                    os.close(self.fd)
                    raise SetupError(f"{PORT_LOCK} not had within {LOCK_WAIT} s")
                if not said:
                    print(f"stress: waiting for {PORT_LOCK} (another run uses port {PORT})",
                          flush=True)
                    said = True
                time.sleep(0.2)

    def __exit__(self, *_):
        os.close(self.fd)  # releases the lock


class ServerGone(Exception):
    pass


# ---- an HTTP client on raw non-blocking sockets


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    @classmethod
    async def open(cls, timeout=5.0):
        loop = asyncio.get_running_loop()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            await asyncio.wait_for(loop.sock_connect(s, (HOST, PORT)), timeout)
        except BaseException:
            s.close()
            raise
        return cls(s)

    async def send(self, data):
        await asyncio.get_running_loop().sock_sendall(self.sock, data)

    async def _more(self):
        data = await asyncio.get_running_loop().sock_recv(self.sock, 262144)
        if not data:
            raise EOFError("connection closed by the server")
        self.buf += data

    async def response(self, head=False):
        """Reads one response: (status, headers, body). Without a length, up to the close."""
        while True:
            i = self.buf.find(b"\r\n\r\n")
            if i >= 0:
                break
            if len(self.buf) > 65536:
                raise ValueError("response header too long")
            await self._more()
        lines = bytes(self.buf[:i]).decode("latin-1").split("\r\n")
        del self.buf[:i + 4]
        parts = lines[0].split(" ", 2)
        status = int(parts[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        if head:
            return status, headers, b""
        if "content-length" in headers:
            n = int(headers["content-length"])
            while len(self.buf) < n:
                await self._more()
            body = bytes(self.buf[:n])
            del self.buf[:n]
        else:
            try:
                while True:
                    await self._more()
            except EOFError:
                pass
            body = bytes(self.buf)
            self.buf.clear()
        return status, headers, body

    async def wait_eof(self):
        """Waits until the server ends the connection (a close or a reset)."""
        try:
            while True:
                data = await asyncio.get_running_loop().sock_recv(self.sock, 65536)
                if not data:
                    return "eof"
                self.buf += data
        except ConnectionResetError:
            return "reset"

    def shutdown_send(self):
        self.sock.shutdown(socket.SHUT_WR)

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


def get_request(path, keep_alive=True):
    conn = "keep-alive" if keep_alive else "close"
    return f"GET /{path} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nConnection: {conn}\r\n\r\n".encode()


def command_request(body):
    return (f"POST /Velmora HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n"
            f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n\r\n"
            ).encode() + body


async def command_answer(body, timeout=15.0):
    """One command on a connection of its own: (status, reply body, seconds)."""
    t0 = now()
    c = await Conn.open()
    try:
        await c.send(command_request(body))
        status, _, reply = await asyncio.wait_for(c.response(), timeout)
        return status, reply, now() - t0
    finally:
        c.close()


async def command(body, timeout=15.0):
    """One command on a connection of its own, answered 200: (reply body, seconds)."""
    status, reply, took = await command_answer(body, timeout)
    if status != 200:
        raise ValueError(f"command answered {status}")
    return reply, took


async def check_session(fails, what="session open"):
    """Opens a session; a reply that is not the session's is a failure."""
    reply, _ = await command(b"AB")
    if reply != SESSION_REPLY:
        fails.append(f"{what} answered {reply!r}")


async def fetch(contents, name, timeout=10.0):
    """GET of one file on a connection of its own, checked; returns the seconds it took."""
    t0 = now()
    c = await Conn.open()
    try:
        await c.send(get_request(name, keep_alive=False))
        status, _, body = await asyncio.wait_for(c.response(), timeout)
    finally:
        c.close()
    if status != 200 or body != contents[name]:
        raise ValueError(f"GET /{name}: status {status}, {len(body)} bytes, not the file")
    return now() - t0


async def open_many(n, batch=100, timeout=5.0, first=b""):
    """Opens n connections in batches, each sending `first` at once; returns (connections, open
    times, failures)."""
    conns, times, failures = [], [], 0
    for start in range(0, n, batch):
        results = await asyncio.gather(*(Conn.open(timeout) for _ in range(min(batch, n - start))),
                                       return_exceptions=True)
        for r in results:
            if isinstance(r, BaseException):
                failures += 1
                continue
            if first:
                try:
                    r.sock.send(first)
                except OSError:
                    pass
            conns.append(r)
            times.append(now())
        await asyncio.sleep(0.01)
    return conns, times, failures


# ---- the latency probe: a process of its own, so that the load's event loop doesn't delay it


def probe_main(argv):
    p = argparse.ArgumentParser(prog="stress.py probe")
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--interval", type=float, default=0.05)
    p.add_argument("--file", required=True)
    a = p.parse_args(argv)
    with open(a.file, "rb") as f:
        expected = f.read()
    name = os.path.basename(a.file)
    request = get_request(name, keep_alive=False)
    latencies, errors, first_error = [], 0, None
    end = now() + a.seconds
    next_at = now()
    while now() < end:
        t0 = now()
        try:
            with socket.create_connection((HOST, PORT), timeout=5) as s:
                s.sendall(request)
                data = bytearray()
                length = None
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                    i = data.find(b"\r\n\r\n")
                    if i >= 0 and length is None:
                        for line in bytes(data[:i]).decode("latin-1").split("\r\n")[1:]:
                            k, _, v = line.partition(":")
                            if k.strip().lower() == "content-length":
                                length = i + 4 + int(v)
                    if length is not None and len(data) >= length:
                        break
                ok = data.startswith(b"HTTP/1.1 200") and length is not None and \
                    bytes(data[length - len(expected):length]) == expected
            if not ok:
                raise ValueError("not the file")
            latencies.append(now() - t0)
        except (OSError, ValueError) as e:
            errors += 1
            first_error = first_error or described(e)
        next_at += a.interval
        time.sleep(max(0.0, next_at - now()))
    json.dump({"latencies": latencies, "errors": errors, "first_error": first_error}, sys.stdout)
    return 0


def probe_entry(argv):
    try:
        return probe_main(argv)
    except KeyboardInterrupt:
        return 130


async def run_probe(args, rig, seconds, interval=0.05):
    proc = await asyncio.create_subprocess_exec(
        sys.executable, os.path.abspath(__file__), "probe", "--seconds", f"{seconds:.2f}",
        "--interval", str(interval), "--file", os.path.join(rig.work, "Boot", "Plc", "1k.bin"),
        stdout=asyncio.subprocess.PIPE, stdin=asyncio.subprocess.DEVNULL, start_new_session=True)
    with open(args.pidfile, "a") as f:
        f.write(f"{proc.pid}\n")
    try:
        out, _ = await asyncio.wait_for(proc.communicate(), seconds + 30)
    except BaseException:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
        raise
    return json.loads(out or b"{}")


def closed_off_time(closes):
    """A failure text for the closes more than LIMIT_SLACK from TIME_LIMIT; None when none is."""
    bad = [c for c in closes if abs(c - TIME_LIMIT) > LIMIT_SLACK]
    if bad:
        return f"{len(bad)} closed outside 30 ± 2 s ({span(bad)})"
    return None


async def repeat(step, pause, until, errors, what):
    """Awaits step() every `pause` seconds until until() holds; what it raises is an error
    "what: ..."."""
    while not until():
        try:
            await step()
        except Exception as e:
            errors.append(f"{what}: {described(e)}")
        await asyncio.sleep(pause)


def latency_text(lat):
    return (f"p50 {ms(percentile(lat, 50))} p99 {ms(percentile(lat, 99))} "
            f"max {ms(max(lat) if lat else None)}")


# ---- scenarios: each returns (figures dict, summary text, list of failures)


async def drip(loop, conn, opened, first, tail, results):
    """Sends `first` at once, then the bytes of `tail` (repeated) one every 0.8-1.2 s; notes
    (seconds from open to the server's close, how, whether it sent anything) in `results`."""
    s = conn.sock
    sent = 0
    next_send = opened
    answered = False
    give_up = opened + TIME_LIMIT + 15
    try:
        if first:
            s.send(first)
        while now() < give_up:
            try:
                data = await asyncio.wait_for(loop.sock_recv(s, 4096), max(0.0, next_send - now()))
            except asyncio.TimeoutError:
                byte = tail[sent % len(tail):sent % len(tail) + 1]
                try:
                    s.send(byte)
                except (BrokenPipeError, ConnectionResetError):
                    return results.append((now() - opened, "reset on send", answered))
                sent += 1
                next_send += random.uniform(0.8, 1.2)
                continue
            except ConnectionResetError:
                return results.append((now() - opened, "reset", answered))
            if not data:
                return results.append((now() - opened, "eof", answered))
            answered = True  # the server sent something: no response is expected
        results.append((None, "still open", answered))
    finally:
        conn.close()


async def slowloris(args, rig):
    n = env_int("STRESS_CONNECTIONS", 1000)
    await rig.start()
    loop = asyncio.get_running_loop()
    prefix = f"GET / HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nX-Trickle: ".encode()
    results = []  # (seconds from open to the server's close, how, answered)

    conns, opened, failed = await open_many(n)
    # The header never ends: its last field grows a byte at a time.
    tasks = [asyncio.create_task(drip(loop, c, t, b"", prefix + b"a" * 100000, results))
             for c, t in zip(conns, opened)]
    # The probe runs while the connections are open and past the moment they are closed.
    probe_seconds = max(5.0, opened[0] + TIME_LIMIT + 1.5 - now()) if opened else 5.0
    probe = asyncio.create_task(run_probe(args, rig, probe_seconds))
    await asyncio.gather(*tasks)
    pr = await probe

    closes = [r[0] for r in results if r[0] is not None]
    lat = pr.get("latencies", [])
    fig = {
        "connections": n, "opened": len(conns), "open_failures": failed,
        "closed": len(closes), "close_min_s": min(closes) if closes else None,
        "close_max_s": max(closes) if closes else None,
        "close_kinds": {k: sum(1 for r in results if r[1] == k) for k in {r[1] for r in results}},
        "answered": sum(1 for r in results if r[2]),
        "probe_fetches": len(lat), "probe_errors": pr.get("errors"),
        "probe_first_error": pr.get("first_error"),
        "probe_p50_ms": (percentile(lat, 50) or 0) * 1000,
        "probe_p99_ms": (percentile(lat, 99) or 0) * 1000,
        "probe_max_ms": max(lat) * 1000 if lat else None,
    }
    fails = []
    late = closed_off_time(closes)
    fails += failures(
        (len(conns) != n, f"{failed} of {n} connections could not be opened"),
        (len(closes) != len(conns),
         f"{len(conns) - len(closes)} connections not closed by the server in 45 s"),
        (late, late),
        (fig["answered"], f"{fig['answered']} trickling connections got bytes from the server"),
        (pr.get("errors"), f"{pr.get('errors')} probe fetches failed ({pr.get('first_error')})"),
        (not lat or percentile(lat, 99) >= 0.100, "1 KiB GET p99 not under 100 ms"))
    text = (f"{len(closes)}/{n} trickling connections closed at {span(closes)}; "
            f"1 KiB GET meanwhile {latency_text(lat)} ({len(lat)} fetches, "
            f"{pr.get('errors')} errors)")
    return fig, text, fails


async def slow_header(args, rig):
    """Headers of tiny fields, 95 of them at once, then a byte a second: each connection's header
    grows towards the field limit (the 101st field is refused) while the read limit runs."""
    n = env_int("STRESS_CONNECTIONS", 1000)
    await rig.start()
    loop = asyncio.get_running_loop()
    first = f"GET / HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n".encode() + b"a:\r\n" * 95
    results = []
    rss0, cpu0 = rig.rss_kib(), rig.cpu_seconds()
    conns, opened, failed = await open_many(n)
    w0 = now()
    tasks = [asyncio.create_task(drip(loop, c, t, first, b"a:\r\n", results))
             for c, t in zip(conns, opened)]
    probe_seconds = max(5.0, opened[0] + TIME_LIMIT + 1.5 - now()) if opened else 5.0
    probe = asyncio.create_task(run_probe(args, rig, probe_seconds))
    # Memory and CPU while every connection drips (before the first is refused at ~24 s).
    await asyncio.sleep(15)
    rss1, cpu1, w1 = rig.rss_kib(), rig.cpu_seconds(), now()
    await asyncio.gather(*tasks)
    pr = await probe
    rss2 = rig.rss_kib()

    closes = [r[0] for r in results if r[0] is not None]
    lat = pr.get("latencies", [])
    per_conn_kib = (rss1 - rss0) / max(1, len(conns))
    cpu_share = (cpu1 - cpu0) / (w1 - w0)
    fig = {
        "connections": n, "opened": len(conns), "open_failures": failed, "closed": len(closes),
        "close_min_s": min(closes) if closes else None,
        "close_max_s": max(closes) if closes else None,
        "answered": sum(1 for r in results if r[2]), "rss_before_kib": rss0,
        "rss_dripping_kib": rss1, "rss_after_kib": rss2, "kib_per_connection": per_conn_kib,
        "cpu_s": cpu1 - cpu0, "cpu_share": cpu_share, "probe_fetches": len(lat),
        "probe_errors": pr.get("errors"), "probe_p50_ms": (percentile(lat, 50) or 0) * 1000,
        "probe_p99_ms": (percentile(lat, 99) or 0) * 1000,
    }
    late = [c for c in closes if c > TIME_LIMIT + LIMIT_SLACK]
    fails = failures(
        (len(conns) != n, f"{failed} of {n} connections could not be opened"),
        (len(closes) != len(conns),
         f"{len(conns) - len(closes)} connections not closed by the server in 45 s"),
        (late, lambda: f"{len(late)} closed after 32 s ({span(late)})"),
        (fig["answered"], f"{fig['answered']} dripping connections got bytes from the server"),
        (per_conn_kib > 20, f"{per_conn_kib:.1f} KiB per dripping connection (at most 20)"),
        (cpu_share > 0.10, f"server used {cpu_share:.1%} CPU while they dripped"),
        (pr.get("errors"), f"{pr.get('errors')} probe fetches failed ({pr.get('first_error')})"),
        (not lat or percentile(lat, 99) >= 0.100, "1 KiB GET p99 not under 100 ms"))
    text = (f"{len(closes)}/{n} connections dripping headers of tiny fields closed at "
            f"{span(closes)}; RSS {rss0} -> {rss1} KiB ({per_conn_kib:.1f} KiB a connection), "
            f"after {rss2} KiB; server CPU {cpu_share:.1%} while they dripped; 1 KiB GET "
            f"meanwhile {latency_text(lat)}")
    return fig, text, fails


async def idle(args, rig):
    n = env_int("STRESS_CONNECTIONS", 1000)
    await rig.start(gets=3)
    await asyncio.sleep(1)
    rss_before = rig.rss_kib()
    expected = rig.contents["1k.bin"]
    request = get_request("1k.bin")

    async def round_of_idle():
        """n connections, one GET each, then idle until the server closes them."""
        closes, errors = [], []  # seconds from the response to the server's close
        answered = 0
        all_answered = asyncio.Event()

        async def one(conn):
            nonlocal answered
            try:
                await conn.send(request)
                status, _, body = await asyncio.wait_for(conn.response(), 10)
                if status != 200 or body != expected:
                    raise ValueError(f"status {status}, {len(body)} bytes")
                t = now()
                answered += 1
                if answered + len(errors) == len(conns):
                    all_answered.set()
                await asyncio.wait_for(conn.wait_eof(), TIME_LIMIT + 15)
                closes.append(now() - t)
            except Exception as e:
                errors.append(described(e))
                if answered + len(errors) == len(conns):
                    all_answered.set()
            finally:
                conn.close()

        conns, _, failed = await open_many(n)
        tasks = [asyncio.create_task(one(c)) for c in conns]
        try:
            await asyncio.wait_for(all_answered.wait(), 30)
        except asyncio.TimeoutError:
            pass
        # Resident memory while all connections are idle: the largest of a few samples.
        rss_with, fds_with = 0, 0
        for _ in range(5):
            await asyncio.sleep(1)
            rss_with = max(rss_with, rig.rss_kib())
            fds_with = max(fds_with, rig.fds())
        await asyncio.gather(*tasks)
        await asyncio.sleep(3)
        return {"opened": len(conns), "open_failures": failed, "answered": answered,
                "errors": len(errors), "first_error": errors[0] if errors else None,
                "closed": len(closes), "close_min_s": min(closes, default=None),
                "close_max_s": max(closes, default=None), "rss_with_kib": rss_with,
                "fds_with": fds_with, "rss_after_kib": rig.rss_kib(), "fds_after": rig.fds(),
                "closes": closes}

    # A second round tells memory that grows with every round (a leak) from memory that the
    # first round took and the second reuses.
    rounds = [await round_of_idle(), await round_of_idle()]
    first, second = rounds
    fails = []
    for i, r in enumerate(rounds, 1):
        closes = r.pop("closes")
        if r["opened"] != n:
            fails.append(f"round {i}: {r['open_failures']} of {n} connections not opened")
        if r["errors"]:
            fails.append(f"round {i}: {r['errors']} connections failed ({r['first_error']})")
        if r["closed"] != r["answered"]:
            fails.append(f"round {i}: {r['answered'] - r['closed']} idle connections not "
                         f"closed in 45 s")
        late = closed_off_time(closes)
        if late:
            fails.append(f"round {i}: {late}")
    rss_after = first["rss_after_kib"]
    # Back near the start: within 1 MiB of it, or a tenth of what the connections took.
    allowance = max(1024, (first["rss_with_kib"] - rss_before) // 10)
    if rss_after > rss_before + allowance:
        fails.append(f"RSS after the connections {rss_after} KiB, not back near the "
                     f"{rss_before} KiB before them (+{rss_after - rss_before} KiB; allowed "
                     f"+{allowance} KiB)")
    if second["rss_after_kib"] > rss_after + 256:
        fails.append(f"RSS grew by {second['rss_after_kib'] - rss_after} KiB in the second "
                     f"round")
    fig = {"connections": n, "rss_before_kib": rss_before, "rss_allowance_kib": allowance,
           "rounds": rounds}
    lo = min(r["close_min_s"] or 0 for r in rounds)
    hi = max(r["close_max_s"] or 0 for r in rounds)
    text = (f"2 x {n} idle keep-alive connections closed at {lo:.2f}..{hi:.2f} s after their "
            f"response; RSS before {rss_before} KiB, with them {first['rss_with_kib']} KiB, "
            f"after {rss_after} KiB (second round: with {second['rss_with_kib']}, after "
            f"{second['rss_after_kib']} KiB)")
    return fig, text, fails


async def exhaustion(args, rig):
    limit = env_int("STRESS_FD_LIMIT", 64, 16)
    hold = env_int("STRESS_EXHAUST_SECONDS", 10)
    n = limit * 3
    await rig.start(nofile=limit)
    fds_start = rig.fds()

    def accept_lines(since=0.0):
        return [t for t, text in rig.server.lines if text.startswith("accept:") and t >= since]

    # Each begins a request as it opens: none is idle, so none can be closed to make room.
    conns, _, failed = await open_many(n, batch=limit, timeout=2.0, first=b"GET / HTTP/1.1\r\n")
    t_open = now()
    deadline = t_open + 5
    while not accept_lines() and now() < deadline and rig.server.alive():
        await asyncio.sleep(0.01)
    first = accept_lines()
    fails = []
    fig = {"fd_limit": limit, "connections": n, "connected": len(conns),
           "connect_failures": failed, "fds_start": fds_start}
    if not first:
        fails.append("the server reported no failed accept: it never ran out of descriptors")
        t_ex = now()
    else:
        t_ex = first[0]
    cpu0, w0 = rig.cpu_seconds(), now()
    await asyncio.sleep(hold)
    cpu1, w1 = rig.cpu_seconds(), now()
    fds_exhausted = rig.fds()
    all_reports = [t for t in accept_lines(t_ex) if t < w1]
    reports = [t for t in all_reports if t >= w0]  # within the CPU window
    # The largest number of reports within one second. The times are taken when a line is
    # read, which can lag its writing by tens of milliseconds on a busy machine (seen: 91 ms),
    # so one line read late and the next on time look closer than they were written. The
    # window is therefore 0.9 s: ten reports written 100 ms apart fit in it even when a read
    # lags by up to 100 ms, an eleventh never. The average over the hold is checked as well.
    worst = 0
    j = 0
    for i, t in enumerate(all_reports):
        while all_reports[j] <= t - 0.9:
            j += 1
        worst = max(worst, i - j + 1)
    gaps = [b - a for a, b in zip(all_reports, all_reports[1:])]
    sample = rig.server.lines[-1][1] if rig.server.lines else ""
    # Service back once the connections close: a GET answered. Its first connect can meet the
    # listening backlog still full and wait for the kernel's SYN retry (1 s).
    for c in conns:
        c.close()
    t_closed = now()
    back = None
    last_error = None
    while now() < t_closed + 15:
        try:
            await fetch(rig.contents, "1k.bin", timeout=2)
            back = now() - t_closed
            break
        except (OSError, ValueError, EOFError, asyncio.TimeoutError) as e:
            last_error = described(e)
            await asyncio.sleep(0.1)
    await asyncio.sleep(1)
    after = len(accept_lines(now() - 1.0))
    # The descriptors taken by idle connections (no byte of a request): those idle longest make
    # room, and a new client is served at once.
    idle_conns, _, _ = await open_many(n, batch=limit, timeout=2.0)
    t_idle = now()
    idle_served = None
    try:
        await fetch(rig.contents, "1k.bin", timeout=5)
        idle_served = now() - t_idle
    except (OSError, ValueError, EOFError, asyncio.TimeoutError) as e:
        last_error = described(e)
    for c in idle_conns:
        c.close()
    cpu_share = (cpu1 - cpu0) / (w1 - w0)
    fig.update({
        "fds_exhausted": fds_exhausted, "hold_s": round(w1 - w0, 2), "accept_reports": len(reports),
        "reports_per_s": len(reports) / (w1 - w0), "max_reports_in_1s": worst,
        "min_gap_ms": min(gaps) * 1000 if gaps else None, "report_text": sample,
        "cpu_s": cpu1 - cpu0, "cpu_share": cpu_share, "service_back_s": back,
        "reports_in_last_s_after": after, "fds_after": rig.fds() if rig.server.alive() else None,
        "idle_connections": len(idle_conns), "served_among_idle_s": idle_served,
    })
    fails += failures(
        (worst > 10, f"{worst} accept reports within 0.9 s"),
        (len(reports) > 10 * (w1 - w0) + 1, f"{len(reports)} accept reports in {w1 - w0:.1f} s"),
        (cpu_share > 0.05, f"server used {cpu_share:.1%} CPU while out of descriptors"),
        (back is None, f"no GET answered within 15 s after the connections closed ({last_error})"),
        (after, f"accept reports go on after recovery ({after} in the last second)"),
        (idle_served is None or idle_served > 2.0,
         f"with the descriptors taken by idle connections a GET took {ms(idle_served)} "
         f"({last_error})"))
    text = (f"limit {limit}, {len(conns)} connections ({fds_exhausted} fds in use): "
            f"{len(reports)} accept reports in {w1 - w0:.1f} s ({fig['reports_per_s']:.1f}/s, "
            f"at most {worst} in 0.9 s, gaps >= {ms(min(gaps) if gaps else None)}); server "
            f"CPU {(cpu1 - cpu0) * 1000:.0f} ms ({cpu_share:.2%}); GET answered {ms(back)} "
            f"after the close; among {len(idle_conns)} idle connections a GET in "
            f"{ms(idle_served)}")
    return fig, text, fails


async def hung_runtime(args, rig):
    """Screens poll a runtime that never answers, at the link's own time-out; meanwhile a static
    client and the address command are served as fast as ever."""
    timeout_ms = env_int("STRESS_LINK_TIMEOUT_MS", 5000)
    limit = timeout_ms / 1000
    seconds = env_int("STRESS_HUNG_SECONDS", 30)
    screens = env_int("STRESS_HUNG_SCREENS", 3)
    await rig.start("silent", {"ZEL_TIMEOUT_MS": str(timeout_ms)})
    fails = []
    await check_session(fails)

    exchanges, refused, statics, addresses, errors = [], [], [], [], []
    end = now() + seconds
    done = lambda: now() >= end

    async def screen(i):
        # A screen polls four times a second; each exchange ends empty at the link's time-out,
        # or with 503 when it waited for its turn as long.
        for n in itertools.count():
            if done():
                return
            try:
                status, reply, took = await command_answer(b"AC\0\0" + f"screen {i} {n}".encode())
                if status == 200 and not reply:
                    exchanges.append(took)
                elif status == 503:
                    refused.append(took)
                else:
                    errors.append(f"exchange answered {status} {reply[:40]!r}")
            except Exception as e:
                errors.append(f"AC: {described(e)}")
            await asyncio.sleep(0.25)

    async def static():
        statics.append(await fetch(rig.contents, "1k.bin"))

    async def address():
        reply, took = await command(b"AD")
        addresses.append(took)
        if reply != ADDRESS_REPLY:
            errors.append(f"address answered {reply!r}")

    await asyncio.gather(*(screen(i) for i in range(screens)),
                         repeat(static, 0.1, done, errors, "GET"),
                         repeat(address, 0.25, done, errors, "AD"))

    # The runtime answers again: the same socket, the echo runtime.
    rig.router.stop()
    t_up = rig.start_router("echo")
    recovered = None
    try:
        await check_session(fails, "session open after the restart")
        reply, took = await command(b"AC\0\0recovered")
        if reply == b"recovered":
            recovered = now() - t_up
        else:
            fails.append(f"exchange after the restart answered {reply!r}")
    except Exception as e:
        fails.append(f"after the restart: {described(e)}")

    fig = {"link_timeout_ms": timeout_ms, "screens": screens, "exchanges": len(exchanges),
           "refused": len(refused), "exchange_max_s": max(exchanges, default=None),
           "refused_max_s": max(refused, default=None),
           "static_fetches": len(statics), "static_p50_ms": (percentile(statics, 50) or 0) * 1000,
           "static_p99_ms": (percentile(statics, 99) or 0) * 1000,
           "address_commands": len(addresses),
           "address_p99_ms": (percentile(addresses, 99) or 0) * 1000, "errors": len(errors),
           "first_error": errors[0] if errors else None, "recovered_s": recovered}
    # Nothing but the exchanges waits for the runtime: files and the address command keep their
    # pace. An exchange waits for its turn at most the link's time-out (then 503), and is under
    # way at most as long again.
    fails += failures(
        (errors, lambda: f"{len(errors)} errors ({errors[0]})"),
        (not exchanges, "no exchange ended"),
        (max(refused, default=0) > limit + 1,
         "a refusal came later than the link time-out + 1 s"),
        (max(exchanges) > 2 * limit + 1 if exchanges else False,
         "an exchange took longer than twice the link time-out + 1 s"),
        (not statics or percentile(statics, 99) >= 0.100, "1 KiB GET p99 not under 100 ms"),
        (not addresses or percentile(addresses, 99) >= 0.100,
         "address command p99 not under 100 ms"))
    text = (f"link time-out {timeout_ms} ms, {screens} screens polling for {seconds} s: "
            f"{len(exchanges)} exchanges ended empty (longest {ms(max(exchanges, default=None))}), "
            f"{len(refused)} refused (503) after their wait (latest "
            f"{ms(max(refused, default=None))}); meanwhile {len(statics)} GETs "
            f"({latency_text(statics)}) and {len(addresses)} address commands "
            f"({latency_text(addresses)}); echo {ms(recovered)} after the router came back")
    return fig, text, fails


async def router_restart(args, rig):
    up = env_int("STRESS_RESTART_UP_SECONDS", 4)
    down = env_int("STRESS_RESTART_DOWN_SECONDS", 3)
    await rig.start(gets=0)
    fails = []
    await check_session(fails)
    exchanges = []  # (sent, ended, "echo" | "empty" | "wrong")
    errors = []
    statics = 0
    done = False

    def exchange_of(k):
        numbers = itertools.count()

        async def exchange():
            payload = f"client {k} exchange {next(numbers)} ".encode() * random.randint(1, 40)
            t0 = now()
            reply, _ = await command(b"AC\0\0" + payload, timeout=10)
            kind = "echo" if reply == payload else ("empty" if not reply else "wrong")
            exchanges.append((t0, now(), kind))

        return exchange

    async def other():
        nonlocal statics
        await fetch(rig.contents, "16k.bin")
        reply, _ = await command(b"AD")
        if reply != ADDRESS_REPLY:
            errors.append(f"address answered {reply!r}")
        statics += 1

    tasks = [asyncio.create_task(repeat(exchange_of(k), 0.02, lambda: done, errors, "AC"))
             for k in range(3)]
    tasks.append(asyncio.create_task(repeat(other, 0.05, lambda: done, errors, "GET/AD")))
    outages = []  # (router stopped, router listening again, how)
    for how in ("SIGTERM", "SIGKILL"):
        await asyncio.sleep(up)
        t_stop = now()
        await asyncio.get_running_loop().run_in_executor(
            None, rig.router.stop, signal.SIGTERM if how == "SIGTERM" else signal.SIGKILL)
        await asyncio.sleep(down)
        t_up = await asyncio.get_running_loop().run_in_executor(None, rig.start_router, "echo")
        outages.append((t_stop, t_up, how))
    await asyncio.sleep(up)
    done = True
    await asyncio.gather(*tasks)

    def during_outage(t0, t1):
        return any(t0 <= b and t1 >= a for a, b, _ in outages)

    wrong = [e for e in exchanges if e[2] == "wrong"]
    empty_up = [e for e in exchanges if e[2] == "empty" and not during_outage(e[0], e[1])]
    empty = [e for e in exchanges if e[2] == "empty"]
    recovery = []
    for _, t_up, _ in outages:
        firsts = [e[1] - t_up for e in exchanges if e[2] == "echo" and e[0] >= t_up]
        recovery.append(min(firsts) if firsts else None)
    longest = max((e[1] - e[0] for e in exchanges), default=0)
    fig = {"exchanges": len(exchanges), "echoed": sum(1 for e in exchanges if e[2] == "echo"),
           "empty": len(empty), "empty_while_up": len(empty_up), "wrong": len(wrong),
           "outages": [{"how": h, "down_s": round(b - a, 2)} for a, b, h in outages],
           "recovery_s": recovery, "longest_exchange_s": longest, "gets_and_addresses": statics,
           "errors": len(errors), "first_error": errors[0] if errors else None}
    fails += failures(
        (wrong, f"{len(wrong)} exchanges answered with wrong bytes"),
        (empty_up, f"{len(empty_up)} exchanges empty while the router was up"),
        (not empty, "no exchange met the outage (none failed): the outage was not exercised"),
        (any(r is None for r in recovery), "no exchange echoed after a restart"),
        (longest > 6, f"an exchange took {longest:.1f} s"),
        (errors, lambda: f"{len(errors)} errors ({errors[0]})"))
    text = (f"{len(exchanges)} exchanges over 2 outages ({down} s, SIGTERM and SIGKILL): "
            f"{fig['echoed']} echoed, {len(empty)} empty (all during an outage: "
            f"{'yes' if not empty_up else 'no'}), {len(wrong)} wrong; echo again "
            f"{', '.join(ms(r) for r in recovery)} after each restart; longest exchange "
            f"{ms(longest)}; {statics} GET+address rounds, {len(errors)} errors")
    return fig, text, fails


async def mixed(args, rig):
    duration = env_int("STRESS_MIXED_SECONDS", 600, 30)
    sample_every = 5 if duration >= 120 else 1
    warm = min(60, duration // 5)
    window = min(120, (duration - warm) // 3)
    await rig.start(gets=0)
    contents = rig.contents
    reply, _ = await command(b"AB")
    if reply != SESSION_REPLY:
        raise SetupError(f"session open answered {reply!r}")
    # The baseline of descriptors: after a little of every kind of traffic.
    for name in FILES:
        await fetch(contents, name)
    await command(b"AC\0\0warm")
    await command(b"AD")
    await asyncio.sleep(1)
    fds_base = rig.fds()

    t_start = now()
    t_end = t_start + duration
    count = {"get": 0, "exchange": 0, "address": 0, "session": 0, "reset": 0, "half_close": 0,
             "bytes": 0}
    errors = []
    samples = []  # (seconds since start, rss KiB, fds)
    weights = [("1k.bin", 40), ("16k.bin", 30), ("100k.bin", 20), ("1m.bin", 10),
               ("index.html", 5)]
    names = [w[0] for w in weights]
    cum = [w[1] for w in weights]

    def err(what, e):
        errors.append((round(now() - t_start, 1), f"{what}: {described(e)}"))

    async def read_files(c, batch):
        """Reads the responses to the GETs of batch, each checked against its file."""
        for name in batch:
            status, _, body = await asyncio.wait_for(c.response(), 15)
            if status != 200 or body != contents[name]:
                raise ValueError(f"GET /{name}: status {status}, {len(body)} bytes, not the file")
            count["get"] += 1
            count["bytes"] += len(body)

    async def static_client(k):
        rng = random.Random(k)
        while now() < t_end:
            try:
                c = await Conn.open()
                try:
                    for _ in range(rng.randint(1, 20)):
                        if now() >= t_end:
                            break
                        depth = rng.choice((1, 1, 1, 2, 4))  # sometimes pipelined
                        batch = rng.choices(names, weights=cum, k=depth)
                        await c.send(b"".join(get_request(n) for n in batch))
                        await read_files(c, batch)
                        await asyncio.sleep(rng.uniform(0.01, 0.05))
                finally:
                    c.close()
            except Exception as e:
                err("GET", e)
                await asyncio.sleep(0.2)

    async def exchange_client(k):
        rng = random.Random(100 + k)
        while now() < t_end:
            payload = rng.randbytes(rng.randint(1, 2000))
            try:
                reply, _ = await command(b"AC\0\0" + payload)
                if reply != payload:
                    raise ValueError(f"exchange answered {len(reply)} bytes, not the payload")
                count["exchange"] += 1
            except Exception as e:
                err("AC", e)
            await asyncio.sleep(rng.uniform(0.01, 0.05))

    async def address_client():
        n = 0
        while now() < t_end:
            try:
                if n % 20 == 19:
                    reply, _ = await command(b"AB")
                    if reply != SESSION_REPLY:
                        raise ValueError(f"session open answered {reply!r}")
                    count["session"] += 1
                else:
                    reply, _ = await command(b"AD")
                    if reply != ADDRESS_REPLY:
                        raise ValueError(f"address answered {reply!r}")
                    count["address"] += 1
            except Exception as e:
                err("AD/AB", e)
            n += 1
            await asyncio.sleep(0.1)

    async def reset_client():
        # Reads part of a large response, then resets the connection (SO_LINGER 0).
        rng = random.Random(7)
        while now() < t_end:
            try:
                c = await Conn.open()
                await c.send(get_request(rng.choice(("1m.bin", "100k.bin"))))
                want = rng.randint(0, 64 * 1024)
                while len(c.buf) < want:
                    await asyncio.wait_for(c._more(), 15)
                c.reset()
                count["reset"] += 1
            except Exception as e:
                err("reset client", e)
            await asyncio.sleep(rng.uniform(0.1, 0.3))

    async def half_close_client():
        # Sends its requests, shuts down its sending side, and reads every response.
        rng = random.Random(8)
        while now() < t_end:
            try:
                c = await Conn.open()
                try:
                    if rng.random() < 0.3:
                        payload = rng.randbytes(rng.randint(1, 500))
                        await c.send(command_request(b"AC\0\0" + payload))
                        c.shutdown_send()
                        status, _, reply = await asyncio.wait_for(c.response(), 15)
                        if status != 200 or reply != payload:
                            raise ValueError(f"half-closed exchange: {status}, {len(reply)} B")
                    else:
                        batch = rng.choices(names, weights=cum, k=rng.randint(1, 3))
                        await c.send(b"".join(get_request(n) for n in batch))
                        c.shutdown_send()
                        await read_files(c, batch)
                        if await asyncio.wait_for(c.wait_eof(), 10) != "eof" or c.buf:
                            raise ValueError("no clean end after the responses")
                    count["half_close"] += 1
                finally:
                    c.close()
            except Exception as e:
                err("half-close client", e)
            await asyncio.sleep(rng.uniform(0.05, 0.2))

    async def sampler():
        while now() < t_end:
            samples.append((now() - t_start, rig.rss_kib(), rig.fds()))
            if not rig.server.alive():
                return
            await asyncio.sleep(sample_every)

    stderr_before = len(rig.server.lines)
    cpu0 = rig.cpu_seconds()
    tasks = [asyncio.create_task(static_client(k)) for k in range(4)]
    tasks += [asyncio.create_task(exchange_client(k)) for k in range(2)]
    tasks += [asyncio.create_task(address_client()), asyncio.create_task(reset_client()),
              asyncio.create_task(half_close_client()), asyncio.create_task(sampler())]
    await asyncio.gather(*tasks)
    cpu = rig.cpu_seconds() - cpu0
    elapsed = now() - t_start
    # The connections wind down (a closing connection lingers up to 5 s): descriptors settle.
    # The server's file cache keeps each file it served open, one descriptor a file.
    fds_allowed = fds_base + len(names)
    fds_settled = rig.fds()
    for _ in range(100):
        if fds_settled <= fds_allowed:
            break
        await asyncio.sleep(0.1)
        fds_settled = rig.fds()
    rss_end = rig.rss_kib()

    # What the server reported: the deliberate resets show as reset or broken-pipe reports.
    reports = [text for _, text in rig.server.lines[stderr_before:]]
    expected = [r for r in reports if r.endswith(("Connection reset by peer", "Broken pipe"))]
    unexpected = [r for r in reports if r not in expected]

    def stats(lo, hi):
        part = [s for s in samples if lo <= s[0] < hi]
        if not part:
            return None
        rss = [s[1] for s in part]
        fds = [s[2] for s in part]
        return {"from_s": lo, "to_s": hi, "samples": len(part), "rss_mean_kib": sum(rss) / len(rss),
                "rss_max_kib": max(rss), "fds_mean": sum(fds) / len(fds), "fds_max": max(fds)}

    first = stats(warm, warm + window)
    last = stats(duration - window, duration + 1)
    fig = {"seconds": round(elapsed, 1), "warm_up_s": warm, "window_s": window,
           "sample_every_s": sample_every, "counts": count,
           "requests_per_s": sum(count[k] for k in ("get", "exchange", "address", "session",
                                                    "reset", "half_close")) / elapsed,
           "server_cpu_share": cpu / elapsed, "errors": len(errors), "first_errors": errors[:5],
           "server_reports": len(reports), "server_reset_reports": len(expected),
           "server_unexpected_reports": unexpected[:5], "first_window": first,
           "last_window": last, "fds_base": fds_base, "fds_settled": fds_settled,
           "rss_end_kib": rss_end, "samples": samples}
    fails = []
    if errors:
        fails.append(f"{len(errors)} client errors (first at {errors[0][0]} s: {errors[0][1]})")
    if unexpected:
        fails.append(f"{len(unexpected)} unexpected server reports ({unexpected[0]})")
    if len(expected) > 2 * count["reset"]:
        fails.append(f"{len(expected)} reset reports for {count['reset']} resets")
    if first is None or last is None:
        fails.append("too few samples to compare")
    else:
        # Memory: the last stretch's mean within 512 KiB (or 5 %) of the first's, after warm-up.
        allowance = max(512, first["rss_mean_kib"] * 0.05)
        fig["rss_allowance_kib"] = allowance
        if last["rss_mean_kib"] > first["rss_mean_kib"] + allowance:
            fails.append(f"RSS grew from {first['rss_mean_kib']:.0f} to "
                         f"{last['rss_mean_kib']:.0f} KiB")
        # Descriptors: the busiest sample of the last stretch no higher than of the first, give or
        # take the few connections the clients may have open at a sample.
        if last["fds_max"] > first["fds_max"] + 4:
            fails.append(f"descriptors grew from at most {first['fds_max']} to "
                         f"{last['fds_max']}")
    if fds_settled > fds_allowed:
        fails.append(f"{fds_settled} descriptors after the traffic, {fds_base} before and "
                     f"{len(names)} cached files")
    f = first or {}
    la = last or {}
    text = (f"{elapsed:.0f} s, {fig['requests_per_s']:.0f} req/s ({count['get']} GETs "
            f"{count['bytes'] / 2**20:.0f} MiB, {count['exchange']} exchanges, "
            f"{count['address']} address, {count['reset']} resets, {count['half_close']} "
            f"half-closes); RSS mean first/last {f.get('rss_mean_kib', 0):.0f}/"
            f"{la.get('rss_mean_kib', 0):.0f} KiB (max {f.get('rss_max_kib', 0)}/"
            f"{la.get('rss_max_kib', 0)}), fds max {f.get('fds_max', 0)}/{la.get('fds_max', 0)}, "
            f"{fds_base} before and {fds_settled} after; {len(errors)} errors, "
            f"{len(expected)} reset reports, {len(unexpected)} other reports")
    return fig, text, fails


async def interruptible(scenario, args, rig):
    """Runs a scenario; SIGINT or SIGTERM cancels it, so that every task and probe unwinds."""
    loop = asyncio.get_running_loop()
    task = asyncio.current_task()
    signalled = []

    def on_signal(sig):
        signalled.append(sig)
        task.cancel()

    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, on_signal, sig)
    try:
        return await scenario(args, rig)
    except asyncio.CancelledError:
        if signalled:
            raise KeyboardInterrupt() from None
        raise


SCENARIOS = {
    "slowloris": slowloris,
    "idle": idle,
    "exhaustion": exhaustion,
    "slow-header": slow_header,
    "hung-runtime": hung_runtime,
    "router-restart": router_restart,
    "mixed": mixed,
}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "probe":
        return probe_entry(sys.argv[2:])
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--logs", required=True)
    p.add_argument("--pidfile", required=True)
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    args = p.parse_args()
    raise_fd_limit()
    os.makedirs(args.logs, exist_ok=True)
    # SIGTERM ends the run like Ctrl-C: everything started is stopped on the way out.
    def on_term(*_):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, on_term)
    rig = Rig(args)
    label = f"{args.scenario:<15}"
    status = 2
    lines = []
    try:
        with PortLock():
            t0 = now()
            try:
                try:
                    fig, text, fails = asyncio.run(
                        interruptible(SCENARIOS[args.scenario], args, rig))
                finally:
                    signal.signal(signal.SIGTERM, on_term)  # the loop's handler is gone
                fails = rig.stop() + fails
                fig["failures"] = fails
                fig["wall_s"] = round(now() - t0, 1)
                with open(os.path.join(args.logs, f"{args.scenario}.json"), "w") as f:
                    json.dump(fig, f, indent=1)
                status = 1 if fails else 0
                lines.append(f"{label} {'FAIL' if fails else 'PASS'}  {text}")
                lines += [f"{'':<15}       - {why}" for why in fails]
            except ServerGone as e:
                time.sleep(0.5)  # the last lines of its standard error
                rig.stop()
                last = rig.server.lines[-1][1] if rig.server.lines else "nothing"
                cores = [f for f in os.listdir(args.logs) if f.startswith("core")]
                lines.append(f"{label} FAIL  {e}; its last report: {last}"
                             + (f"; core file in {args.logs}" if cores else ""))
                status = 1
            except SetupError as e:
                faults = rig.stop()
                lines.append(f"{label} FAIL  could not run: {e}"
                             + "".join(f"; {x}" for x in faults))
            finally:
                Proc.stop_all()  # before the lock goes
    except SetupError as e:  # the lock
        lines.append(f"{label} FAIL  could not run: {e}")
    except KeyboardInterrupt:
        lines.append(f"{label} stopped")
        status = 130
    finally:
        Proc.stop_all()
    with open(os.path.join(args.logs, "summary.txt"), "a") as f:
        for line in lines:
            print(line, flush=True)
            f.write(line + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
