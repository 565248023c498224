"""The server's HTTP API as the desktop application uses it: endpoint discovery, token
refresh, pairing by code, the application registration and logout; and the middleware that
journals every request."""

import asyncio
import json

from aiohttp import web

CONTROL_PREFIX = "/__test/"
DEVICE_PATH = "/api/v1/ws/device"
REPORT_PATH = "/__test/report"


def json_answer(value, status=200):
    return web.Response(
        status=status,
        text=json.dumps(value, separators=(",", ":")),
        content_type="application/json",
    )


def detail(status, text):
    return json_answer({"detail": text}, status)


def decoded(raw):
    """A body or answer as the journal keeps it: its JSON value, else its text, else null."""
    if not raw:
        return None
    text = raw.decode("utf-8", errors="replace")
    try:
        return json.loads(text)
    except ValueError:
        return text


def request_fields(request, journal, raw_body):
    query = {}
    for key, value in request.query.items():
        query.setdefault(key, value)
    headers = {}
    for name, value in request.headers.items():
        name = name.lower()
        value = journal.scrub_header(name, value)
        headers[name] = f"{headers[name]}, {value}" if name in headers else value
    return {
        "method": request.method,
        "path": request.path,
        "query": query,
        "headers": headers,
        "body": decoded(raw_body),
    }


@web.middleware
async def journal_middleware(request, handler):
    """Journals each request once it has been answered (or abandoned by the client). The
    device socket journals its own upgrade, the pages' reports are journaled as reports."""
    if request.path in (DEVICE_PATH, REPORT_PATH):
        return await handler(request)
    journal = request.app["state"].journal
    raw = await request.read()
    kind = "control" if request.path.startswith(CONTROL_PREFIX) else "http"
    status, answer = None, None
    try:
        response = await handler(request)
        status = response.status
        # Control answers are left out: those of the journal routes quote the journal itself.
        if (kind == "http" and isinstance(response, web.Response)
                and response.content_type == "application/json"):
            answer = decoded(response.body)
        return response
    except web.HTTPException as error:
        status = error.status
        raise
    finally:
        await journal.write(kind, **request_fields(request, journal, raw), status=status,
                            answer=answer)


async def read_json_object(request):
    """The request's JSON object, or the answer refusing it."""
    if request.content_type != "application/json":
        return None, detail(415, "Send the body as application/json.")
    try:
        body = json.loads(await request.text())
    except ValueError:
        return None, detail(422, "The body is not JSON.")
    if not isinstance(body, dict):
        return None, detail(422, "The body is not a JSON object.")
    return body, None


async def overridden(state, endpoint):
    """The answer a test forced on this endpoint, after its delay; None to answer normally."""
    override = state.take_override(endpoint)
    if override is None:
        return None
    if override.delay:
        await asyncio.sleep(override.delay)
    if override.status is None and override.body is None:
        return None
    return web.Response(
        status=override.status or 200,
        text=override.body if override.body is not None else '{"detail":"forced by the test"}',
        content_type="application/json",
    )


def string_member(body, key):
    value = body.get(key)
    return value if isinstance(value, str) else None


async def public_endpoints(request):
    state = request.app["state"]
    forced = await overridden(state, "endpoints")
    if forced is not None:
        return forced
    port = request.app["port"]
    return json_answer({"api_url": f"http://127.0.0.1:{port}", "ws_url": f"ws://127.0.0.1:{port}"})


async def refresh(request):
    state = request.app["state"]
    override = state.overrides.get("refresh")
    hold = override.hold if override else 0.0
    forced = await overridden(state, "refresh")
    if forced is not None:
        return forced
    body, refused = await read_json_object(request)
    if refused is not None:
        return refused
    pair = state.refresh(string_member(body, "refresh_token"))
    if pair is None:
        return detail(401, "The refresh token is not valid.")
    # A slow way back: the old refresh token is already superseded while the answer travels.
    await asyncio.sleep(hold)
    return json_answer(pair)


async def pairing_preview(request):
    state = request.app["state"]
    forced = await overridden(state, "preview")
    if forced is not None:
        return forced
    body, refused = await read_json_object(request)
    if refused is not None:
        return refused
    code = string_member(body, "code")
    email = state.code_email(code)
    if email is None:
        return pairing_refusal(state, code)
    return json_answer({"email": email, "user_id": state.user_id(email)})


async def pairing_redeem(request):
    state = request.app["state"]
    forced = await overridden(state, "redeem")
    if forced is not None:
        return forced
    body, refused = await read_json_object(request)
    if refused is not None:
        return refused
    code = string_member(body, "code")
    email = state.code_email(code)
    if email is None:
        return pairing_refusal(state, code)
    state.codes[code]["state"] = "used"
    _, pair = state.open_session(email)
    return json_answer(pair)


def pairing_refusal(state, code):
    if code in state.codes:
        return detail(410, "The pairing code has expired or was already used.")
    return detail(404, "No such pairing code.")


async def register_app(request):
    state = request.app["state"]
    forced = await overridden(state, "registration")
    if forced is not None:
        return forced
    scheme, _, token = request.headers.get("Authorization", "").partition(" ")
    session = state.session_of_access(token) if scheme == "Bearer" else None
    if session is None:
        return detail(401, "Not signed in.")
    body, refused = await read_json_object(request)
    if refused is not None:
        return refused
    platform, version = string_member(body, "platform"), string_member(body, "version")
    if platform is None or version is None:
        return detail(422, "Name the platform and the version.")
    session.app = {"platform": platform, "version": version}
    return json_answer(session.app)


async def logout(request):
    state = request.app["state"]
    forced = await overridden(state, "logout")
    if forced is not None:
        return forced
    body, refused = await read_json_object(request)
    if refused is not None:
        return refused
    session = state.session_of_refresh(string_member(body, "refresh_token"))
    if session is None:
        return detail(401, "The refresh token is not valid.")
    await revoke_session(state, session, close_code=4403)
    return web.Response(status=204)


async def revoke_session(state, session, close_code):
    """Ends a device session: its tokens stop working and its open sockets close."""
    session.revoked = True
    if close_code is None:
        return
    for connection in state.open_connections(session.sid):
        await close_connection(state, connection, close_code, "")


async def close_connection(state, connection, code, reason):
    if connection.close_task is None:
        await state.journal.write("ws_out", conn=connection.id, close={"code": code,
                                                                        "reason": reason})
        connection.close_task = asyncio.ensure_future(
            connection.ws.close(code=code, message=reason.encode("utf-8"))
        )
    await asyncio.shield(connection.close_task)


def add_routes(app):
    app.router.add_get("/api/public/endpoints", public_endpoints)
    app.router.add_post("/api/v1/auth/refresh", refresh)
    app.router.add_post("/api/v1/auth/pairing-codes/preview", pairing_preview)
    app.router.add_post("/api/v1/auth/pairing-codes/redeem", pairing_redeem)
    app.router.add_put("/api/v1/sessions/current/app", register_app)
    app.router.add_post("/api/v1/auth/logout", logout)

