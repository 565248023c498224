"""The request and frame journal of fake-morvik.

Every record is kept in memory (so the control API can wait on it) and appended to
D/log.jsonl as one JSON line. Secrets never reach either: tokens, pairing codes and every
value of a secret-bearing field are replaced by their fingerprint before a record is kept.
"""

import asyncio
import datetime
import hashlib
import json
import re

# Fields whose string value is a secret wherever they appear (bodies, queries, reports).
SECRET_KEYS = frozenset({"access_token", "refresh_token", "code", "token", "password"})

# Anything shaped like a signed token: three base64url segments, the first two JSON objects.
JWT_PATTERN = re.compile(r"eyJ[A-Za-z0-9_-]*\.eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*")

# A secret-bearing member inside JSON text that travels as a string (a query parameter, a
# page's arguments); its value is learnt as a secret.
SECRET_MEMBER = re.compile(
    r'"(?:%s)"\s*:\s*"((?:[^"\\]|\\.)*)"' % "|".join(sorted(SECRET_KEYS))
)

FINGERPRINT_PREFIX = "fp:"
FINGERPRINT_VALUE = re.compile(r"fp:[0-9a-f]{12}")


def fingerprint(secret):
    """The stand-in for a secret in the journal: "fp:" and 12 hex digits of its SHA-256."""
    return FINGERPRINT_PREFIX + hashlib.sha256(secret.encode("utf-8")).hexdigest()[:12]


class Journal:
    def __init__(self, path):
        self._path = path
        self._records = []
        self._secrets = set()
        self._changed = asyncio.Condition()
        # Truncate: a journal describes one run of the server.
        with open(self._path, "w", encoding="utf-8"):
            pass

    def add_secret(self, secret):
        """Remembers a secret so that it is replaced wherever it shows up later."""
        if isinstance(secret, str) and secret:
            self._secrets.add(secret)

    def scrub(self, value):
        """A copy of a JSON value with every secret replaced by its fingerprint."""
        if isinstance(value, dict):
            return {
                key: (
                    self._hide(item)
                    if key in SECRET_KEYS and isinstance(item, str)
                    else self.scrub(item)
                )
                for key, item in value.items()
            }
        if isinstance(value, list):
            return [self.scrub(item) for item in value]
        if isinstance(value, str):
            return self.scrub_text(value)
        return value

    def scrub_text(self, text):
        for match in SECRET_MEMBER.finditer(text):
            if not FINGERPRINT_VALUE.fullmatch(match.group(1)):
                self.add_secret(match.group(1))
        # Longest first, so that a secret containing another is replaced whole.
        for secret in sorted(self._secrets, key=len, reverse=True):
            if secret in text:
                text = text.replace(secret, fingerprint(secret))
        return JWT_PATTERN.sub(lambda match: fingerprint(match.group(0)), text)

    def scrub_header(self, name, value):
        name = name.lower()
        if name == "authorization":
            scheme, _, credential = value.partition(" ")
            return f"{scheme} {self._hide(credential)}" if credential else self._hide(value)
        if name == "cookie":
            return self._hide(value)
        if name == "sec-websocket-protocol":
            return ", ".join(self.scrub_protocol(p.strip()) for p in value.split(","))
        return self.scrub_text(value)

    def scrub_protocol(self, protocol):
        prefix = "access_token."
        if protocol.startswith(prefix):
            return prefix + self._hide(protocol[len(prefix):])
        return self.scrub_text(protocol)

    def _hide(self, secret):
        # Hiding is idempotent: a value already shown as a fingerprint stays as it is.
        if FINGERPRINT_VALUE.fullmatch(secret):
            return secret
        self.add_secret(secret)
        return fingerprint(secret)

    async def write(self, kind, **fields):
        """Keeps one record; gives its sequence number."""
        record = {"seq": len(self._records) + 1, "time": _now(), "kind": kind}
        record.update(self.scrub(fields))
        line = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
        # A last sweep over the finished line catches a secret learnt while scrubbing.
        line = self.scrub_text(line)
        record = json.loads(line)
        self._records.append(record)
        with open(self._path, "a", encoding="utf-8") as out:
            out.write(line + "\n")
        async with self._changed:
            self._changed.notify_all()
        return record["seq"]

    def records(self, after=0, match=None):
        return [r for r in self._records[after:] if match is None or match(r)]

    async def wait(self, match, after=0, count=1, timeout=10.0):
        """Waits until `count` records after `after` match; gives them and whether enough came."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        found = []
        scanned = after
        async with self._changed:
            while True:
                # Only the records kept since the last look are matched: a device that pings
                # every millisecond must not make each wake-up rescan the whole journal.
                found += self.records(scanned, match)
                scanned = max(scanned, len(self._records))
                remaining = deadline - loop.time()
                if len(found) >= count or remaining <= 0:
                    return found, len(found) >= count
                try:
                    await asyncio.wait_for(self._changed.wait(), remaining)
                except asyncio.TimeoutError:
                    pass


def matcher(filters):
    """A record test from {"dotted.key": "text"} pairs: each named member, as text, must equal."""

    def member(record, dotted):
        value = record
        for part in dotted.split("."):
            if not isinstance(value, dict) or part not in value:
                return None
            value = value[part]
        return value

    def as_text(value):
        if isinstance(value, str):
            return value
        return json.dumps(value, separators=(",", ":"))

    def match(record):
        for key, expected in filters.items():
            value = member(record, key)
            if value is None and expected != "null":
                return False
            if as_text(value) != expected:
                return False
        return True

    return match


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
