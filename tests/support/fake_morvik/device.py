"""The device websocket: the upgrade with its subprotocols and access token, and the journal
of every frame in both directions."""

import asyncio
import json

from aiohttp import WSMsgType, web

from api import DEVICE_PATH, detail, overridden, request_fields

ACCESS_PREFIX = "access_token."
DEVICE_PROTOCOL = "device"
FOREIGN_PROTOCOL = "morvik-other"


def offered_protocols(request):
    header = request.headers.get("Sec-WebSocket-Protocol", "")
    return [p.strip() for p in header.split(",") if p.strip()]


async def device_socket(request):
    state = request.app["state"]
    journal = state.journal
    offered = offered_protocols(request)
    tokens = [p[len(ACCESS_PREFIX):] for p in offered if p.startswith(ACCESS_PREFIX)]
    for token in tokens:
        journal.add_secret(token)
    fields = request_fields(request, journal, b"")

    if state.handshake == "hang":
        await journal.write("http", **fields, status=None, held=True)
        # Never answer; the client gives up (or the server stops) and this is cancelled.
        await asyncio.sleep(24 * 3600)

    forced = await overridden(state, "device")
    if forced is not None:
        return await refuse_upgrade(journal, fields, forced)
    session = state.session_of_access(tokens[0]) if len(tokens) == 1 else None
    if DEVICE_PROTOCOL not in offered or session is None:
        return await refuse_upgrade(
            journal, fields, detail(401, "Offer the device subprotocol and one valid access token.")
        )

    # "mute" opens the socket normally but then never answers anything, not even a ping.
    # "deaf_to_close" reads the device's close frame but never answers it, and keeps the
    # connection open until the device drops it.
    deaf_to_close = state.handshake == "deaf_to_close"
    selected = DEVICE_PROTOCOL if state.handshake in ("normal", "mute", "deaf_to_close") else None
    ws = web.WebSocketResponse(
        protocols=(selected,) if selected else (),
        compress=False,
        max_msg_size=0,
        timeout=2.0,
        autoping=state.handshake != "mute",
        autoclose=not deaf_to_close,
    )
    if state.handshake == "foreign_subprotocol":
        selected = FOREIGN_PROTOCOL
        ws.headers["Sec-WebSocket-Protocol"] = FOREIGN_PROTOCOL
    await journal.write("http", **fields, status=101)
    await ws.prepare(request)

    connection = await state.add_connection(session.sid, ws, request.transport)
    await journal.write("ws_open", conn=connection.id, sid=session.sid, protocol=selected)
    try:
        async for message in ws:
            await journal_message(journal, connection, message)
        if deaf_to_close and ws.close_code is not None and connection.close_task is None:
            await journal.write("ws_in", conn=connection.id, close=ws.close_code)
            await held_until_dropped(request)
    finally:
        if connection.close_task is not None:
            await asyncio.shield(connection.close_task)
        await state.connection_closed(connection)
        # After a close of its own the server does not wait for the device's reply.
        by_server = connection.close_task is not None
        await journal.write("ws_close", conn=connection.id, by="server" if by_server else "device",
                            code=None if by_server else ws.close_code)
    return ws


async def held_until_dropped(request):
    # The read side is the device's now; only the end of the connection is of interest.
    while request.transport is not None and not request.transport.is_closing():
        await asyncio.sleep(0.02)


async def refuse_upgrade(journal, fields, answer):
    # A refused upgrade ends the connection, as servers do, so the client need not wait.
    answer.force_close()
    await journal.write("http", **fields, status=answer.status)
    return answer


async def journal_message(journal, connection, message):
    if message.type == WSMsgType.TEXT:
        try:
            frame = json.loads(message.data)
        except ValueError:
            frame = None
        await journal.write("ws_in", conn=connection.id, text=message.data, frame=frame)
    elif message.type == WSMsgType.BINARY:
        await journal.write("ws_in", conn=connection.id, binary=len(message.data))


async def send_text(state, connection, text):
    # Journaled before it leaves, so that the device's answer always comes later in the log.
    try:
        frame = json.loads(text)
    except ValueError:
        frame = None
    await state.journal.write("ws_out", conn=connection.id, text=text, frame=frame)
    await connection.ws.send_str(text)


def add_routes(app):
    app.router.add_get(DEVICE_PATH, device_socket)
