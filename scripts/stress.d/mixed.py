"""Mixed: ten minutes of every kind of client at once; no error, and memory and descriptors that
do not grow."""

import asyncio
import random

from client import Conn, command, command_request, fetch, get_request
from common import ADDRESS_REPLY, FILES, SESSION_REPLY, described, env_int, now
from processes import SetupError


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
             "withdrawn": 0, "bytes": 0}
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
                        # The server takes the end of stream for a client that has gone: a
                        # command still waiting for its turn is withdrawn and the connection
                        # ends without a byte; one already under way is answered.
                        try:
                            status, _, reply = await asyncio.wait_for(c.response(), 15)
                        except EOFError:
                            if c.buf:
                                raise
                            count["withdrawn"] += 1
                        else:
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
    # Connection reports beyond five in ten seconds are counted in a line of their own.
    expected = [r for r in reports if r.endswith(("Connection reset by peer", "Broken pipe"))
                or r.startswith("connection reports left out: ")]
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
            f"half-closes, {count['withdrawn']} commands withdrawn); RSS mean first/last {f.get('rss_mean_kib', 0):.0f}/"
            f"{la.get('rss_mean_kib', 0):.0f} KiB (max {f.get('rss_max_kib', 0)}/"
            f"{la.get('rss_max_kib', 0)}), fds max {f.get('fds_max', 0)}/{la.get('fds_max', 0)}, "
            f"{fds_base} before and {fds_settled} after; {len(errors)} errors, "
            f"{len(expected)} reset reports, {len(unexpected)} other reports")
    return fig, text, fails
