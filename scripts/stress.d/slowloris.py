"""Slowloris: a thousand connections trickle a request header that never ends, a byte a
second; each is closed at the read limit without a byte, and a probe's GETs stay fast meanwhile."""

import asyncio

from client import drip, open_many, run_probe
from common import (
    HOST, PORT, TIME_LIMIT, closed_off_time, env_int, failures, latency_text, now, percentile,
    span
)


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
