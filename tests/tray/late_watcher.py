#!/usr/bin/python3
"""A StatusNotifierWatcher that takes its bus name some time before it exports its object, as a
real watcher does for a moment while it starts: registrations sent in that gap fail.

Usage: late_watcher.py SECONDS. Prints each registered item on a line of its own.
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""

items = []


def on_call(connection, sender, path, interface, method, args, invocation):
    items.append(args.unpack()[0])
    print(items[-1], flush=True)
    invocation.return_value(None)


def on_property(connection, sender, path, interface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


def export(bus):
    bus.register_object("/StatusNotifierWatcher", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0],
                        on_call, on_property, None)
    print("exported", flush=True)
    return GLib.SOURCE_REMOVE


def on_acquired(bus, name):
    print("named", flush=True)
    GLib.timeout_add(int(float(sys.argv[1]) * 1000), export, bus)


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 None, on_acquired, None)
GLib.MainLoop().run()
