#!/usr/bin/python3
"""Load and fault scenarios against VelmoraServer on loopback.

One scenario per run: starts zel-router and the server, drives them, stops them, prints one
line of figures with PASS or FAIL and writes the figures as JSON. Exit status: 0 pass, 1 fail,
2 the scenario could not be run. Each scenario lives in a file of its own beside this driver.

Usage: stress.py --build DIR --work DIR --logs DIR --pidfile FILE SCENARIO
       stress.py probe ...   (the latency probe, run as a process of its own)
Scenarios: slowloris slow-header idle exhaustion hung-runtime router-restart mixed command-flood
           idle-flood burst tls-stall
"""

import argparse
import asyncio
import json
import os
import signal
import sys
import time

sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))

import machine  # noqa: E402  (the path above first)
from burst import burst
from client import probe_entry
from command_flood import command_flood
from common import now, raise_fd_limit
from exhaustion import exhaustion
from hung_runtime import hung_runtime
from idle import idle
from idle_flood import idle_flood
from mixed import mixed
from processes import Proc, Rig, ServerGone, SetupError
from router_restart import router_restart
from slow_header import slow_header
from slowloris import slowloris
from tls_stall import tls_stall


async def interruptible(scenario, args, rig):
    """Runs a scenario; SIGINT or SIGTERM cancels it, so that every task and probe unwinds."""
    loop = asyncio.get_running_loop()
    task = asyncio.current_task()
    signalled = []

    def on_signal(sig):
        signalled.append(sig)
        task.cancel()

    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, on_signal, sig)
    try:
        return await scenario(args, rig)
    except asyncio.CancelledError:
        if signalled:
            raise KeyboardInterrupt() from None
        raise


LOCK_WAIT = 3600


def said_waiting(lock):
    print(f"stress: waiting for {lock} (another run uses port {machine.PORT})", flush=True)


SCENARIOS = {
    "slowloris": slowloris,
    "idle": idle,
    "exhaustion": exhaustion,
    "slow-header": slow_header,
    "hung-runtime": hung_runtime,
    "router-restart": router_restart,
    "mixed": mixed,
    "command-flood": command_flood,
    "idle-flood": idle_flood,
    "burst": burst,
    "tls-stall": tls_stall,
}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "probe":
        return probe_entry(sys.argv[2:])
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--logs", required=True)
    p.add_argument("--pidfile", required=True)
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    args = p.parse_args()
    raise_fd_limit()
    os.makedirs(args.logs, exist_ok=True)
    # SIGTERM ends the run like Ctrl-C: everything started is stopped on the way out.
    def on_term(*_):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, on_term)
    rig = Rig(args)
    label = f"{args.scenario:<15}"
    status = 2
    lines = []
    try:
        lock = machine.lock_path(args.build)
        with machine.PortLock(lock, wait=LOCK_WAIT, on_wait=lambda: said_waiting(lock)):
            t0 = now()
            try:
                try:
                    fig, text, fails = asyncio.run(
                        interruptible(SCENARIOS[args.scenario], args, rig))
                finally:
                    signal.signal(signal.SIGTERM, on_term)  # the loop's handler is gone
                fails = rig.stop() + fails
                fig["failures"] = fails
                fig["wall_s"] = round(now() - t0, 1)
                with open(os.path.join(args.logs, f"{args.scenario}.json"), "w") as f:
                    json.dump(fig, f, indent=1)
                status = 1 if fails else 0
                lines.append(f"{label} {'FAIL' if fails else 'PASS'}  {text}")
                lines += [f"{'':<15}       - {why}" for why in fails]
            except ServerGone as e:
                time.sleep(0.5)  # the last lines of its standard error
                rig.stop()
                last = rig.server.lines[-1][1] if rig.server.lines else "nothing"
                cores = [f for f in os.listdir(args.logs) if f.startswith("core")]
                lines.append(f"{label} FAIL  {e}; its last report: {last}"
                             + (f"; core file in {args.logs}" if cores else ""))
                status = 1
            except SetupError as e:
                faults = rig.stop()
                lines.append(f"{label} FAIL  could not run: {e}"
                             + "".join(f"; {x}" for x in faults))
            finally:
                Proc.stop_all()  # before the lock goes
    except machine.LockTimeout as e:
        lines.append(f"{label} FAIL  could not run: {e}")
    except KeyboardInterrupt:
        lines.append(f"{label} stopped")
        status = 130
    finally:
        Proc.stop_all()
    with open(os.path.join(args.logs, "summary.txt"), "a") as f:
        for line in lines:
            print(line, flush=True)
            f.write(line + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
