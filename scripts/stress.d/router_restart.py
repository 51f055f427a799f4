"""Router restart: exchanges while the link's router is stopped and started again; no wrong reply,
an empty one only during an outage, echoes again after each restart."""

import asyncio
import itertools
import random
import signal

from client import check_session, command, fetch
from common import ADDRESS_REPLY, env_int, failures, ms, now, repeat


async def router_restart(args, rig):
    up = env_int("STRESS_RESTART_UP_SECONDS", 4)
    down = env_int("STRESS_RESTART_DOWN_SECONDS", 3)
    await rig.start(gets=0)
    fails = []
    await check_session(fails)
    exchanges = []  # (sent, ended, "echo" | "empty" | "wrong")
    errors = []
    statics = 0
    done = False

    def exchange_of(k):
        numbers = itertools.count()

        async def exchange():
            payload = f"client {k} exchange {next(numbers)} ".encode() * random.randint(1, 40)
            t0 = now()
            reply, _ = await command(b"AC\0\0" + payload, timeout=10)
            kind = "echo" if reply == payload else ("empty" if not reply else "wrong")
            exchanges.append((t0, now(), kind))

        return exchange

    async def other():
        nonlocal statics
        await fetch(rig.contents, "16k.bin")
        reply, _ = await command(b"AD")
        if reply != ADDRESS_REPLY:
            errors.append(f"address answered {reply!r}")
        statics += 1

    tasks = [asyncio.create_task(repeat(exchange_of(k), 0.02, lambda: done, errors, "AC"))
             for k in range(3)]
    tasks.append(asyncio.create_task(repeat(other, 0.05, lambda: done, errors, "GET/AD")))
    outages = []  # (router stopped, router listening again, how)
    for how in ("SIGTERM", "SIGKILL"):
        await asyncio.sleep(up)
        t_stop = now()
        await asyncio.get_running_loop().run_in_executor(
            None, rig.router.stop, signal.SIGTERM if how == "SIGTERM" else signal.SIGKILL)
        await asyncio.sleep(down)
        t_up = await asyncio.get_running_loop().run_in_executor(None, rig.start_router, "echo")
        outages.append((t_stop, t_up, how))
    await asyncio.sleep(up)
    done = True
    await asyncio.gather(*tasks)

    def during_outage(t0, t1):
        return any(t0 <= b and t1 >= a for a, b, _ in outages)

    wrong = [e for e in exchanges if e[2] == "wrong"]
    empty_up = [e for e in exchanges if e[2] == "empty" and not during_outage(e[0], e[1])]
    empty = [e for e in exchanges if e[2] == "empty"]
    recovery = []
    for _, t_up, _ in outages:
        firsts = [e[1] - t_up for e in exchanges if e[2] == "echo" and e[0] >= t_up]
        recovery.append(min(firsts) if firsts else None)
    longest = max((e[1] - e[0] for e in exchanges), default=0)
    fig = {"exchanges": len(exchanges), "echoed": sum(1 for e in exchanges if e[2] == "echo"),
           "empty": len(empty), "empty_while_up": len(empty_up), "wrong": len(wrong),
           "outages": [{"how": h, "down_s": round(b - a, 2)} for a, b, h in outages],
           "recovery_s": recovery, "longest_exchange_s": longest, "gets_and_addresses": statics,
           "errors": len(errors), "first_error": errors[0] if errors else None}
    fails += failures(
        (wrong, f"{len(wrong)} exchanges answered with wrong bytes"),
        (empty_up, f"{len(empty_up)} exchanges empty while the router was up"),
        (not empty, "no exchange met the outage (none failed): the outage was not exercised"),
        (any(r is None for r in recovery), "no exchange echoed after a restart"),
        (longest > 6, f"an exchange took {longest:.1f} s"),
        (errors, lambda: f"{len(errors)} errors ({errors[0]})"))
    text = (f"{len(exchanges)} exchanges over 2 outages ({down} s, SIGTERM and SIGKILL): "
            f"{fig['echoed']} echoed, {len(empty)} empty (all during an outage: "
            f"{'yes' if not empty_up else 'no'}), {len(wrong)} wrong; echo again "
            f"{', '.join(ms(r) for r in recovery)} after each restart; longest exchange "
            f"{ms(longest)}; {statics} GET+address rounds, {len(errors)} errors")
    return fig, text, fails
