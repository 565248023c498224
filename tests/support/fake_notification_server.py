#!/usr/bin/python3
"""A notification server for tests, on the session bus given by DBUS_SESSION_BUS_ADDRESS.

Usage: fake_notification_server.py [--no-actions] [--markup]

Prints "ready" once it owns org.freedesktop.Notifications, then one JSON line per Notify call
({"id", "app_name", "summary", "body", "actions"}). Reads commands from standard input, one per
line: "invoke ID KEY" emits ActionInvoked(ID, KEY); "close ID" emits NotificationClosed(ID, 2).
"""

import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, capabilities):
        super().__init__(bus, PATH)
        self.capabilities = capabilities
        self.last_id = 0

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return self.capabilities

    @dbus.service.method(IFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "tellune", "1.0", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        self.last_id += 1
        print(json.dumps({"id": self.last_id, "app_name": str(app_name), "summary": str(summary),
                          "body": str(body), "actions": [str(a) for a in actions]},
                         ensure_ascii=False), flush=True)
        return self.last_id

    @dbus.service.method(IFACE, in_signature="u")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, 3)

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    capabilities = ["body"] if "--no-actions" in sys.argv else ["actions", "body"]
    if "--markup" in sys.argv:
        capabilities.append("body-markup")
    bus = dbus.SessionBus()
    server = Server(bus, capabilities)
    name = dbus.service.BusName(IFACE, bus)
    loop = GLib.MainLoop()

    pending = b""

    def command(channel, condition):
        # Several commands may arrive in one read; each line is one command.
        nonlocal pending
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            loop.quit()
            return False
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            words = line.decode().split()
            if words and words[0] == "invoke":
                server.ActionInvoked(int(words[1]), words[2])
            elif words and words[0] == "close":
                server.NotificationClosed(int(words[1]), 2)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()
