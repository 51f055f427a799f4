"""What the stress scenarios share: the server's address and replies, the time limits they
check against, the document tree, and the ways figures and failures are written."""

import asyncio
import math
import os
import random
import sys
import time

import machine
import rig

HOST = "127.0.0.1"
PORT = machine.PORT
# Files of the document root: name and size. 100k and 1m go out through send_file.
FILES = {"1k.bin": 1024, "16k.bin": 16384, "100k.bin": 102400, "1m.bin": 1 << 20}
INDEX_HTML = b"<!doctype html><title>stress</title><p>stress run</p>\n"
SESSION_REPLY = b"|50000|0|1|false|"
ADDRESS_REPLY = b"IPv4:::1|"
TIME_LIMIT = 30.0  # the server's wait for a request and for an idle keep-alive connection, s
LIMIT_SLACK = 2.0
STOP_LIMIT = 8.0  # the server's stop: the link's time-out, the grace for responses, slack

now = time.monotonic


def env_int(name, default, least=1):
    text = os.environ.get(name, "")
    try:
        value = int(text) if text else default
    except ValueError:
        sys.exit(f"stress: {name}={text!r} is not a number")
    return max(value, least)


def percentile(values, p):
    """Nearest rank; None for no values."""
    if not values:
        return None
    s = sorted(values)
    return s[max(0, math.ceil(p / 100 * len(s)) - 1)]


def ms(seconds):
    return "-" if seconds is None else f"{seconds * 1000:.1f} ms"


def span(seconds):
    """The least and the most of a list of seconds, as "0.00..0.00 s" when it is empty."""
    return f"{min(seconds, default=0):.2f}..{max(seconds, default=0):.2f} s"


def failures(*checks):
    """The messages of the checks that failed, in order. A check is (failed, message); a message
    that can only be written when its check failed is given as a function."""
    return [m() if callable(m) else m for bad, m in checks if bad]


def described(e):
    """An exception as the failure texts name it."""
    return f"{type(e).__name__}: {e}"


def raise_fd_limit():
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# ---- the document root and the registry


def make_tree(work):
    root = os.path.join(work, "Boot", "Plc")
    os.makedirs(root, exist_ok=True)
    rng = random.Random(42341)
    contents = {}
    for name, size in FILES.items():
        data = rng.randbytes(size)
        path = os.path.join(root, name)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path, "wb") as f:
                f.write(data)
        with open(path, "rb") as f:
            contents[name] = f.read()
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(INDEX_HTML)
    contents["index.html"] = INDEX_HTML
    registry = os.path.join(work, "registry.ini")
    rig.write_registry(registry, {"InstallDir": f"{work}/", "BootDir": f"{work}/Boot/"})
    return contents, registry


def closed_off_time(closes):
    """A failure text for the closes more than LIMIT_SLACK from TIME_LIMIT; None when none is."""
    bad = [c for c in closes if abs(c - TIME_LIMIT) > LIMIT_SLACK]
    if bad:
        return f"{len(bad)} closed outside 30 ± 2 s ({span(bad)})"
    return None


async def repeat(step, pause, until, errors, what):
    """Awaits step() every `pause` seconds until until() holds; what it raises is an error
    "what: ..."."""
    while not until():
        try:
            await step()
        except Exception as e:
            errors.append(f"{what}: {described(e)}")
        await asyncio.sleep(pause)


def latency_text(lat):
    return (f"p50 {ms(percentile(lat, 50))} p99 {ms(percentile(lat, 99))} "
            f"max {ms(max(lat) if lat else None)}")
