#!/usr/bin/python3
"""Starts and stops Debian's stock Janus from a private configuration folder.

The folder holds only the videoroom plugin and the websockets transport
(symlinks to the installed .so files), ICE restricted to 127.0.0.1 without
IPv6, one H.264/Opus room with a known description, and a websocket server
on a free 127.0.0.1 port.  ICE only works inside the private namespace of
netns_run.sh; signalling alone works anywhere.

  janus_up.py start --dir DIR [--room N] [--description TEXT] [--port P]
      writes DIR, starts `janus -F DIR` in the background, waits until the
      websocket answers and prints its URL (ws://127.0.0.1:PORT/janus).
      DIR/janus.pid holds the pid, DIR/janus.log the output.
  janus_up.py stop --dir DIR
      stops it (SIGTERM, then SIGKILL after a deadline).
  janus_up.py config --dir DIR --port P [...]
      only writes the configuration.

Used from Python as a module too: `with JanusServer(dir) as js: js.url`.
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import time

JANUS = os.environ.get("ZARNU_JANUS", "/usr/bin/janus")
JANUS_LIB = "/usr/lib/x86_64-linux-gnu/janus"
DEFAULT_ROOM = 1234
DEFAULT_DESCRIPTION = "zarnu test room"


def free_port():
    # Janus binds the port itself a moment later; start() retries on the
    # rare collision.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def jstr(text):
    # libconfig strings take the same escapes as JSON for what we write.
    return json.dumps(str(text))


def write_config(folder, port, room=DEFAULT_ROOM, description=DEFAULT_DESCRIPTION):
    folder = os.path.abspath(folder)
    for sub in ("plugins", "transports", "events", "loggers"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    links = {
        "plugins/libjanus_videoroom.so": "plugins/libjanus_videoroom.so",
        "transports/libjanus_websockets.so": "transports/libjanus_websockets.so",
    }
    for name, target in links.items():
        src = os.path.join(JANUS_LIB, target)
        if not os.path.exists(src):
            raise RuntimeError("missing %s (is Debian's janus installed?)" % src)
        dst = os.path.join(folder, name)
        if os.path.lexists(dst):
            os.unlink(dst)
        os.symlink(src, dst)

    def w(name, text):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)

    w("janus.jcfg", """general: {
	configs_folder = %(dir)s
	plugins_folder = %(plugins)s
	transports_folder = %(transports)s
	events_folder = %(events)s
	loggers_folder = %(loggers)s
	debug_level = 4
	server_name = "zarnu-test"
	session_timeout = 60
}
certificates: {
}
media: {
	ipv6 = false
	ipv6_linklocal = false
}
nat: {
	nice_debug = false
	ignore_mdns = true
	ice_enforce_list = "127.0.0.1"
}
plugins: {
}
transports: {
}
loggers: {
}
events: {
	broadcast = false
}
""" % {
        "dir": jstr(folder),
        "plugins": jstr(os.path.join(folder, "plugins")),
        "transports": jstr(os.path.join(folder, "transports")),
        "events": jstr(os.path.join(folder, "events")),
        "loggers": jstr(os.path.join(folder, "loggers")),
    })
    # Compact JSON: the proxy's client reassembles fragments, but there is no
    # reason to make its messages bigger than they need to be.
    w("janus.transport.websockets.jcfg", """general: {
	json = "compact"
	ws = true
	ws_port = %d
	ws_ip = "127.0.0.1"
	wss = false
}
admin: {
	admin_ws = false
	admin_wss = false
}
""" % port)
    w("janus.plugin.videoroom.jcfg", """general: {
}
room-%d: {
	description = %s
	publishers = 16
	bitrate = 4000000
	fir_freq = 10
	audiocodec = "opus"
	videocodec = "h264"
	record = false
}
""" % (int(room), jstr(description)))
    return folder


async def _probe(url, deadline):
    import websockets  # only needed here; keeps `config` usable without it

    while time.monotonic() < deadline:
        try:
            async with websockets.connect(url, subprotocols=["janus-protocol"],
                                          open_timeout=2) as ws:
                await ws.send(json.dumps({"janus": "info", "transaction": "probe"}))
                reply = json.loads(await asyncio.wait_for(ws.recv(), 2))
                if reply.get("janus") == "server_info":
                    plugins = reply.get("plugins", {})
                    return "janus.plugin.videoroom" in plugins
        except Exception:  # refused, handshake or reply not there yet: retry
            pass
        await asyncio.sleep(0.1)
    return False


def _no_core_files():
    # Stock Janus now and then crashes while it shuts down; its core files
    # would pile up in the tests' working directories.
    import resource

    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class JanusServer:
    """One Janus process on its private configuration folder."""

    def __init__(self, folder, room=DEFAULT_ROOM, description=DEFAULT_DESCRIPTION,
                 port=None, timeout=20.0):
        self.folder = os.path.abspath(folder)
        self.room = room
        self.description = description
        self.port = port
        self.timeout = timeout
        self.proc = None
        self.url = None

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        attempts = 1 if self.port else 3
        for _ in range(attempts):
            port = self.port or free_port()
            write_config(self.folder, port, self.room, self.description)
            log = open(os.path.join(self.folder, "janus.log"), "ab")
            self.proc = subprocess.Popen(
                [JANUS, "-F", self.folder, "-o"], stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                preexec_fn=_no_core_files)
            log.close()
            with open(os.path.join(self.folder, "janus.pid"), "w") as f:
                f.write("%d\n" % self.proc.pid)
            url = "ws://127.0.0.1:%d/janus" % port
            if self._wait_up(url):
                self.port, self.url = port, url
                return url
            self.stop()
        raise RuntimeError("janus did not come up; see %s"
                           % os.path.join(self.folder, "janus.log"))

    def _wait_up(self, url):
        deadline = time.monotonic() + self.timeout
        loop = asyncio.new_event_loop()
        try:
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    return False
                if loop.run_until_complete(_probe(url, min(deadline, time.monotonic() + 1))):
                    return True
            return False
        finally:
            loop.close()

    def stop(self, timeout=10.0):
        if self.proc is None:
            return None
        rc = stop_pid(self.proc.pid, timeout, self.proc)
        self.proc = None
        pidfile = os.path.join(self.folder, "janus.pid")
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        return rc

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def stop_pid(pid, timeout=10.0, proc=None):
    """SIGTERM, wait up to timeout, then SIGKILL. Returns the exit status if known."""
    def alive():
        if proc is not None:
            return proc.poll() is None
        try:
            os.kill(pid, 0)
            return True
        except ProcessLookupError:
            return False

    if not alive():
        return proc.returncode if proc else None
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while alive() and time.monotonic() < deadline:
        time.sleep(0.05)
    if alive():
        os.kill(pid, signal.SIGKILL)
        if proc is not None:
            proc.wait()
    return proc.returncode if proc else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("action", choices=["start", "stop", "config"])
    ap.add_argument("--dir", required=True, help="private configuration folder")
    ap.add_argument("--room", type=int, default=DEFAULT_ROOM)
    ap.add_argument("--description", default=DEFAULT_DESCRIPTION)
    ap.add_argument("--port", type=int, default=0, help="websocket port (default: a free one)")
    ap.add_argument("--timeout", type=float, default=20.0)
    a = ap.parse_args()

    if a.action == "config":
        write_config(a.dir, a.port or free_port(), a.room, a.description)
        return 0
    if a.action == "start":
        js = JanusServer(a.dir, a.room, a.description, a.port or None, a.timeout)
        try:
            print(js.start(), flush=True)
        except RuntimeError as e:
            print("janus_up: %s" % e, file=sys.stderr)
            return 1
        return 0
    pidfile = os.path.join(a.dir, "janus.pid")
    try:
        with open(pidfile) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        print("janus_up: no running janus recorded in %s" % pidfile, file=sys.stderr)
        return 1
    stop_pid(pid, a.timeout)
    os.unlink(pidfile)
    return 0


if __name__ == "__main__":
    sys.exit(main())
