"""What fake-morvik remembers during one run: accounts, device sessions, pairing codes, the
answers a test has overridden and the open device sockets."""

import asyncio
import dataclasses
import uuid

from tokens import TokenSigner

DEFAULT_EMAIL = "person@example.com"

# The endpoints whose answers a test may override, by name.
ENDPOINT_NAMES = ("endpoints", "refresh", "preview", "redeem", "registration", "logout", "device")

# How the device socket answers the upgrade: select "device", select none of the offered
# subprotocols, select one that was not offered, or never answer at all; "mute" and
# "deaf_to_close" open the socket and then misbehave (device.py).
HANDSHAKE_MODES = ("normal", "no_subprotocol", "foreign_subprotocol", "hang", "mute",
                   "deaf_to_close")

PAIRING_STATES = ("valid", "expired", "used")


@dataclasses.dataclass
class Session:
    sid: str
    sub: str
    email: str
    refresh_token: str
    revoked: bool = False
    app: dict | None = None

    def describe(self):
        return {
            "sid": self.sid,
            "sub": self.sub,
            "email": self.email,
            "refresh_token": self.refresh_token,
            "revoked": self.revoked,
            "app": self.app,
        }


@dataclasses.dataclass
class Override:
    """A forced answer: `status` and/or a raw `body` after `delay` seconds, for `times`
    requests (0: until cleared). With neither status nor body the request is only delayed.
    `hold` (refresh only) sends the normal answer that long after the request was served."""

    status: int | None = None
    body: str | None = None
    delay: float = 0.0
    times: int = 1
    hold: float = 0.0


@dataclasses.dataclass
class DeviceConnection:
    id: int
    sid: str
    ws: object
    transport: object
    open: bool = True
    close_task: asyncio.Future | None = None


class ServerState:
    def __init__(self, journal):
        self.journal = journal
        self.signer = TokenSigner()
        self.users = {}
        self.sessions = {}
        self.codes = {}
        self.overrides = {}
        self.handshake = "normal"
        self.connections = {}
        self._connections_changed = asyncio.Condition()

    # Accounts and sessions.

    def user_id(self, email):
        return self.users.setdefault(email, str(uuid.uuid4()))

    def open_session(self, email):
        """A new device session of the account; gives it with its first token pair."""
        sid = str(uuid.uuid4())
        session = Session(sid=sid, sub=self.user_id(email), email=email, refresh_token="")
        self.sessions[sid] = session
        return session, self._renew(session)

    def refresh(self, refresh_token):
        """The next token pair for a current refresh token, which it supersedes; else None."""
        session = self._session_of(refresh_token, "refresh")
        if session is None or session.refresh_token != refresh_token:
            return None
        return self._renew(session)

    def session_of_access(self, access_token):
        return self._session_of(access_token, "access")

    def session_of_refresh(self, refresh_token):
        session = self._session_of(refresh_token, "refresh")
        if session is None or session.refresh_token != refresh_token:
            return None
        return session

    def _session_of(self, token, token_type):
        if not isinstance(token, str):
            return None
        payload = self.signer.payload(token, token_type)
        if payload is None:
            return None
        session = self.sessions.get(payload.get("sid"))
        if session is None or session.revoked:
            return None
        return session

    def _renew(self, session):
        access = self.signer.issue("access", session.sub, session.sid)
        refresh = self.signer.issue("refresh", session.sub, session.sid)
        self.journal.add_secret(access)
        self.journal.add_secret(refresh)
        session.refresh_token = refresh
        return {"access_token": access, "refresh_token": refresh, "token_type": "bearer"}

    # Pairing codes.

    def set_code(self, code, state, email):
        self.journal.add_secret(code)
        self.codes[code] = {"state": state, "email": email}

    def code_email(self, code):
        """The account behind a code that can still be redeemed, else None."""
        entry = self.codes.get(code) if isinstance(code, str) else None
        if entry is None or entry["state"] != "valid":
            return None
        return entry["email"]

    # Forced answers.

    def take_override(self, endpoint):
        override = self.overrides.get(endpoint)
        if override is None:
            return None
        if override.times > 0:
            override.times -= 1
            if override.times == 0:
                del self.overrides[endpoint]
        return override

    # Device sockets.

    async def add_connection(self, sid, ws, transport):
        async with self._connections_changed:
            connection = DeviceConnection(len(self.connections) + 1, sid, ws, transport)
            self.connections[connection.id] = connection
            self._connections_changed.notify_all()
            return connection

    def open_connections(self, sid=None):
        return [
            c for c in self.connections.values() if c.open and (sid is None or c.sid == sid)
        ]

    async def wait_connection(self, timeout):
        """The newest open device socket, waiting up to `timeout` seconds for one."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        async with self._connections_changed:
            while True:
                found = self.open_connections()
                remaining = deadline - loop.time()
                if found or remaining <= 0:
                    return found[-1] if found else None
                try:
                    await asyncio.wait_for(self._connections_changed.wait(), remaining)
                except asyncio.TimeoutError:
                    pass

    async def connection_closed(self, connection):
        async with self._connections_changed:
            connection.open = False
            self._connections_changed.notify_all()
