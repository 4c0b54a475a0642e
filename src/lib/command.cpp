/*
 * Turns the JSON arguments of a call into C++ values and words the errors for those that do not
 * fit. A mismatch inside a value is thrown as DecodeError; Invocation::arg catches it and rethrows
 * it as ArgError with the argument and command named. RecordReader checks the overall shape once,
 * on construction, and then looks fields up on request. Integer decoding is strict about range, so
 * a value is refused rather than wrapped.
 */
#include "command.hpp"

#include <limits>

namespace kelvro {

std::string describe_unexpected(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case ojson::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case ojson::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case ojson::value_t::number_float: return "floating point `" + v.dump() + "`";
    case ojson::value_t::string: return "string " + v.dump();
    case ojson::value_t::array: return "sequence";
    case ojson::value_t::object: return "map";
    case ojson::value_t::binary: return "byte array";
    case ojson::value_t::discarded: break;
  }
  return "value";
}

void throw_invalid_type(const ojson& v, std::string_view expected) {
  throw DecodeError("invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected));
}

std::string Decode<std::string>::from(const ojson& v) {
  if (!v.is_string()) throw_invalid_type(v, "a string");
  return v.get<std::string>();
}

std::uint64_t Decode<std::uint64_t>::from(const ojson& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The JSON library's is_number_integer() is also true for unsigned values, so the unsigned case
  // has to be handled first; only signed storage gets here, and its negative values are refused.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) throw DecodeError("invalid value: integer `" + std::to_string(i) + "`, expected u64");
    return static_cast<std::uint64_t>(i);
  }
  throw_invalid_type(v, "u64");
}

std::uint32_t Decode<std::uint32_t>::from(const ojson& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // The sign is tested before the unsigned read below, where -1 would turn into a huge number.
    // 4294967295 is accepted, 4294967296 is refused.
    bool neg = v.is_number_integer() && v.get<std::int64_t>() < 0;
    if (!neg && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    throw DecodeError("invalid value: " + describe_unexpected(v) + ", expected u32");
  }
  throw_invalid_type(v, "u32");
}

std::int64_t Decode<std::int64_t>::from(const ojson& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 is the largest value accepted; the cast below would make anything
    // greater negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw DecodeError("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  throw_invalid_type(v, "i64");
}

bool Decode<bool>::from(const ojson& v) {
  if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
  return v.get<bool>();
}

RecordReader::RecordReader(const ojson& v, std::string_view struct_name, std::vector<std::string_view> fields)
    : v_(v), fields_(std::move(fields)) {
  std::string name(struct_name);
  // The array form needs exactly one element per declared field, so with three fields both two and
  // four elements are refused. An optional field still needs its place, filled with null. The
  // equal sizes are what let find() use a field's position as the index.
  if (v.is_array()) {
    if (v.size() < fields_.size())
      throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected struct " + name + " with " +
                        std::to_string(fields_.size()) + " elements");
    if (v.size() > fields_.size())
      throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return;
  }
  if (!v.is_object()) throw_invalid_type(v, "struct " + name);
}

// The pointer leads into the JSON value given to the constructor, which the reader only refers to,
// so that value must outlive the reader and the result.
const ojson* RecordReader::find(std::string_view field) const {
  if (v_.is_array()) {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i] == field) return &v_[i];
    return nullptr;
  }
  auto it = v_.find(std::string(field));
  return it == v_.end() ? nullptr : &*it;
}

fw::ChannelPtr Invocation::channel(std::string_view key) const {
  auto it = call_.args.find(std::string(key));
  if (it == call_.args.end())
    throw ArgError(arg_error_text(key, "command " + call_.name + " missing required key " + std::string(key)));
  auto ch = fw::channel_from_json(*it, call_.page);
  // A value that is present but yields no channel is reported as a wrong type, unlike the missing
  // key above.
  if (!ch)
    throw ArgError(arg_error_text(key, "invalid type: " + describe_unexpected(*it) + ", expected a channel reference"));
  return ch;
}

void not_available_yet(const Invocation& inv) {
  throw CommandError("命令 " + inv.name() + " 暂不可用:该功能尚未接入本版本");
}

}  // namespace kelvro
