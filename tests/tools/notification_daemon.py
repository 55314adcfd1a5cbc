#!/usr/bin/python3
"""A desktop notification daemon for tests: owns org.freedesktop.Notifications on the
given bus and appends every Notify call to a file as one JSON line. With --silent it takes
the call and never answers, as a hung daemon would. GetCapabilities answers the list given
with --capabilities (comma-separated; empty: none), or fails as an unknown method with
--no-capabilities, as a daemon without it would."""
import argparse
import json

import dbus
import dbus.exceptions
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Daemon(dbus.service.Object):
    def __init__(self, bus, record, silent, capabilities):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.silent = silent
        self.capabilities = capabilities
        self.count = 0

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        if self.capabilities is None:
            raise dbus.exceptions.DBusException("no such method", name="org.freedesktop.DBus.Error.UnknownMethod")
        return dbus.Array(self.capabilities, signature="s")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout,
               reply, error):
        self.count += 1
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"app_name": str(app_name), "summary": str(summary), "body": str(body),
                                "expire_timeout": int(expire_timeout)}) + "\n")
        if not self.silent:
            reply(dbus.UInt32(self.count))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--capabilities", default="body,body-markup")
    parser.add_argument("--no-capabilities", action="store_true")
    args = parser.parse_args()
    capabilities = None if args.no_capabilities else [c for c in args.capabilities.split(",") if c]
    bus = dbus.bus.BusConnection(args.address, mainloop=DBusGMainLoop())
    daemon = Daemon(bus, args.record, args.silent, capabilities)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    with open(args.ready_file, "w", encoding="utf-8") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del daemon, name


if __name__ == "__main__":
    main()
