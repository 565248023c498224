"""The control API a test drives fake-morvik with, under /__test/. Bodies and answers are
JSON objects; a refusal answers {"detail": text} with a 4xx status."""

import itertools
import json

from aiohttp import web

from api import close_connection, detail, json_answer, read_json_object, revoke_session
from device import send_text
from journal import matcher
from state import (DEFAULT_EMAIL, ENDPOINT_NAMES, HANDSHAKE_MODES, PAIRING_STATES, Override)

# Query keys of the journal routes that are not filters.
PAGING_KEYS = ("after", "count", "timeout")

DEFAULT_TIMEOUT = 10.0


class Refusal(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.answer = detail(status, text)


def number(source, key, default, kind=float):
    value = source.get(key, default)
    try:
        return kind(value)
    except (TypeError, ValueError):
        raise Refusal(422, f"{key} must be a number.")


def text_member(body, key, default=None, allowed=None):
    value = body.get(key, default)
    if not isinstance(value, str) or (allowed and value not in allowed):
        choices = f" one of {', '.join(allowed)}" if allowed else " a string"
        raise Refusal(422, f"{key} must be{choices}.")
    return value


def filters(query):
    return {k: v for k, v in query.items() if k not in PAGING_KEYS}


def control(handler):
    """Reads the JSON body (empty for GET) and turns a Refusal into its answer."""

    async def wrapped(request):
        body = {}
        if request.method != "GET" and request.body_exists:
            body, refused = await read_json_object(request)
            if refused is not None:
                return refused
        try:
            return json_answer(await handler(request, request.app["state"], body))
        except Refusal as refusal:
            return refusal.answer

    return wrapped


@control
async def get_log(request, state, _body):
    after = number(request.query, "after", 0, int)
    return {"records": state.journal.records(after, matcher(filters(request.query)))}


@control
async def wait_log(request, state, _body):
    query = request.query
    found, enough = await state.journal.wait(
        matcher(filters(query)),
        after=number(query, "after", 0, int),
        count=number(query, "count", 1, int),
        timeout=number(query, "timeout", DEFAULT_TIMEOUT),
    )
    if not enough:
        raise_timeout(found)
    return {"records": found}


def raise_timeout(found):
    refusal = Refusal(408, "Not enough matching records came in time.")
    refusal.answer = json_answer({"detail": str(refusal), "records": found}, 408)
    raise refusal


@control
async def add_code(_request, state, body):
    code = text_member(body, "code")
    state.set_code(code, text_member(body, "state", "valid", PAIRING_STATES),
                   text_member(body, "email", DEFAULT_EMAIL))
    return {}


@control
async def add_session(_request, state, body):
    session, pair = state.open_session(text_member(body, "email", DEFAULT_EMAIL))
    return {"sid": session.sid, "sub": session.sub, **pair}


@control
async def list_sessions(_request, state, _body):
    return {"sessions": [s.describe() for s in state.sessions.values()]}


@control
async def override(_request, state, body):
    endpoint = text_member(body, "endpoint", allowed=ENDPOINT_NAMES)
    if body.get("clear"):
        state.overrides.pop(endpoint, None)
        return {}
    status = body.get("status")
    if status is not None and not (isinstance(status, int) and 100 <= status <= 599):
        raise Refusal(422, "status must be an HTTP status.")
    raw = body.get("body")
    if raw is not None and not isinstance(raw, str):
        raise Refusal(422, "body must be a string.")
    state.overrides[endpoint] = Override(
        status=status,
        body=raw,
        delay=number(body, "delay", 0.0),
        times=number(body, "times", 1, int),
        hold=number(body, "hold", 0.0),
    )
    return {}


@control
async def set_handshake(_request, state, body):
    state.handshake = text_member(body, "mode", allowed=HANDSHAKE_MODES)
    return {}


async def device(state, body):
    connection = await state.wait_connection(number(body, "timeout", DEFAULT_TIMEOUT))
    if connection is None:
        raise Refusal(409, "No device is connected.")
    return connection


CALL_IDS = itertools.count(1)


@control
async def call(_request, state, body):
    call_id = text_member(body, "id", f"call-{next(CALL_IDS)}")
    frame = {"type": "call", "id": call_id, "op": text_member(body, "op")}
    # Sent exactly as given, null included; left out when not given.
    if "args" in body:
        frame["args"] = body["args"]
    connection = await device(state, body)
    await send_text(state, connection, json.dumps(frame, separators=(",", ":")))
    return {"id": call_id, "conn": connection.id}


@control
async def cancel(_request, state, body):
    frame = {"type": "cancel", "id": text_member(body, "id")}
    connection = await device(state, body)
    await send_text(state, connection, json.dumps(frame, separators=(",", ":")))
    return {"conn": connection.id}


@control
async def send(_request, state, body):
    connection = await device(state, body)
    await send_text(state, connection, text_member(body, "text"))
    return {"conn": connection.id}


@control
async def wait_result(request, state, _body):
    query = request.query
    call_id = query.get("id")
    if call_id is None:
        raise Refusal(422, "id must be a string.")
    found, enough = await state.journal.wait(
        matcher({"kind": "ws_in", "frame.type": "result", "frame.id": call_id}),
        after=number(query, "after", 0, int),
        count=number(query, "count", 1, int),
        timeout=number(query, "timeout", DEFAULT_TIMEOUT),
    )
    if not enough:
        raise_timeout(found)
    return {"results": [record["frame"] for record in found]}


@control
async def wait_device(_request, state, body):
    connection = await device(state, body)
    return {"conn": connection.id, "sid": connection.sid}


@control
async def close(_request, state, body):
    connection = await device(state, {"timeout": 0})
    await close_connection(state, connection, number(body, "code", 1000, int),
                           text_member(body, "reason", ""))
    return {"conn": connection.id}


@control
async def drop(_request, state, _body):
    connection = await device(state, {"timeout": 0})
    await state.journal.write("ws_out", conn=connection.id, drop=True)
    connection.transport.abort()
    return {"conn": connection.id}


@control
async def revoke(_request, state, body):
    sid = body.get("sid")
    close_code = body.get("close_code", 4403)
    sessions = [s for s in state.sessions.values() if sid is None or s.sid == sid]
    if sid is not None and not sessions:
        raise Refusal(404, "No such session.")
    for session in sessions:
        await revoke_session(state, session, close_code)
    return {"revoked": [s.sid for s in sessions]}


@control
async def reading(_request, state, body):
    # The transport itself, below aiohttp's own flow control: the device's frames stay in the
    # connection until reading resumes, as with a server too busy to take them.
    connection = await device(state, {"timeout": 0})
    paused = body.get("paused")
    if not isinstance(paused, bool):
        raise Refusal(400, "`paused` must be true or false.")
    if paused:
        connection.transport.pause_reading()
    else:
        connection.transport.resume_reading()
    await state.journal.write("ws_out", conn=connection.id, reading=not paused)
    return {"conn": connection.id}


def add_routes(app):
    routes = [
        ("GET", "log", get_log),
        ("GET", "wait", wait_log),
        ("POST", "codes", add_code),
        ("POST", "sessions", add_session),
        ("GET", "sessions", list_sessions),
        ("POST", "override", override),
        ("POST", "handshake", set_handshake),
        ("POST", "call", call),
        ("POST", "cancel", cancel),
        ("POST", "send", send),
        ("GET", "result", wait_result),
        ("POST", "device", wait_device),
        ("POST", "close", close),
        ("POST", "drop", drop),
        ("POST", "reading", reading),
        ("POST", "revoke", revoke),
    ]
    for method, name, handler in routes:
        app.router.add_route(method, f"/__test/{name}", handler)
