#!/usr/bin/python3
"""Our programs as the bench and stress scripts run them: the registry that zel-router serves
(demo/registry.ini.in with the current version's values filled in), and the waits for a started
router's socket and a started server's port. The scripts start the processes themselves (each
its own way: the bench pinned to a CPU, the stress driver with its standard error read).

Imported by the stress driver; scripts/bench calls it as a command:
    rig.py registry OUT NAME=VALUE...     writes the registry with these values
    rig.py wait-socket PATH PID [S]       up to S seconds (10) for the Unix socket PATH to appear
                                          while PID lives (zel-router has started)
    rig.py wait-server PORT PID [S]       up to S seconds (10) for PORT to listen while PID lives
"""

import os
import stat
import sys

import machine

_TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo",
                         "registry.ini.in")


def write_registry(out, values):
    """Writes the registry to `out`: the template with `values` (name to text, in order) under
    the current version's key."""
    with open(_TEMPLATE) as f:
        template = f.read()
    lines = "\n".join(f"{name}={value}" for name, value in values.items())
    with open(out, "w") as f:
        f.write(template.replace("@VALUES@", lines))


def _is_socket(path):
    try:
        return stat.S_ISSOCK(os.stat(path).st_mode)
    except FileNotFoundError:
        return False


def wait_socket(path, pid, seconds=10.0):
    """Waits up to `seconds` for the Unix socket `path` to appear while `pid` lives."""
    return machine.wait_ready(lambda: _is_socket(path), pid, seconds, step=0.02)


def wait_server(port, pid, seconds=10.0):
    """Waits up to `seconds` for the server's `port` to listen while `pid` lives."""
    return machine.wait_port(port, pid, seconds)


def _command(argv):
    usage = __doc__.split("\n\n", 1)[1]
    try:
        if len(argv) >= 2 and argv[0] == "registry":
            values = dict(pair.split("=", 1) for pair in argv[2:])
            write_registry(argv[1], values)
            return 0
        if len(argv) in (3, 4) and argv[0] in ("wait-socket", "wait-server"):
            seconds = float(argv[3]) if len(argv) == 4 else 10.0
            if argv[0] == "wait-socket":
                return 0 if wait_socket(argv[1], int(argv[2]), seconds) else 1
            return 0 if wait_server(int(argv[1]), int(argv[2]), seconds) else 1
    except ValueError as e:
        sys.stderr.write(f"rig.py: {e}\n")
        return 2
    sys.stderr.write(usage)
    return 2


if __name__ == "__main__":
    sys.exit(_command(sys.argv[1:]))
