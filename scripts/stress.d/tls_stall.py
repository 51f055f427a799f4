"""TLS stall: 300 connections to the TLS port stall in their handshake (half send nothing, half
the start of a ClientHello that never ends); each is closed at the read limit without a byte,
and meanwhile GETs over TLS (a full handshake each) and over the plain port stay fast."""

import asyncio
import os

from client import drip, open_many, run_probe
from common import (
    TIME_LIMIT, closed_off_time, env_int, failures, latency_text, now, percentile, span
)
from rig import write_registry
import machine

TLS_PORT = machine.PORT + 1
# A TLS record header (a handshake, 512 bytes announced) and the start of a ClientHello.
HELLO_START = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03])


async def silent(conn, opened, results):
    """Says nothing; notes when and how the server ends the connection, as drip does."""
    try:
        how = await asyncio.wait_for(conn.wait_eof(), TIME_LIMIT + 15)
        results.append((now() - opened, how, bool(conn.buf)))
    except asyncio.TimeoutError:
        results.append((None, "still open", bool(conn.buf)))
    finally:
        conn.close()


async def tls_stall(args, rig):
    n = env_int("STRESS_TLS_STALLS", 300)
    # The key and certificate are made by the server at its start: neither file exists yet.
    cert = os.path.join(args.work, "tls-cert.pem")
    key = os.path.join(args.work, "tls-key.pem")
    for f in (cert, key):
        if os.path.exists(f):
            os.unlink(f)
    write_registry(rig.registry, {"InstallDir": f"{args.work}/", "BootDir": f"{args.work}/Boot/",
                                  "VelmoraTlsCertificate": cert, "VelmoraTlsKey": key,
                                  "VelmoraTlsPort": str(TLS_PORT)})
    await rig.start()
    deadline = now() + 10
    while not machine.listening(TLS_PORT) and now() < deadline:
        await asyncio.sleep(0.05)
    if not machine.listening(TLS_PORT):
        said = "; ".join(t for _, t in rig.server.lines[:2])
        return ({"connections": n}, f"the TLS port {TLS_PORT} did not open",
                [f"the TLS port {TLS_PORT} did not open ({said})"])

    loop = asyncio.get_running_loop()
    results = []  # (seconds from open to the server's close, how, answered)
    conns, opened, failed = await open_many(n, port=TLS_PORT)
    # Half say nothing at all; half trickle a ClientHello that never ends, a byte a second.
    tasks = [asyncio.create_task(drip(loop, c, t, HELLO_START, b"\x00" * 600, results)
                                 if i % 2 else silent(c, t, results))
             for i, (c, t) in enumerate(zip(conns, opened))]
    probe_seconds = max(5.0, opened[0] + TIME_LIMIT + 1.5 - now()) if opened else 5.0
    tls_probe = asyncio.create_task(run_probe(args, rig, probe_seconds, interval=0.1,
                                              port=TLS_PORT, cafile=cert))
    plain_probe = asyncio.create_task(run_probe(args, rig, probe_seconds, interval=0.1))
    await asyncio.gather(*tasks)
    tp, pp = await tls_probe, await plain_probe

    closes = [r[0] for r in results if r[0] is not None]
    tls_lat, plain_lat = tp.get("latencies", []), pp.get("latencies", [])
    fig = {
        "connections": n, "opened": len(conns), "open_failures": failed,
        "closed": len(closes), "close_min_s": min(closes) if closes else None,
        "close_max_s": max(closes) if closes else None,
        "answered": sum(1 for r in results if r[2]),
        "rss_kib": rig.rss_kib(),
        "tls_fetches": len(tls_lat), "tls_errors": tp.get("errors"),
        "tls_first_error": tp.get("first_error"),
        "tls_p50_ms": (percentile(tls_lat, 50) or 0) * 1000,
        "tls_p99_ms": (percentile(tls_lat, 99) or 0) * 1000,
        "plain_fetches": len(plain_lat), "plain_errors": pp.get("errors"),
        "plain_first_error": pp.get("first_error"),
        "plain_p50_ms": (percentile(plain_lat, 50) or 0) * 1000,
        "plain_p99_ms": (percentile(plain_lat, 99) or 0) * 1000,
    }
    late = closed_off_time(closes)
    fails = failures(
        (len(conns) != n, f"{failed} of {n} connections could not be opened"),
        (len(closes) != len(conns),
         f"{len(conns) - len(closes)} connections not closed by the server in 45 s"),
        (late, late),
        (fig["answered"], f"{fig['answered']} stalled handshakes got bytes from the server"),
        (tp.get("errors"), f"{tp.get('errors')} TLS fetches failed ({tp.get('first_error')})"),
        (pp.get("errors"), f"{pp.get('errors')} plain fetches failed ({pp.get('first_error')})"),
        (not tls_lat or percentile(tls_lat, 99) >= 0.100, "TLS 1 KiB GET p99 not under 100 ms"),
        (not plain_lat or percentile(plain_lat, 99) >= 0.100,
         "plain 1 KiB GET p99 not under 100 ms"))
    text = (f"{len(closes)}/{n} stalled handshakes closed at {span(closes)}; 1 KiB GET "
            f"meanwhile over TLS {latency_text(tls_lat)} ({len(tls_lat)}), plain "
            f"{latency_text(plain_lat)} ({len(plain_lat)})")
    return fig, text, fails
