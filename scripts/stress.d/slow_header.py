"""Slow header: a thousand headers of tiny fields, dripped; each connection costs little memory
and CPU until the field limit (answered 431) or the read limit (closed without a word) ends it."""

import asyncio

from client import drip, open_many, run_probe
from common import (
    HOST, LIMIT_SLACK, PORT, TIME_LIMIT, env_int, failures, latency_text, now, percentile, span
)


# How the server refuses a header with a field too many, before it closes.
REFUSED = b"HTTP/1.1 431 "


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
    # Memory and CPU while every connection drips (before the first is refused at ~17 s).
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
        "refused_431": sum(1 for r in results if r[2].startswith(REFUSED)),
        "other_answers": sum(1 for r in results if r[2] and not r[2].startswith(REFUSED)),
        "rss_before_kib": rss0,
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
        (fig["other_answers"],
         f"{fig['other_answers']} dripping connections got bytes other than a 431 from the server"),
        (per_conn_kib > 20, f"{per_conn_kib:.1f} KiB per dripping connection (at most 20)"),
        (cpu_share > 0.10, f"server used {cpu_share:.1%} CPU while they dripped"),
        (pr.get("errors"), f"{pr.get('errors')} probe fetches failed ({pr.get('first_error')})"),
        (not lat or percentile(lat, 99) >= 0.100, "1 KiB GET p99 not under 100 ms"))
    text = (f"{len(closes)}/{n} connections dripping headers of tiny fields closed at "
            f"{span(closes)}, {fig['refused_431']} of them after a 431; RSS {rss0} -> {rss1} KiB ({per_conn_kib:.1f} KiB a connection), "
            f"after {rss2} KiB; server CPU {cpu_share:.1%} while they dripped; 1 KiB GET "
            f"meanwhile {latency_text(lat)}")
    return fig, text, fails
