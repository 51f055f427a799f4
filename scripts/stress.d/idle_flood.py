"""Idle flood: at a low descriptor limit a client keeps opening idle connections, more than the
server may hold; an operator polls on one keep-alive connection meanwhile. The idle ones make
room for each other, the operator's connection is never closed under it."""

import asyncio

from client import Conn, get_request
from common import described, env_int, failures, latency_text, now


async def idle_flood(args, rig):
    limit = env_int("STRESS_FD_LIMIT", 300, 32)
    seconds = env_int("STRESS_IDLE_FLOOD_SECONDS", 8)
    await rig.start(nofile=limit)
    opened, open_failures, errors = [0], [0], []
    end = now() + seconds

    async def flood():
        conns = []
        while now() < end:
            batch = await asyncio.gather(*(Conn.open(2.0) for _ in range(10)),
                                         return_exceptions=True)
            for c in batch:
                if isinstance(c, BaseException):
                    open_failures[0] += 1
                else:
                    conns.append(c)
                    opened[0] += 1
            while len(conns) > 2 * limit:  # the client's own descriptors stay bounded
                conns.pop(0).close()
            await asyncio.sleep(0.025)  # about 400 connections a second
        for c in conns:
            c.close()

    polls, cuts = [], []

    async def operator_screen():
        c = await Conn.open()
        try:
            while now() < end:
                t0 = now()
                try:
                    await c.send(get_request("1k.bin"))
                    status, _, body = await asyncio.wait_for(c.response(), 5)
                    if status != 200 or body != rig.contents["1k.bin"]:
                        errors.append(f"poll answered {status}")
                    polls.append(now() - t0)
                except (OSError, EOFError, asyncio.TimeoutError) as e:
                    cuts.append(described(e))
                    c.close()
                    c = await Conn.open()
                await asyncio.sleep(0.1)
        finally:
            c.close()

    await asyncio.gather(flood(), operator_screen())
    fig = {"fd_limit": limit, "seconds": seconds, "flood_opened": opened[0],
           "flood_open_failures": open_failures[0], "polls": len(polls), "cuts": len(cuts),
           "errors": errors[:5]}
    fails = failures(
        (cuts, f"the operator's connection was closed under it {len(cuts)} times ({cuts[:2]})"),
        (len(polls) < seconds * 5, f"only {len(polls)} polls answered in {seconds} s"),
        (opened[0] < 2 * limit, f"the flood opened only {opened[0]} connections"),
        (errors, f"{len(errors)} errors: {errors[:3]}"))
    text = (f"limit {limit}, {opened[0]} idle connections opened in {seconds} s: the operator "
            f"cut {len(cuts)} times, {len(polls)} polls, {latency_text(polls)}")
    return fig, text, fails
