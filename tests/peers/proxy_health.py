"""Reading the proxy's /health/v1 status (test peers and scripts/run)."""

import json
import urllib.request


def get_health(port, host="127.0.0.1"):
    """The status document, or None when the endpoint does not answer with JSON."""
    try:
        with urllib.request.urlopen("http://%s:%d/health/v1" % (host, port), timeout=2) as r:
            return json.loads(r.read().decode("utf-8"))
    except (OSError, ValueError):
        return None


def links_up_and_publishing(h):
    return bool(h) and h.get("rtc") == "connected" and h.get("ue4") == "connected" \
        and h.get("publishing_video") is True and h.get("publishing_audio") is True
