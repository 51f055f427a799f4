"""Exhaustion: the server runs out of descriptors; its reports are rate-limited, it does not
spin, it serves again once connections close, and idle ones make room for a request."""

import asyncio

from client import fetch, open_many
from common import described, env_int, failures, ms, now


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
