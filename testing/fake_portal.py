#!/usr/bin/python3
"""A desktop's folder chooser for tests, behind the real xdg-desktop-portal: the backend side of
the FileChooser portal (org.freedesktop.impl.portal.FileChooser) on the session bus. Each OpenFile
call is recorded as one JSON line in WORK/portal-requests.jsonl and then waits, as a person
would, until WORK/portal-answer appears (write it whole, by a rename): its lines are the chosen
folders, and an empty file cancels. The answer file is removed once used. The Settings portal's
colour scheme (org.freedesktop.appearance color-scheme) is the number in WORK/color-scheme, 0 when
there is none; a new one (written by a rename) is announced with SettingChanged. Runs until killed.
Usage: fake_portal.py WORK"""
import json
import os
import sys
from urllib.parse import quote

import dbus
import dbus.bus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import Gio, GLib

NAME = "org.freedesktop.impl.portal.desktop.vyrtest"
IFACE = "org.freedesktop.impl.portal.FileChooser"
SETTINGS = "org.freedesktop.impl.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"


def plain(value):
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(value).decode("utf-8", "surrogateescape")
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Struct):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.UInt32, dbus.Int32, dbus.UInt64, dbus.Int64, dbus.Byte)):
        return int(value)
    return str(value)


class Chooser(dbus.service.Object):
    def __init__(self, bus, work):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.work = work
        self.answer = os.path.join(work, "portal-answer")
        self.waiting = []  # (request path, reply)
        self.watched = set()  # request paths someone asked the bus for the answer of
        self.monitor = Gio.File.new_for_path(work).monitor_directory(Gio.FileMonitorFlags.WATCH_MOVES, None)
        self.monitor.connect("changed", lambda *_: self.changed())
        self.scheme = self.read_scheme()
        # Qt subscribes to the answer only after the portal handed it the request: an answer
        # before that is lost, which a person at the dialog never causes. So the bus is watched
        # for the subscription, on a connection of its own that only listens.
        self.listener = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        self.listener.add_message_filter(self.saw)
        self.listener.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.Monitoring", "BecomeMonitor", "asu",
                                    (["type='method_call',interface='org.freedesktop.DBus',member='AddMatch'"], 0))

    def saw(self, connection, message):
        args = message.get_args_list()
        if message.get_member() == "AddMatch" and args and "org.freedesktop.portal.Request" in str(args[0]):
            self.watched.add(str(args[0]))
            GLib.idle_add(self.answer_waiting)

    def read_scheme(self):
        try:
            with open(os.path.join(self.work, "color-scheme")) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def changed(self):
        self.answer_waiting()
        scheme = self.read_scheme()
        if scheme != self.scheme:
            self.scheme = scheme
            self.SettingChanged(APPEARANCE, "color-scheme", dbus.UInt32(scheme, variant_level=1))

    @dbus.service.method(SETTINGS, in_signature="as", out_signature="a{sa{sv}}")
    def ReadAll(self, namespaces):
        if namespaces and not any(n in (APPEARANCE, "") or (n.endswith("*") and APPEARANCE.startswith(n[:-1]))
                                  for n in namespaces):
            return dbus.Dictionary({}, signature="sa{sv}")
        return dbus.Dictionary({APPEARANCE: dbus.Dictionary({"color-scheme": dbus.UInt32(self.scheme)},
                                                            signature="sv")}, signature="sa{sv}")

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if namespace == APPEARANCE and key == "color-scheme":
            return dbus.UInt32(self.scheme, variant_level=1)
        raise dbus.exceptions.DBusException("Requested setting not found",
                                            name="org.freedesktop.portal.Error.NotFound")

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method(IFACE, in_signature="osssa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def OpenFile(self, handle, app_id, parent_window, title, options, reply, error):
        with open(os.path.join(self.work, "portal-requests.jsonl"), "a") as f:
            f.write(json.dumps({"title": str(title), "options": plain(options)}) + "\n")
        self.waiting.append((str(handle), reply))
        self.answer_waiting()

    def answer_waiting(self):
        if not self.waiting or not os.path.exists(self.answer):
            return False
        handle, reply = self.waiting[0]
        if not any(f"path='{handle}'" in rule for rule in self.watched):
            return False
        with open(self.answer, "rb") as f:
            paths = [p for p in f.read().split(b"\n") if p]
        os.remove(self.answer)
        self.waiting.pop(0)
        if not paths:
            reply(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
            return False
        uris = ["file://" + quote(p) for p in paths]
        reply(dbus.UInt32(0), dbus.Dictionary({"uris": dbus.Array(uris, signature="s")}, signature="sv"))
        return False


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    chooser = Chooser(bus, sys.argv[1])
    name = dbus.service.BusName(NAME, bus)
    GLib.MainLoop().run()
    del chooser, name


if __name__ == "__main__":
    main()
