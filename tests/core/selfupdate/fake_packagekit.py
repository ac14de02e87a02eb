#!/usr/bin/python3
# PackageKit as far as installing package files goes, on the bus whose address is given:
#   fake_packagekit.py ADDRESS MODE RECORD
# MODE decides how each transaction ends (installed, failed, not-authorized, cancelled, or crash:
# the daemon goes away in the middle); every
# InstallFiles call is written to the file RECORD as JSON. Prints "ready" once the name is owned.

import json
import os
import sys

from gi.repository import Gio, GLib

ADDRESS, MODE, RECORD = sys.argv[1:4]

MANAGER_XML = """
<node>
  <interface name="org.freedesktop.PackageKit">
    <method name="CreateTransaction"><arg type="o" name="object_path" direction="out"/></method>
  </interface>
</node>"""

TRANSACTION_XML = """
<node>
  <interface name="org.freedesktop.PackageKit.Transaction">
    <method name="SetHints"><arg type="as" name="hints" direction="in"/></method>
    <method name="InstallFiles">
      <arg type="t" name="transaction_flags" direction="in"/>
      <arg type="as" name="full_paths" direction="in"/>
    </method>
    <property name="Percentage" type="u" access="read"/>
    <signal name="ItemProgress"><arg type="s" name="id"/><arg type="u" name="status"/><arg type="u" name="percentage"/></signal>
    <signal name="ErrorCode"><arg type="u" name="code"/><arg type="s" name="details"/></signal>
    <signal name="Finished"><arg type="u" name="exit"/><arg type="u" name="runtime"/></signal>
  </interface>
</node>"""

TRANSACTION = "org.freedesktop.PackageKit.Transaction"
EXIT_SUCCESS, EXIT_FAILED, EXIT_CANCELLED = 1, 2, 3
ERROR_LOCAL_INSTALL_FAILED, ERROR_NOT_AUTHORIZED = 29, 48

manager_info = Gio.DBusNodeInfo.new_for_xml(MANAGER_XML).interfaces[0]
transaction_info = Gio.DBusNodeInfo.new_for_xml(TRANSACTION_XML).interfaces[0]
connection = Gio.DBusConnection.new_for_address_sync(
    ADDRESS,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
loop = GLib.MainLoop()
transactions = {}


class Transaction:
    def __init__(self, path):
        self.path = path
        self.hints = []
        self.percentage = 101

    def emit(self, name, signature, *values):
        connection.emit_signal(None, self.path, TRANSACTION, name, GLib.Variant(signature, values))

    def set_percentage(self, value):
        self.percentage = value
        connection.emit_signal(None, self.path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                               GLib.Variant("(sa{sv}as)", (TRANSACTION, {"Percentage": GLib.Variant("u", value)}, [])))

    def run(self):
        # What packagekitd would say while dpkg works, then its end.
        steps = [lambda: self.set_percentage(101), lambda: self.set_percentage(40),
                 lambda: self.emit("ItemProgress", "(suu)", "demo;2.0;amd64;local", 9, 70)]
        if MODE == "installed":
            steps += [lambda: self.set_percentage(100), lambda: self.emit("Finished", "(uu)", EXIT_SUCCESS, 1200)]
        elif MODE == "failed":
            steps += [lambda: self.emit("ErrorCode", "(us)", ERROR_LOCAL_INSTALL_FAILED,
                                        "dpkg: dependency problems prevent configuration of demo"),
                      lambda: self.emit("Finished", "(uu)", EXIT_FAILED, 800)]
        elif MODE == "not-authorized":
            steps = [lambda: self.emit("ErrorCode", "(us)", ERROR_NOT_AUTHORIZED, "Failed to obtain authentication."),
                     lambda: self.emit("Finished", "(uu)", EXIT_FAILED, 300)]
        elif MODE == "crash":
            steps += [lambda: os._exit(1)]
        else:
            steps += [lambda: self.emit("Finished", "(uu)", EXIT_CANCELLED, 500)]

        def next_step():
            steps.pop(0)()
            return bool(steps)
        GLib.timeout_add(30, next_step)


def on_manager_call(conn, sender, path, interface, method, parameters, invocation):
    new_path = "/%d_fake" % (len(transactions) + 1)
    transaction = Transaction(new_path)
    transactions[new_path] = transaction
    conn.register_object(new_path, transaction_info, on_transaction_call, on_transaction_property, None)
    invocation.return_value(GLib.Variant("(o)", (new_path,)))


def on_transaction_call(conn, sender, path, interface, method, parameters, invocation):
    transaction = transactions[path]
    if method == "SetHints":
        transaction.hints = list(parameters.unpack()[0])
        invocation.return_value(None)
        return
    flags, paths = parameters.unpack()
    contents = []
    for file in paths:
        with open(file, "rb") as stream:
            contents.append(stream.read().decode("latin-1"))
    with open(RECORD, "a") as record:
        record.write(json.dumps({"flags": flags, "paths": list(paths), "contents": contents,
                                 "hints": transaction.hints}) + "\n")
    invocation.return_value(None)
    transaction.run()


def on_transaction_property(conn, sender, path, interface, name):
    return GLib.Variant("u", transactions[path].percentage)


connection.register_object("/org/freedesktop/PackageKit", manager_info, on_manager_call, None, None)


def on_acquired(conn, name):
    print("ready", flush=True)


Gio.bus_own_name_on_connection(connection, "org.freedesktop.PackageKit", Gio.BusNameOwnerFlags.NONE,
                               on_acquired, lambda conn, name: loop.quit())
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
loop.run()
