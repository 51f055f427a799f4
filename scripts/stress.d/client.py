"""The scenarios' HTTP client on raw non-blocking sockets, the requests they send, and the
latency probe: a process of its own (stress.py probe), so that the load's event loop doesn't
delay it."""

import argparse
import asyncio
import json
import os
import random
import socket
import ssl
import struct
import sys
import time

from common import HOST, PORT, SESSION_REPLY, TIME_LIMIT, described, failures, now


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    @classmethod
    async def open(cls, timeout=5.0, source=None, port=PORT):
        """A connection to the server; `source`: the client's own address (127.0.0.2, say: any
        address of the loopback net is this machine's), for a client of another address."""
        loop = asyncio.get_running_loop()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            if source:
                s.bind((source, 0))
            await asyncio.wait_for(loop.sock_connect(s, (HOST, port)), timeout)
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


async def command_answer(body, timeout=15.0, source=None):
    """One command on a connection of its own: (status, reply body, seconds)."""
    t0 = now()
    c = await Conn.open(source=source)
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


async def open_many(n, batch=100, timeout=5.0, first=b"", port=PORT):
    """Opens n connections in batches, each sending `first` at once; returns (connections, open
    times, failures)."""
    conns, times, failures = [], [], 0
    for start in range(0, n, batch):
        results = await asyncio.gather(*(Conn.open(timeout, port=port)
                                         for _ in range(min(batch, n - start))),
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


# ---- the latency probe


def probe_main(argv):
    p = argparse.ArgumentParser(prog="stress.py probe")
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--interval", type=float, default=0.05)
    p.add_argument("--file", required=True)
    p.add_argument("--port", type=int, default=PORT)
    p.add_argument("--cafile", help="over TLS, trusting this certificate")
    a = p.parse_args(argv)
    with open(a.file, "rb") as f:
        expected = f.read()
    name = os.path.basename(a.file)
    request = get_request(name, keep_alive=False)
    tls = ssl.create_default_context(cafile=a.cafile) if a.cafile else None
    latencies, errors, first_error = [], 0, None
    end = now() + a.seconds
    next_at = now()
    while now() < end:
        t0 = now()
        try:
            with socket.create_connection((HOST, a.port), timeout=5) as raw, \
                    (tls.wrap_socket(raw, server_hostname=HOST) if tls else raw) as s:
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


async def run_probe(args, rig, seconds, interval=0.05, port=PORT, cafile=None):
    """The probe's figures: GETs of 1k.bin, a connection each (over TLS with `cafile`)."""
    tls = ["--cafile", cafile] if cafile else []
    proc = await asyncio.create_subprocess_exec(
        sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "stress.py"),
        "probe", "--seconds", f"{seconds:.2f}", "--port", str(port), *tls,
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


# ---- a client that sends its request a byte at a time


async def drip(loop, conn, opened, first, tail, results):
    """Sends `first` at once, then the bytes of `tail` (repeated) one every 0.8-1.2 s; notes
    (seconds from open to the server's close, how, the first KiB it sent) in `results`."""
    s = conn.sock
    sent = 0
    next_send = opened
    answered = b""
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
            answered = (answered + data)[:1024]
        results.append((None, "still open", answered))
    finally:
        conn.close()
