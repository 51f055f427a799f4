"""Idle: a thousand keep-alive connections, each after one GET, closed at the idle limit; the
server gives their memory back. Two rounds."""

import asyncio

from client import get_request, open_many
from common import TIME_LIMIT, closed_off_time, described, env_int, now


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
