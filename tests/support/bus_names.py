# Owns the bus names given after the bus address and answers on the
# objects "/t" and "/org/freedesktop/portal/desktop": org.holvik.Test.Hello,
# a portal Settings.Read and an OpenURI.OpenURI that records the URI it was
# asked to open in $MARKER; on "/org/a11y/bus" the accessibility bus's
# GetAddress and a property Set that records "set NAME" in $MARKER. Prints "ready" once every name is owned.
#   python3 bus_names.py ADDRESS NAME...
import os
import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
class Obj(dbus.service.Object):
    @dbus.service.method("org.holvik.Test", in_signature="", out_signature="s")
    def Hello(self): return "hello"
    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, ns, key): return dbus.String("dark", variant_level=1)
    @dbus.service.method("org.freedesktop.portal.OpenURI", in_signature="ssa{sv}", out_signature="o")
    def OpenURI(self, parent, uri, opts):
        with open(os.environ["MARKER"], "a") as f:
            f.write(uri + "\n")
        return dbus.ObjectPath("/x")
class A11y(dbus.service.Object):
    @dbus.service.method("org.a11y.Bus", in_signature="", out_signature="s")
    def GetAddress(self): return "unix:path=/a11y"
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        with open(os.environ["MARKER"], "a") as f:
            f.write("set " + name + "\n")
names = [dbus.service.BusName(n, bus) for n in sys.argv[2:]]
Obj(bus, "/org/freedesktop/portal/desktop"); Obj(bus, "/t"); A11y(bus, "/org/a11y/bus")
print("ready", flush=True)
GLib.MainLoop().run()
