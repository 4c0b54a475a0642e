/*
 * Opens a connection to the session bus and makes blocking method calls on it. Both functions
 * return null on failure and put a readable reason in `error`, which stays unchanged on success.
 * The caller owns each connection and each reply and must unref them.
 */
#include "session_bus.hpp"

#include <sys/stat.h>
#include <cstdlib>

namespace kelvro::fw {

GDBusConnection* open_session_bus(std::string& error) {
  std::string address;
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
    address = a;
  } else if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    // Without an explicit address the socket in the runtime directory is tried: /run/user/1000
    // gives unix:path=/run/user/1000/bus. Escaping is needed because characters such as commas
    // have a meaning in D-Bus addresses.
    std::string sock = std::string(rt) + "/bus";
    struct stat st {};
    if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(sock.c_str());
      address = std::string("unix:path=") + escaped;
      g_free(escaped);
    }
  }
  if (address.empty()) {
    error = "no D-Bus session bus is running";
    return nullptr;
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    error = err ? err->message : "cannot connect to the D-Bus session bus";
    if (err) g_error_free(err);
    return nullptr;
  }
  // Losing the bus must not end the whole process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

GVariant* session_call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
                       GVariant* params, const GVariantType* reply_type, int timeout_ms, std::string& error) {
  GError* err = nullptr;
  // A floating `params` is consumed by this call, even when it fails; a null `reply_type` accepts
  // a reply of any type.
  GVariant* r = g_dbus_connection_call_sync(bus, dest, path, iface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE,
                                            timeout_ms, nullptr, &err);
  if (!r) {
    if (err) {
      gchar* remote = g_dbus_error_get_remote_error(err);
      // Removes the "GDBus.Error:<name>: " prefix, leaving the plain message.
      g_dbus_error_strip_remote_error(err);
      error = err->message;
      g_free(remote);
      g_error_free(err);
    } else {
      error = "the D-Bus call failed";
    }
  }
  return r;
}

}  // namespace kelvro::fw
