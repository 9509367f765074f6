"""A small asyncio client of the Janus websocket JSON API (videoroom plugin)
and the aiortc set-up shared by the test peers.  Run under /usr/bin/python3."""

import asyncio
import json
import logging
import random
import string
import time

import websockets

log = logging.getLogger("janus")


def loopback_only_ice():
    """Make aioice gather on 127.0.0.1 only.

    aioice leaves 127.0.0.1 out of its host candidates; inside the test
    namespace that is the only address there is, and outside it no test may
    use another one."""
    import aioice.ice

    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


def new_peer_connection():
    from aiortc import RTCConfiguration, RTCPeerConnection

    loopback_only_ice()
    # No ICE servers: aiortc would otherwise ask a public STUN server.
    return RTCPeerConnection(RTCConfiguration(iceServers=[]))


def _tid():
    return "".join(random.choice(string.ascii_letters + string.digits) for _ in range(12))


class JanusError(Exception):
    pass


class JanusHandle:
    def __init__(self, session, handle_id):
        self.session = session
        self.id = handle_id
        self.events = asyncio.Queue()

    async def message(self, body, jsep=None, wait_event=True, timeout=15.0):
        """Sends a plugin message; returns the plugin's synchronous reply or,
        for asynchronous requests, the event that answers it."""
        msg = {"janus": "message", "body": body, "handle_id": self.id}
        if jsep is not None:
            msg["jsep"] = jsep
        return await self.session.request(msg, wait_event=wait_event, timeout=timeout)

    async def next_event(self, timeout):
        return await asyncio.wait_for(self.events.get(), timeout)

    async def detach(self):
        try:
            await self.session.request({"janus": "detach", "handle_id": self.id}, timeout=5)
        except (JanusError, asyncio.TimeoutError, websockets.ConnectionClosed):
            pass


class JanusSession:
    def __init__(self, url):
        self.url = url
        self.ws = None
        self.session_id = None
        self.pending = {}
        self.handles = {}
        self.unrouted = []
        self.closed = asyncio.Event()
        self._tasks = []

    async def connect(self, timeout=15.0):
        self.ws = await websockets.connect(self.url, subprotocols=["janus-protocol"],
                                           max_size=None, open_timeout=timeout)
        self._tasks.append(asyncio.ensure_future(self._reader()))
        reply = await self.request({"janus": "create"}, timeout=timeout)
        self.session_id = reply["data"]["id"]
        self._tasks.append(asyncio.ensure_future(self._keepalive()))
        return self

    async def attach(self, plugin="janus.plugin.videoroom"):
        reply = await self.request({"janus": "attach", "plugin": plugin})
        h = JanusHandle(self, reply["data"]["id"])
        self.handles[h.id] = h
        return h

    async def request(self, msg, wait_event=False, timeout=15.0):
        tid = _tid()
        msg = dict(msg, transaction=tid)
        if self.session_id is not None and "session_id" not in msg:
            msg["session_id"] = self.session_id
        fut = asyncio.get_event_loop().create_future()
        self.pending[tid] = (fut, wait_event)
        await self.ws.send(json.dumps(msg))  # never a trailing newline: Janus refuses it
        try:
            reply = await asyncio.wait_for(fut, timeout)
        finally:
            self.pending.pop(tid, None)
        if reply.get("janus") == "error":
            raise JanusError(json.dumps(reply.get("error")))
        data = reply.get("plugindata", {}).get("data", {})
        if "error" in data:
            raise JanusError(json.dumps(data))
        return reply

    async def _reader(self):
        try:
            async for text in self.ws:
                try:
                    msg = json.loads(text)
                except ValueError:
                    log.warning("not JSON from janus: %r", text[:200])
                    continue
                self._dispatch(msg)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.closed.set()
            for fut, _ in list(self.pending.values()):
                if not fut.done():
                    fut.set_exception(websockets.ConnectionClosedError(None, None))

    def _dispatch(self, msg):
        kind = msg.get("janus")
        tid = msg.get("transaction")
        entry = self.pending.get(tid) if tid else None
        if entry is not None:
            fut, wait_event = entry
            if kind == "ack" and wait_event:
                return
            if kind in ("success", "error", "event", "ack", "server_info") and not fut.done():
                fut.set_result(msg)
                return
        if kind == "ack":
            return
        h = self.handles.get(msg.get("sender"))
        if h is not None:
            h.events.put_nowait(msg)
        else:
            self.unrouted.append(msg)

    async def _keepalive(self):
        try:
            while True:
                await asyncio.sleep(15)
                await self.ws.send(json.dumps({"janus": "keepalive", "session_id": self.session_id,
                                               "transaction": _tid()}))
        except (asyncio.CancelledError, websockets.ConnectionClosed):
            pass

    async def close(self):
        for t in self._tasks:
            t.cancel()
        if self.ws is not None:
            try:
                if self.session_id is not None:
                    await self.ws.send(json.dumps({"janus": "destroy", "session_id": self.session_id,
                                                   "transaction": _tid()}))
                await self.ws.close()
            except websockets.ConnectionClosed:
                pass


async def find_room(handle, description=None, room=None, deadline=None, interval=0.2):
    """Room id of the room with this description (or this id), waiting until
    it exists (asking every interval seconds)."""
    while True:
        reply = await handle.message({"request": "list"}, wait_event=False)
        for r in reply["plugindata"]["data"].get("list", []):
            if (room is not None and r.get("room") == room) or \
               (room is None and r.get("description") == description):
                return r["room"]
        if deadline is not None and time.monotonic() > deadline:
            raise asyncio.TimeoutError("no room %s" % (room if room is not None else repr(description)))
        await asyncio.sleep(interval)


async def wait_publisher(handle, room, deadline=None, exclude=(), interval=0.2):
    """First participant of the room that publishes, waiting until one does."""
    while True:
        reply = await handle.message({"request": "listparticipants", "room": room}, wait_event=False)
        for p in reply["plugindata"]["data"].get("participants", []):
            if p.get("publisher") and p.get("id") not in exclude:
                return p
        if deadline is not None and time.monotonic() > deadline:
            raise asyncio.TimeoutError("no publisher in room %s" % room)
        await asyncio.sleep(interval)


def rewrite_h264_profile(sdp, change):
    """Applies change(profile_level_id) -> new id to every H.264 fmtp line."""
    import re

    pts = set(re.findall(r"^a=rtpmap:(\d+) H264/90000", sdp, re.M | re.I))

    def fmtp(m):
        if m.group(1) not in pts:
            return m.group(0)
        return re.sub(r"profile-level-id=([0-9a-fA-F]{6})",
                      lambda p: "profile-level-id=" + change(p.group(1)), m.group(0))

    return re.sub(r"^a=fmtp:(\d+) .*$", fmtp, sdp, flags=re.M)


def aiortc_h264_level(profile_level_id):
    """aiortc matches profile-level-id exactly and knows only level 3.1
    (42001f, 42e01f); its decoder takes any level, so a baseline offer of
    another level is read as 3.1."""
    if profile_level_id[:4].lower() in ("4200", "42e0"):
        return profile_level_id[:4] + "1f"
    return profile_level_id
