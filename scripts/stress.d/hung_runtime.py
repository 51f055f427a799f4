"""Hung runtime: screens poll a runtime that never answers; files and the address command are
served as fast as ever, and the runtime is used again once it answers."""

import asyncio
import itertools

from client import check_session, command, command_answer, fetch
from common import (
    ADDRESS_REPLY, described, env_int, failures, latency_text, ms, now, percentile, repeat
)


async def hung_runtime(args, rig):
    """Screens poll a runtime that never answers, at the link's own time-out; meanwhile a static
    client and the address command are served as fast as ever."""
    timeout_ms = env_int("STRESS_LINK_TIMEOUT_MS", 5000)
    limit = timeout_ms / 1000
    seconds = env_int("STRESS_HUNG_SECONDS", 30)
    screens = env_int("STRESS_HUNG_SCREENS", 3)
    await rig.start("silent", {"ZEL_TIMEOUT_MS": str(timeout_ms)})
    fails = []
    await check_session(fails)

    exchanges, refused, statics, addresses, errors = [], [], [], [], []
    end = now() + seconds
    done = lambda: now() >= end

    async def screen(i):
        # A screen polls four times a second; each exchange ends empty at the link's time-out,
        # or with 503 when it waited for its turn as long.
        for n in itertools.count():
            if done():
                return
            try:
                status, reply, took = await command_answer(b"AC\0\0" + f"screen {i} {n}".encode())
                if status == 200 and not reply:
                    exchanges.append(took)
                elif status == 503:
                    refused.append(took)
                else:
                    errors.append(f"exchange answered {status} {reply[:40]!r}")
            except Exception as e:
                errors.append(f"AC: {described(e)}")
            await asyncio.sleep(0.25)

    async def static():
        statics.append(await fetch(rig.contents, "1k.bin"))

    async def address():
        reply, took = await command(b"AD")
        addresses.append(took)
        if reply != ADDRESS_REPLY:
            errors.append(f"address answered {reply!r}")

    await asyncio.gather(*(screen(i) for i in range(screens)),
                         repeat(static, 0.1, done, errors, "GET"),
                         repeat(address, 0.25, done, errors, "AD"))

    # The runtime answers again: the same socket, the echo runtime.
    rig.router.stop()
    t_up = rig.start_router("echo")
    recovered = None
    try:
        await check_session(fails, "session open after the restart")
        reply, took = await command(b"AC\0\0recovered")
        if reply == b"recovered":
            recovered = now() - t_up
        else:
            fails.append(f"exchange after the restart answered {reply!r}")
    except Exception as e:
        fails.append(f"after the restart: {described(e)}")

    fig = {"link_timeout_ms": timeout_ms, "screens": screens, "exchanges": len(exchanges),
           "refused": len(refused), "exchange_max_s": max(exchanges, default=None),
           "refused_max_s": max(refused, default=None),
           "static_fetches": len(statics), "static_p50_ms": (percentile(statics, 50) or 0) * 1000,
           "static_p99_ms": (percentile(statics, 99) or 0) * 1000,
           "address_commands": len(addresses),
           "address_p99_ms": (percentile(addresses, 99) or 0) * 1000, "errors": len(errors),
           "first_error": errors[0] if errors else None, "recovered_s": recovered}
    # Nothing but the exchanges waits for the runtime: files and the address command keep their
    # pace. An exchange waits for its turn at most the link's time-out (then 503), and is under
    # way at most as long again.
    fails += failures(
        (errors, lambda: f"{len(errors)} errors ({errors[0]})"),
        (not exchanges, "no exchange ended"),
        (max(refused, default=0) > limit + 1,
         "a refusal came later than the link time-out + 1 s"),
        (max(exchanges) > 2 * limit + 1 if exchanges else False,
         "an exchange took longer than twice the link time-out + 1 s"),
        (not statics or percentile(statics, 99) >= 0.100, "1 KiB GET p99 not under 100 ms"),
        (not addresses or percentile(addresses, 99) >= 0.100,
         "address command p99 not under 100 ms"))
    text = (f"link time-out {timeout_ms} ms, {screens} screens polling for {seconds} s: "
            f"{len(exchanges)} exchanges ended empty (longest {ms(max(exchanges, default=None))}), "
            f"{len(refused)} refused (503) after their wait (latest "
            f"{ms(max(refused, default=None))}); meanwhile {len(statics)} GETs "
            f"({latency_text(statics)}) and {len(addresses)} address commands "
            f"({latency_text(addresses)}); echo {ms(recovered)} after the router came back")
    return fig, text, fails
