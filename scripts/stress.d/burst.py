"""Burst: a thousand connections opened at once. The listening backlog holds them all (no listen
overflow, which would cost each client the kernel's 1 s SYN retry), and each is served."""

import asyncio

from client import Conn, get_request
from common import described, env_int, failures, latency_text, now


def listen_overflows():
    """The kernel's count of connections the listening backlogs could not hold."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines, lines[1:]):
        if names.startswith("TcpExt:") and values.startswith("TcpExt:"):
            fields = dict(zip(names.split()[1:], values.split()[1:]))
            return int(fields.get("ListenOverflows", 0))
    return 0


async def burst(args, rig):
    n = env_int("STRESS_BURST", 1000, 10)
    await rig.start()
    before = listen_overflows()
    t0 = now()
    results = await asyncio.gather(*(Conn.open(10.0) for _ in range(n)), return_exceptions=True)
    conns = [c for c in results if not isinstance(c, BaseException)]
    connected = now() - t0
    overflows = listen_overflows() - before
    served, errors = [], []

    async def one(c):
        t = now()
        try:
            await c.send(get_request("1k.bin", keep_alive=False))
            status, _, body = await asyncio.wait_for(c.response(), 10)
            if status == 200 and body == rig.contents["1k.bin"]:
                served.append(now() - t)
            else:
                errors.append(f"status {status}")
        except Exception as e:
            errors.append(described(e))
        finally:
            c.close()

    await asyncio.gather(*(one(c) for c in conns))
    fig = {"connections": n, "connected": len(conns), "connect_s": connected,
           "listen_overflows": overflows, "served": len(served), "errors": errors[:5]}
    fails = failures(
        (overflows > 0, f"{overflows} listen overflows"),
        (len(conns) < n, f"{n - len(conns)} connections failed"),
        (len(served) < len(conns), f"{len(conns) - len(served)} not served ({errors[:3]})"),
        (connected > 1.0, f"connecting took {connected:.2f} s (a SYN retry takes 1 s)"))
    text = (f"{len(conns)} of {n} connected in {connected * 1000:.0f} ms, {overflows} listen "
            f"overflows, {len(served)} served, {latency_text(served)}")
    return fig, text, fails
