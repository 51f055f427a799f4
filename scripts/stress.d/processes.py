"""The programs a scenario runs: each child process with its standard error read line by line,
and the rig of one scenario, zel-router and the server."""

import os
import signal
import subprocess
import threading
import time

import machine
import rig
from client import fetch
from common import PORT, STOP_LIMIT, make_tree, now


class Proc:
    """A child process whose standard error is read line by line, with the time of each line."""

    registry = []  # every process started, stopped at the end whatever happens

    def __init__(self, name, argv, env, logdir, pidfile, cwd=None):
        self.name = name
        self.lines = []  # (monotonic time, text)
        self.log = open(os.path.join(logdir, name + ".stderr"), "a")
        # A session of its own: a Ctrl-C reaches the driver, which stops it.
        self.popen = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      start_new_session=True)
        self.pid = self.popen.pid
        with open(pidfile, "a") as f:
            f.write(f"{self.pid}\n")
        Proc.registry.append(self)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.popen.stderr:
            t = now()
            text = raw.decode(errors="replace").rstrip("\n")
            self.lines.append((t, text))
            self.log.write(f"{t:.3f} {text}\n")
            self.log.flush()
        self.log.close()

    def alive(self):
        return self.popen.poll() is None

    def status_text(self):
        rc = self.popen.poll()
        if rc is None:
            return "running"
        return f"killed by signal {-rc}" if rc < 0 else f"exit status {rc}"

    def stop(self, sig=signal.SIGTERM, grace=5.0):
        """Stops the process; returns (exit code, whether it had to be killed)."""
        killed = False
        if self.popen.poll() is None:
            try:
                self.popen.send_signal(sig)
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                killed = True
                self.popen.kill()
                self.popen.wait(5)
        self.reader.join(2)  # the pipe ends with the process
        if self in Proc.registry:
            Proc.registry.remove(self)
        return self.popen.returncode, killed

    @classmethod
    def stop_all(cls):
        for p in list(cls.registry):
            p.stop()


class Rig:
    """The router and the server of one scenario."""

    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = args.work
        self.socket = os.path.join(args.work, "zel-router.sock")
        self.contents, self.registry = make_tree(args.work)
        self.router = None
        self.server = None
        self.router_args = []  # further options of zel-router (a scenario's, before start)

    def start_router(self, runtime="echo"):
        self.router = Proc(f"{self.args.scenario}.zel-router",
                           [os.path.join(self.build, "zel-router"), "--socket", self.socket,
                            "--registry", self.registry, "--runtime", runtime] + self.router_args,
                           dict(os.environ), self.args.logs, self.args.pidfile)
        if rig.wait_socket(self.socket, self.router.pid, 5):
            return now()
        raise SetupError(f"zel-router did not start ({self.router.status_text()})")

    def start_server(self, env_extra=None, nofile=None):
        if machine.listening(PORT):
            raise SetupError(f"port {PORT} is in use by a program outside the lock")
        env = dict(os.environ, ZEL_ROUTER_SOCKET=self.socket)
        env.pop("ZEL_TIMEOUT_MS", None)  # the link's default, unless the scenario sets one
        env.update(env_extra or {})
        exe = os.path.join(self.build, "VelmoraServer")
        # A crash leaves a core in the logs folder, the server's working directory. With a
        # descriptor limit, soft and hard are set so that the server cannot raise it; exec keeps
        # the pid.
        limits = "ulimit -c unlimited 2>/dev/null;" + (f" ulimit -n {nofile} &&" if nofile else "")
        argv = ["bash", "-c", limits + ' exec "$@"', "bash", exe, "-t"]
        self.server = Proc(f"{self.args.scenario}.server", argv, env, self.args.logs,
                           self.args.pidfile, cwd=self.args.logs)
        deadline = now() + 10
        while now() < deadline:
            if not self.server.alive():
                break
            if any(t.startswith(("bind:", "listen:", "open:")) for _, t in self.server.lines):
                raise SetupError("server could not listen: " + self.server.lines[0][1])
            if machine.listening(PORT):
                return
            time.sleep(0.05)
        raise SetupError(f"server did not start listening ({self.server.status_text()})")

    async def start(self, runtime="echo", env_extra=None, nofile=None, gets=1):
        """Starts the router and the server, then fetches 1k.bin `gets` times, each checked."""
        self.start_router(runtime)
        self.start_server(env_extra, nofile)
        for _ in range(gets):
            await fetch(self.contents, "1k.bin")

    def stop(self):
        """Stops both; returns a list of faults (a server that crashed or did not stop)."""
        faults = []
        if self.server:
            if not self.server.alive():
                faults.append(f"server ended on its own ({self.server.status_text()})")
                self.server.stop()
            else:
                # A stop lets the exchange under way end (the link's time-out, 5 s) and
                # responses finish (2 s).
                rc, killed = self.server.stop(grace=STOP_LIMIT)
                if killed:
                    faults.append(f"server did not stop on SIGTERM within {STOP_LIMIT:.0f} s")
                elif rc != 0:
                    faults.append(f"server stopped with {self.server.status_text()}")
        if self.router:
            self.router.stop()
        return faults

    # Figures of the server; a server that has ended makes the scenario stop at once.
    def _figure(self, value):
        if value is None or not self.server.alive():
            raise ServerGone(f"server ended during the run ({self.server.status_text()})")
        return value

    def rss_kib(self):
        return self._figure(machine.rss_kib(self.server.pid))

    def fds(self):
        return self._figure(machine.fd_count(self.server.pid))

    def cpu_seconds(self):
        return self._figure(machine.cpu_seconds(self.server.pid))


class SetupError(Exception):
    pass


class ServerGone(Exception):
    pass
