#!/usr/bin/python3
"""Memory per idle TLS connection: opens COUNT TLS connections to 127.0.0.1:PORT, each with one
keep-alive GET PATH answered whole and equal to EXPECT, and leaves them idle; the growth of the
resident memory of the serving processes PID... over the COUNT connections, per connection.
The server is warmed first by one such connection, closed before the first measure.

Usage: tls-idle.py PORT PATH EXPECT CAFILE COUNT PID...
Prints: rss_before_kb=N rss_after_kb=N idle=COUNT bytes_per_conn=N
"""

import socket
import ssl
import sys
import time


def rss_kb(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def get_once(context, port, path, expect):
    """A TLS connection with one GET answered; raises on anything wrong."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    conn = context.wrap_socket(raw, server_hostname="127.0.0.1")
    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("the connection ended before the response head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    status = head.split(b"\r\n", 1)[0]
    if b" 200 " not in status + b" ":
        raise RuntimeError(f"status line {status!r}")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        raise RuntimeError("no Content-Length")
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("the connection ended before the body was whole")
        body += chunk
    if body != expect:
        raise RuntimeError("the body differs from the file")
    return conn


def main(argv):
    if len(argv) < 6:
        sys.stderr.write(__doc__)
        return 2
    port, path, expect_path, cafile, count = int(argv[0]), argv[1], argv[2], argv[3], int(argv[4])
    pids = [int(p) for p in argv[5:]]
    with open(expect_path, "rb") as f:
        expect = f.read()
    context = ssl.create_default_context(cafile=cafile)
    get_once(context, port, path, expect).close()
    time.sleep(0.2)
    before = rss_kb(pids)
    conns = []
    try:
        for i in range(count):
            try:
                conns.append(get_once(context, port, path, expect))
            except (OSError, RuntimeError, ValueError) as e:
                sys.stderr.write(f"tls-idle.py: connection {i + 1}: {e}\n")
                return 1
        time.sleep(0.3)  # the server settles with every connection idle
        after = rss_kb(pids)
    finally:
        for c in conns:
            c.close()
    print(f"rss_before_kb={before} rss_after_kb={after} idle={count} "
          f"bytes_per_conn={(after - before) * 1024 // count}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
