#pragma once
// What every host command body works with: the call's arguments (decoded with the framework's
// argument error texts), its channels, the process-wide states and the application handle.
#include "kelvro/fw/app.hpp"
#include "kelvro/fw/runtime.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvro {

using fw::json;
using fw::ojson;
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// An application error of a command body: its text is the call's error, unchanged.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An argument that cannot be taken out of the payload; its text is the whole error.
struct ArgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The JSON reader's description of a value that does not fit (the cause inside ArgError).
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "invalid type: string \"5\", expected u64" style description of a mismatch.
std::string describe_unexpected(const ojson& v);
[[noreturn]] void throw_invalid_type(const ojson& v, std::string_view expected);

// Decoding of one value into a C++ type. Records provide `static T decode(const ojson&)`.
template <class T, class = void>
struct Decode {
  static T from(const ojson& v) { return T::decode(v); }
};
template <>
struct Decode<std::string> {
  static std::string from(const ojson& v);
};
template <>
struct Decode<std::uint64_t> {
  static std::uint64_t from(const ojson& v);
};
template <>
struct Decode<std::int64_t> {
  static std::int64_t from(const ojson& v);
};
template <>
struct Decode<std::uint32_t> {
  static std::uint32_t from(const ojson& v);
};
template <>
struct Decode<bool> {
  static bool from(const ojson& v);
};
template <>
struct Decode<ojson> {
  static ojson from(const ojson& v) { return v; }
};
template <class T>
struct Decode<std::optional<T>> {
  static std::optional<T> from(const ojson& v) {
    if (v.is_null()) return std::nullopt;
    return Decode<T>::from(v);
  }
};
template <class T>
struct Decode<std::vector<T>> {
  static std::vector<T> from(const ojson& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Decode<T>::from(e));
    return out;
  }
};
template <class T>
struct Decode<std::map<std::string, T>> {
  static std::map<std::string, T> from(const ojson& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.items()) out.emplace(k, Decode<T>::from(e));
    return out;
  }
};

// Reads a record given as a JSON object (fields by name; undeclared keys ignored) or as a
// JSON array of its fields in declaration order.
class RecordReader {
 public:
  RecordReader(const ojson& v, std::string_view struct_name, std::vector<std::string_view> fields);

  // A required field: "missing field `<name>`" when absent.
  template <class T>
  T req(std::string_view field) const {
    const ojson* v = find(field);
    if (!v) throw DecodeError("missing field `" + std::string(field) + "`");
    return Decode<T>::from(*v);
  }
  // An optional field: absent or null reads as nullopt.
  template <class T>
  std::optional<T> opt(std::string_view field) const {
    const ojson* v = find(field);
    if (!v || v->is_null()) return std::nullopt;
    return Decode<T>::from(*v);
  }
  // An optional field with a default when absent or null.
  template <class T>
  T get_or(std::string_view field, T dflt) const {
    auto o = opt<T>(field);
    return o ? std::move(*o) : std::move(dflt);
  }

 private:
  const ojson* find(std::string_view field) const;
  const ojson& v_;
  std::vector<std::string_view> fields_;
};

// One call of a host command as its body sees it.
class Invocation {
 public:
  Invocation(fw::App& app, fw::HostCall call) : app_(&app), call_(std::move(call)) {}

  const std::string& name() const { return call_.name; }
  const ojson& payload() const { return call_.args; }
  fw::App& app() const { return *app_; }
  const fw::PagePtr& page() const { return call_.page; }

  // A required top-level argument.
  template <class T>
  T arg(std::string_view key) const {
    auto it = call_.args.find(std::string(key));
    if (it == call_.args.end()) {
      if constexpr (is_optional<T>::value) return T{};
      throw ArgError(arg_error_text(key, "command " + call_.name + " missing required key " + std::string(key)));
    }
    try {
      return Decode<T>::from(*it);
    } catch (const DecodeError& e) {
      throw ArgError(arg_error_text(key, e.what()));
    } catch (const ojson::exception& e) {
      throw ArgError(arg_error_text(key, e.what()));
    }
  }

  // A channel argument ({"__channel__": id}).
  fw::ChannelPtr channel(std::string_view key) const;

  template <class S>
  S& state() const {
    return app_->state<S>();
  }

  // Sends the one answer of this call.
  void reply(fw::Answer a) const {
    if (call_.reply) call_.reply(std::move(a));
  }

  std::string arg_error_text(std::string_view key, std::string_view cause) const {
    return "invalid args `" + std::string(key) + "` for command `" + call_.name + "`: " + std::string(cause);
  }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  fw::App* app_;
  fw::HostCall call_;
};

using SyncBody = ojson (*)(Invocation&);
using AsyncBody = awaitable<ojson> (*)(Invocation&);

// The text a command answers with until the part of the system that owns its body is built.
[[noreturn]] void not_available_yet(const Invocation& inv);

}  // namespace kelvro
