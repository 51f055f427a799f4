#!/usr/bin/python3
"""What the bench and stress scripts read of this machine, in one place: the server's port and
the lock that every program binding it holds, the kernel's socket tables, the wait for a port,
and the figures of a process (memory, descriptors, CPU).

Imported by the stress driver; scripts/bench calls it as a command:
    machine.py port                       prints the server's port
    machine.py lock-path BUILD            prints the port lock's path, as BUILD was configured
    machine.py listening PORT             status 0 when something listens on PORT
    machine.py sockets-on PORT            status 0 when any socket's local port is PORT
    machine.py wait-port PORT PID [S]     up to S seconds (10) for PORT to listen while PID lives
    machine.py wait-free PORT [S]         up to S seconds (65) for every socket on PORT to go
    machine.py cpu-ns PID...              nanoseconds of CPU that all threads of the PIDs used
"""

import fcntl
import os
import sys
import time

PORT = 42341


def lock_path(build):
    """The lock that every program binding the port takes (flock) while it runs: the path the
    build folder was configured with (CMake writes it to BUILD/port-lock)."""
    try:
        with open(os.path.join(build, "port-lock")) as f:
            path = f.read().strip()
    except FileNotFoundError:
        raise ValueError(f"{build}/port-lock is missing: configure the build first") from None
    if not path.startswith("/"):
        raise ValueError(f"{build}/port-lock: no absolute path")
    return path

_LISTEN = "0A"  # TCP_LISTEN in /proc/net/tcp


class LockTimeout(Exception):
    pass


class PortLock:
    """The port's lock at `path`, taken the way flock(1) takes it, waiting at most `wait`
    seconds. Its descriptor is closed on exec, so nothing started under it keeps it. `on_wait`
    is called once when the lock is held by another run."""

    def __init__(self, path, wait=3600.0, on_wait=None):
        self.path = path
        self.wait = wait
        self.on_wait = on_wait
        self.fd = None

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        deadline = time.monotonic() + self.wait
        told = False
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except BlockingIOError:
                if time.monotonic() > deadline:
                    os.close(self.fd)
                    raise LockTimeout(f"{self.path} not had within {self.wait:.0f} s") from None
                if not told and self.on_wait:
                    self.on_wait()
                told = True
                time.sleep(0.2)

    def __exit__(self, *_):
        os.close(self.fd)  # releases the lock


# The ports are looked up in the kernel's socket tables rather than tried with a connection: the
# benchmark's ports lie in the ephemeral range, and a connection attempt to a port where nothing
# listens may get that very port as its own and connect to itself, which then holds the port in
# TIME_WAIT for a minute and keeps the next server from listening there.
def sockets_on(port, state=None):
    """True when a TCP socket's local port is `port` (and its state `state`, hex as the kernel
    writes it)."""
    want = f":{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) > 3 and fields[1].endswith(want) and \
                            (state is None or fields[3] == state):
                        return True
        except FileNotFoundError:
            pass
    return False


def listening(port):
    return sockets_on(port, _LISTEN)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def wait_ready(ready, pid, seconds, step=0.05):
    """Waits up to `seconds` for `ready()` while `pid` lives, looking every `step` seconds; True
    when it is."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ready():
            return True
        if not alive(pid):
            return False
        time.sleep(step)
    return ready()


def wait_port(port, pid, seconds=10.0):
    """Waits up to `seconds` for `port` to listen while `pid` lives; True when it does."""
    return wait_ready(lambda: listening(port), pid, seconds)


def wait_free(port, seconds=65.0):
    """Waits up to `seconds` for the sockets on `port` (a closed connection in TIME_WAIT) to go;
    True when none is left."""
    deadline = time.monotonic() + seconds
    while sockets_on(port):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.5)
    return True


# ---- figures of a process; None when it has ended


def _read(pid, name):
    try:
        with open(f"/proc/{pid}/{name}") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None


def rss_kib(pid):
    text = _read(pid, "status")
    if text is None:
        return None
    for line in text.splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, ProcessLookupError):
        return None


def cpu_seconds(pid):
    """User and system time of the process, from its stat (clock ticks)."""
    text = _read(pid, "stat")
    if text is None:
        return None
    rest = text[text.rindex(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


def cpu_ns(pids):
    """Nanoseconds on the CPU of every thread of the processes, to the scheduler's precision;
    threads that ended meanwhile are left out."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except (FileNotFoundError, ProcessLookupError):
            continue
        for tid in tasks:
            text = _read(pid, f"task/{tid}/schedstat")
            if text:
                total += int(text.split()[0])
    return total


def _command(argv):
    usage = __doc__.split("\n\n", 1)[1]
    if not argv:
        sys.stderr.write(usage)
        return 2
    what, args = argv[0], argv[1:]
    try:
        if what == "port" and not args:
            print(PORT)
            return 0
        if what == "lock-path" and len(args) == 1:
            print(lock_path(args[0]))
            return 0
        if what == "listening" and len(args) == 1:
            return 0 if listening(int(args[0])) else 1
        if what == "sockets-on" and len(args) == 1:
            return 0 if sockets_on(int(args[0])) else 1
        if what == "wait-port" and len(args) in (2, 3):
            return 0 if wait_port(int(args[0]), int(args[1]), *map(float, args[2:])) else 1
        if what == "wait-free" and len(args) in (1, 2):
            return 0 if wait_free(int(args[0]), *map(float, args[1:])) else 1
        if what == "cpu-ns":
            print(cpu_ns(int(p) for p in args))
            return 0
    except ValueError as e:
        sys.stderr.write(f"machine.py: {e}\n")
        return 2
    sys.stderr.write(usage)
    return 2


if __name__ == "__main__":
    sys.exit(_command(sys.argv[1:]))
