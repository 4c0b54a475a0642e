#pragma once
// The user's D-Bus session bus for the services that talk to the desktop (notifications, the
// file manager). Never starts a bus of its own: without DBUS_SESSION_BUS_ADDRESS or the
// socket in XDG_RUNTIME_DIR there is none.
#include <gio/gio.h>

#include <string>

namespace kelvro::fw {

// A new connection to the session bus (the caller unrefs it), or nullptr with `error` set.
GDBusConnection* open_session_bus(std::string& error);

// Calls a method and waits for its reply (at most `timeout_ms`); nullptr with `error` set on
// failure. The caller unrefs the result.
GVariant* session_call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
                       GVariant* params, const GVariantType* reply_type, int timeout_ms, std::string& error);

}  // namespace kelvro::fw
