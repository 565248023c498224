"""Signed tokens in the shape the server issues: header.payload.signature, base64url without
padding, HMAC-SHA256 over the first two segments with a key made fresh for each run."""

import base64
import hashlib
import hmac
import json
import os
import time
import uuid

ACCESS_LIFETIME = 3600
REFRESH_LIFETIME = 30 * 24 * 3600


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class TokenSigner:
    def __init__(self):
        self._key = os.urandom(32)

    def issue(self, token_type, sub, sid):
        now = int(time.time())
        lifetime = ACCESS_LIFETIME if token_type == "access" else REFRESH_LIFETIME
        payload = {
            "type": token_type,
            "sub": sub,
            "sid": sid,
            "jti": str(uuid.uuid4()),
            "iat": now,
            "exp": now + lifetime,
        }
        return self._sign({"alg": "HS256", "typ": "JWT"}, payload)

    def payload(self, token, token_type):
        """The payload of a token this run signed, of this type and not expired; else None."""
        parts = token.split(".")
        if len(parts) != 3:
            return None
        expected = self._signature(f"{parts[0]}.{parts[1]}")
        if not hmac.compare_digest(expected, parts[2]):
            return None
        try:
            payload = json.loads(b64url_decode(parts[1]))
        except ValueError:
            return None
        if not isinstance(payload, dict) or payload.get("type") != token_type:
            return None
        if payload.get("exp", 0) < time.time():
            return None
        return payload

    def _sign(self, header, payload):
        head = b64url(json.dumps(header, separators=(",", ":")).encode())
        body = b64url(json.dumps(payload, separators=(",", ":")).encode())
        return f"{head}.{body}.{self._signature(f'{head}.{body}')}"

    def _signature(self, signed):
        return b64url(hmac.new(self._key, signed.encode("ascii"), hashlib.sha256).digest())
