"""Command flood: one client address runs many loops of exchanges while a screen on another
address polls; the command places are shared, so the screen is never refused and waits little,
and the flooder still gets its commands through."""

import asyncio
import itertools

from client import check_session, command_answer
from common import described, env_int, failures, latency_text, ms, now, percentile


async def command_flood(args, rig):
    loops = env_int("STRESS_FLOOD_LOOPS", 32)
    seconds = env_int("STRESS_FLOOD_SECONDS", 20)
    # A runtime that takes 20 ms for each exchange: the flood keeps every place taken.
    rig.router_args = ["--delay-ms", "20"]
    await rig.start()
    fails = []
    await check_session(fails)
    flood_ok, flood_refused, screen, screen_refused, errors = [], [], [], [], []
    end = now() + seconds

    async def flooder(i):
        for n in itertools.count():
            if now() >= end:
                return
            try:
                status, _, took = await command_answer(b"AC\0\0" + f"flood {i} {n}".encode(),
                                                       source="127.0.0.2")
                (flood_ok if status == 200 else flood_refused).append(took)
            except Exception as e:
                errors.append(f"flooder: {described(e)}")
                await asyncio.sleep(0.05)

    async def operator_screen():
        await asyncio.sleep(1)  # the flood has filled the places
        for n in itertools.count():
            if now() >= end:
                return
            try:
                status, reply, took = await command_answer(b"AC\0\0" + f"screen {n}".encode())
                if status == 200 and reply == f"screen {n}".encode():
                    screen.append(took)
                else:
                    screen_refused.append(status)
            except Exception as e:
                errors.append(f"screen: {described(e)}")
            await asyncio.sleep(0.2)

    await asyncio.gather(*(flooder(i) for i in range(loops)), operator_screen())
    p50 = percentile(screen, 50)
    fig = {"loops": loops, "seconds": seconds, "flood_answered": len(flood_ok),
           "flood_refused": len(flood_refused), "screen_answered": len(screen),
           "screen_refused": len(screen_refused), "screen_p50_ms": p50 and p50 * 1000,
           "screen_p99_ms": (percentile(screen, 99) or 0) * 1000, "errors": errors[:5]}
    fails += failures(
        (screen_refused, f"{len(screen_refused)} of the screen's commands refused "
                         f"({screen_refused[:5]})"),
        (not screen, "the screen got no command through"),
        (p50 is None or p50 > 0.1, f"the screen's p50 {ms(p50)} (at most 100 ms)"),
        (not flood_ok, "the flooder got no command through"),
        (errors, f"{len(errors)} errors: {errors[:3]}"))
    text = (f"{loops} loops from 127.0.0.2: {len(flood_ok)} answered, {len(flood_refused)} "
            f"refused; the screen on 127.0.0.1: {len(screen)} answered, {len(screen_refused)} "
            f"refused, {latency_text(screen)}")
    return fig, text, fails
