"""The console pages the desktop application shows, each a small page that can call the
application's commands through its bridge and report what it got back."""

import html
import os

from aiohttp import web

from api import json_answer

# The console's pages the application opens, by path.
PAGES = {
    "/": "Morvik",
    "/dashboard": "Dashboard",
    "/chat": "Chat",
    "/inbox": "Inbox",
    "/runs": "Runs",
    "/settings/profile": "Profile",
    "/settings/desktop/blobby": "Blobby settings",
    "/desktop/blobby": "Blobby",
    "/desktop/quick-ask": "Quick ask",
    "/desktop/readiness": "Readiness",
    "/auth/callback": "Signing in",
}

# The console's languages besides Vietnamese, whose pages carry a prefix.
LANGUAGES = ("en", "pl", "de", "tr")

STATIC_DIR = os.path.join(os.path.dirname(os.path.realpath(__file__)), "static")

TEMPLATE = """<!doctype html>
<html lang="vi">
<head><meta charset="utf-8"><title>{title} · Morvik</title></head>
<body data-page="{path}">
<h1>{title}</h1>
<script src="/__test/console.js"></script>
<script src="/__test/page.js"></script>
</body>
</html>
"""


def page_title(path):
    """The page's title, or None when the console has no such page."""
    trimmed = path.rstrip("/") or "/"
    first, _, rest = trimmed.lstrip("/").partition("/")
    if first in LANGUAGES:
        trimmed = "/" + rest if rest else "/"
    return PAGES.get(trimmed)


async def console_page(request):
    path = request.path
    if path.startswith("/api/") or path.startswith("/__test/"):
        return json_answer({"detail": "Not Found"}, 404)
    title = page_title(path)
    if title is None:
        return web.Response(status=404, text="Not found", content_type="text/plain")
    text = TEMPLATE.format(title=html.escape(title), path=html.escape(path))
    return web.Response(text=text, content_type="text/html", charset="utf-8")


async def console_script(_request):
    return web.FileResponse(os.path.join(STATIC_DIR, "console.js"),
                            headers={"Content-Type": "text/javascript; charset=utf-8"})


def page_script_path(app):
    return os.path.join(app["dir"], "page.js")


async def page_script(request):
    path = page_script_path(request.app)
    text = ""
    if os.path.exists(path):
        with open(path, encoding="utf-8") as script:
            text = script.read()
    return web.Response(text=text, content_type="text/javascript", charset="utf-8")


async def put_page_script(request):
    text = await request.text()
    temporary = page_script_path(request.app) + ".tmp"
    with open(temporary, "w", encoding="utf-8") as script:
        script.write(text)
    os.replace(temporary, page_script_path(request.app))
    return json_answer({})


async def report(request):
    journal = request.app["state"].journal
    try:
        entry = await request.json()
    except ValueError:
        return json_answer({"detail": "The report is not JSON."}, 422)
    await journal.write("report", report=entry)
    return json_answer({})


def add_routes(app):
    app.router.add_get("/__test/console.js", console_script)
    app.router.add_get("/__test/page.js", page_script)
    app.router.add_put("/__test/page.js", put_page_script)
    app.router.add_post("/__test/report", report)


def add_catch_all(app):
    """Registered last, so every other route is tried first."""
    app.router.add_get("/{path:.*}", console_page)
