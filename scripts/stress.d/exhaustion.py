"""Exhaustion: more connections than the server's descriptors allow, each with a request begun
and dripped no further. The server never takes the descriptors kept for files and the link: it
accepts up to its budget, the slowest requests make room, and a new operator gets a file never
served before and a command at once; it does not spin and says little. Then the same with idle
connections (no byte of a request): those idle longest make room."""

import asyncio

from client import command, fetch, open_many
from common import ADDRESS_REPLY, described, env_int, failures, ms, now


async def exhaustion(args, rig):
    limit = env_int("STRESS_FD_LIMIT", 300, 32)
    hold = env_int("STRESS_EXHAUST_SECONDS", 10)
    n = limit * 4 // 3
    await rig.start(nofile=limit, gets=0)
    lines_before = len(rig.server.lines)

    conns, _, failed = await open_many(n, batch=100, timeout=2.0, first=b"G")
    await asyncio.sleep(1)  # the requests have begun long enough to count as slow
    cpu0, w0 = rig.cpu_seconds(), now()
    fds_held = rig.fds()
    # A new operator: a file the cache does not hold yet, then a command.
    t_op = now()
    operator, last_error = None, None
    try:
        await fetch(rig.contents, "100k.bin", timeout=5)
        reply, _ = await command(b"AD", timeout=5)
        if reply == ADDRESS_REPLY:
            operator = now() - t_op
        else:
            last_error = f"the address command answered {reply!r}"
    except (OSError, ValueError, EOFError, asyncio.TimeoutError) as e:
        last_error = described(e)
    await asyncio.sleep(max(0.0, hold - (now() - w0)))
    cpu1, w1 = rig.cpu_seconds(), now()
    lines = rig.server.lines[lines_before:]
    for c in conns:
        c.close()

    # The descriptors taken by idle connections (no byte of a request): those idle longest make
    # room, and a new client is served at once.
    idle_conns, _, _ = await open_many(n, batch=100, timeout=2.0)
    await asyncio.sleep(0.5)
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
    fig = {"fd_limit": limit, "connections": n, "connected": len(conns),
           "connect_failures": failed, "fds_held": fds_held, "operator_s": operator,
           "stderr_lines": len(lines), "stderr_sample": [t for _, t in lines[:3]],
           "hold_s": round(w1 - w0, 2), "cpu_s": cpu1 - cpu0, "cpu_share": cpu_share,
           "idle_connections": len(idle_conns), "served_among_idle_s": idle_served}
    fails = failures(
        (operator is None or operator > 3.0,
         f"the new operator's file and command took {ms(operator)} ({last_error})"),
        (fds_held > limit, f"{fds_held} descriptors held at a limit of {limit}"),
        (len(lines) >= 20, f"{len(lines)} lines on standard error ({lines[0][1] if lines else ''})"),
        (cpu_share > 0.05, f"server used {cpu_share:.1%} CPU while at its budget"),
        (idle_served is None or idle_served > 2.0,
         f"with the descriptors taken by idle connections a GET took {ms(idle_served)} "
         f"({last_error})"))
    text = (f"limit {limit}, {len(conns)} requests begun ({fds_held} fds held): a new operator "
            f"served a file and a command in {ms(operator)}; {len(lines)} lines on standard "
            f"error; server CPU {(cpu1 - cpu0) * 1000:.0f} ms ({cpu_share:.2%}); among "
            f"{len(idle_conns)} idle connections a GET in {ms(idle_served)}")
    return fig, text, fails
