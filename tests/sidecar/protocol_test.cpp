// The line protocol on its own: what the host writes and how it reads each sidecar line.
#include "sidecar/protocol.hpp"

#include <gtest/gtest.h>

namespace kelvro {
namespace {

// The text comes back with its line feed already on it, so every expected value that goes through
// here must end in one.
std::string line_of(const json& v) { return serialise_line(v); }

// The members of an extra object are merged with id and method, and the line is written with its
// keys sorted at every depth. On a clash the two fixed members differ: a "method" inside extra
// wins over the argument, while an "id" inside extra loses to the drawn one. With id 3 and extra
// {"id":99,"tool":"t"} the line still says 3. An extra that is not an object adds nothing and is
// no error.
TEST(SidecarProtocol, RequestLines) {
  struct Case {
    const char* what;
    std::uint64_t id;
    std::string method;
    // nullopt stands for a call made without extra, which must give the same line as an extra that
    // cannot be merged.
    std::optional<ojson> extra;
    std::string expected;
  };
  const Case cases[] = {
      {"list_tools without extra", 1, "list_tools", std::nullopt, R"({"id":1,"method":"list_tools"})"},
      {"text extractor call, keys sorted at every depth", 5, "call",
       ojson::parse(R"({"tool":"docx_get_outline","args":{"path":"/文档/报告.docx","max_paragraph_chars":9999}})"),
       R"({"args":{"max_paragraph_chars":9999,"path":"/文档/报告.docx"},"id":5,"method":"call","tool":"docx_get_outline"})"},
      {"method member replaces the argument", 2, "call",
       ojson::parse(R"({"method":"list_tools","z":1,"a":[{"b":1,"a":2}]})"),
       R"({"a":[{"a":2,"b":1}],"id":2,"method":"list_tools","z":1})"},
      {"id member never replaces the drawn id", 3, "call", ojson::parse(R"({"id":99,"tool":"t"})"),
       R"({"id":3,"method":"call","tool":"t"})"},
      {"array extra adds nothing", 4, "m", ojson::parse("[1,2]"), R"({"id":4,"method":"m"})"},
      {"string extra adds nothing", 4, "m", ojson("x"), R"({"id":4,"method":"m"})"},
      {"number extra adds nothing", 4, "m", ojson(7), R"({"id":4,"method":"m"})"},
      {"true extra adds nothing", 4, "m", ojson(true), R"({"id":4,"method":"m"})"},
      {"line feed escaped, Chinese raw", 6, "call", ojson::parse(R"({"text":"第一行\n第二行"})"),
       R"({"id":6,"method":"call","text":"第一行\n第二行"})"},
      {"control characters", 7, "call", ojson::parse(R"({"c":"\b\t\f\r\u0001\u001f\"\\/"})"),
       R"({"c":"\b\t\f\r\u0001\u001f\"\\/","id":7,"method":"call"})"},
      {"largest id", 18446744073709551615ull, "m", std::nullopt, R"({"id":18446744073709551615,"method":"m"})"},
  };
  for (const auto& c : cases) {
    // The table holds bare JSON; the line feed that ends a protocol line is added here once for
    // all cases.
    EXPECT_EQ(line_of(request_line(c.id, c.method, c.extra)), c.expected + "\n") << c.what;
  }
}

// A cancel carries two numbers, its own id (9) and the id of the call it aims at (7). A host
// response has no id and is matched by req_id alone.
TEST(SidecarProtocol, CancelAndHostResponseLines) {
  EXPECT_EQ(line_of(cancel_line(9, 7)), "{\"id\":9,\"method\":\"cancel\",\"target\":7}\n");
  EXPECT_EQ(line_of(host_response_line("r-1", ojson::parse(R"({"reason":"公网","granted":true})"))),
            "{\"req_id\":\"r-1\",\"result\":{\"granted\":true,\"reason\":\"公网\"},\"type\":\"host_response\"}\n");
  // An empty req_id and a null result are both written out as members rather than left off.
  EXPECT_EQ(line_of(host_response_line("", nullptr)), "{\"req_id\":\"\",\"result\":null,\"type\":\"host_response\"}\n");
}

// The byte 0xff cannot occur in UTF-8, so the JSON library refuses to write the string. Callers
// must see that as a SidecarError of kind Json, not as the library's own exception.
TEST(SidecarProtocol, UnserialisableValueIsAJsonError) {
  json bad = json::object();
  bad["s"] = std::string("\xff");
  try {
    serialise_line(bad);
    // FAIL records the failure and returns from the test, so a call that does not throw cannot
    // slip past the checks in the handler.
    FAIL() << "no error";
  } catch (const SidecarError& e) {
    EXPECT_EQ(e.kind(), SidecarError::Kind::Json);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. The library's own wording after the prefix is left open.
    EXPECT_EQ(std::string(e.what()).rfind("JSON 错误: ", 0), 0u) << e.what();
  }
}

// Which member is present decides the kind. "progress" beats "result", and "error" beats "result"
// even when it is null. With none of them the reply is a final null. Inside an error, a code that
// is missing or not a string reads as UNKNOWN and a missing message as empty text, so
// {"code":5,"message":"m"} gives UNKNOWN with "m".
TEST(SidecarProtocol, ReplyLines) {
  using K = SidecarReply::Kind;
  struct Case {
    const char* line;
    K kind;
    std::string value;  // progress/result value as JSON text
    std::string code, message;
    // Absent and null are different here: no "data" member gives nullopt, while "data":null gives
    // a value whose text is "null".
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {R"({"id":3,"progress":{"phase":"exec_start"}})", K::Progress, R"({"phase":"exec_start"})", "", "", {}},
      {R"({"id":3,"progress":null})", K::Progress, "null", "", "", {}},
      {R"({"id":3,"progress":1,"result":2})", K::Progress, "1", "", "", {}},
      {R"({"id":3})", K::Result, "null", "", "", {}},
      {R"({"id":3,"result":[1,"二"]})", K::Result, R"([1,"二"])", "", "", {}},
      {R"({"id":3,"error":7})", K::Error, "null", "UNKNOWN", "", {}},
      {R"({"id":3,"error":null,"result":1})", K::Error, "null", "UNKNOWN", "", {}},
      {R"({"id":3,"error":{"code":"E1"}})", K::Error, "null", "E1", "", {}},
      {R"({"id":3,"error":{"code":5,"message":"m"}})", K::Error, "null", "UNKNOWN", "m", {}},
      {R"({"id":3,"error":{"code":"MISSING_DEPENDENCY","message":"缺少","data":{"missing":{"pip":["pypdf"]}}}})",
       K::Error, "null", "MISSING_DEPENDENCY", "缺少", R"({"missing":{"pip":["pypdf"]}})"},
      {R"({"id":3,"error":{"code":"E","data":null}})", K::Error, "null", "E", "", "null"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sidecar_line(c.line);
    // Stops the whole test, because the reply fields checked below mean nothing on a line of
    // another kind.
    ASSERT_EQ(parsed.kind, SidecarLine::Kind::Reply) << c.line;
    EXPECT_EQ(parsed.id, 3u) << c.line;
    EXPECT_EQ(parsed.reply.kind, c.kind) << c.line;
    // The value is compared only for progress and results; the "null" in the error rows of the
    // table is just a filler.
    if (c.kind != K::Error) {
      EXPECT_EQ(parsed.reply.value.dump(), c.value) << c.line;
    }
    EXPECT_EQ(parsed.reply.code, c.code) << c.line;
    EXPECT_EQ(parsed.reply.message, c.message) << c.line;
    // A mismatch in presence is reported here, so the comparison below may simply skip the cases
    // where either side has no data.
    EXPECT_EQ(parsed.reply.data.has_value(), c.data.has_value()) << c.line;
    if (c.data && parsed.reply.data) {
      EXPECT_EQ(parsed.reply.data->dump(), *c.data) << c.line;
    }
  }
}

// An id counts only when it is written as plain digits and fits 64 unsigned bits:
// 18446744073709551615 is taken and the next number up is not. Spellings such as 1.0, 1e0 and -0
// are refused although their value is whole. A type of exactly "host_request" goes before the id,
// and other types are ignored. White space beyond ASCII still makes a blank line.
TEST(SidecarProtocol, LinesThatAreNoReplies) {
  using L = SidecarLine::Kind;
  const std::pair<const char*, L> cases[] = {
      {"", L::Blank},
      {"   ", L::Blank},
      {"\t \u3000\u00a0\u2028", L::Blank},
      {"not json", L::NotJson},
      {R"({"id":1,"result":1} trailing)", L::NotJson},
      {R"({"id":"\ud800"})", L::NotJson},
      {"[1,2]", L::NoId},
      {"5", L::NoId},
      {R"("str")", L::NoId},
      {"null", L::NoId},
      {R"({"result":1})", L::NoId},
      {R"({"id":-1,"result":1})", L::NoId},
      {R"({"id":-0,"result":1})", L::NoId},
      {R"({"id":1.5,"result":1})", L::NoId},
      {R"({"id":1.0,"result":1})", L::NoId},
      {R"({"id":1e0,"result":1})", L::NoId},
      {R"({"id":"3","result":1})", L::NoId},
      {R"({"id":18446744073709551616,"result":1})", L::NoId},
      {R"({"id":null,"result":1})", L::NoId},
      {R"({"type":"host_request_x","id":3})", L::Reply},
      {R"({"type":"host_request","id":3})", L::HostRequest},
      {R"({"id":0})", L::Reply},
      {R"({"id":18446744073709551615})", L::Reply},
  };
  for (const auto& [line, kind] : cases) EXPECT_EQ(parse_sidecar_line(line).kind, kind) << line;
  // Nesting deeper than the host reads from outside is not read at all.
  auto reply_nested = [](std::size_t n) {
    // The object around the brackets is one more level, so n brackets give a nesting depth of n +
    // 1.
    return R"({"id":3,"result":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  // Both lines are well-formed JSON, so only their depth can tell them apart.
  EXPECT_EQ(parse_sidecar_line(reply_nested(70000)).kind, L::NotJson);
  // 511 arrays in one object make 512 levels, which must still be read.
  EXPECT_EQ(parse_sidecar_line(reply_nested(511)).kind, L::Reply);
}

// A host request is accepted however little it holds: a missing or mistyped kind or req_id becomes
// empty text and a missing payload becomes null. An id on such a line has no effect.
TEST(SidecarProtocol, HostRequestDefaults) {
  struct Case {
    const char* line;
    // The expected event has kind, req_id and payload in that fixed order whatever order the line
    // had, while the keys inside the payload are sorted.
    std::string event;
  };
  const Case cases[] = {
      {R"({"type":"host_request"})", R"({"kind":"","req_id":"","payload":null})"},
      {R"({"type":"host_request","kind":3,"req_id":5,"id":9})", R"({"kind":"","req_id":"","payload":null})"},
      {R"({"payload":{"url":"https://例子.cn","b":1},"req_id":"r1","kind":"net_grant","type":"host_request"})",
       R"({"kind":"net_grant","req_id":"r1","payload":{"b":1,"url":"https://例子.cn"}})"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sidecar_line(c.line);
    ASSERT_EQ(parsed.kind, SidecarLine::Kind::HostRequest) << c.line;
    EXPECT_EQ(fw::dump_compact(parsed.request.to_json()), c.event) << c.line;
  }
}

// Unlike the lines to the sidecar, events are not sorted: "type" comes first, where sorting would
// put "id" or "code" ahead of it.
TEST(SidecarProtocol, StreamEventsKeepTheirOrder) {
  EXPECT_EQ(fw::dump_compact(started_event(1)), R"({"type":"started","id":1})");
  EXPECT_EQ(fw::dump_compact(progress_event(nullptr)), R"({"type":"progress","progress":null})");
  EXPECT_EQ(fw::dump_compact(result_event(json::parse(R"({"ok":true})"))), R"({"type":"result","result":{"ok":true}})");
  // Without data the event still has the member, as null, so a reader finds the same four members
  // in both cases.
  EXPECT_EQ(fw::dump_compact(error_event("E", "m", std::nullopt)),
            R"({"type":"error","code":"E","message":"m","data":null})");
  EXPECT_EQ(fw::dump_compact(error_event("E", "m", json::parse("[1]"))),
            R"({"type":"error","code":"E","message":"m","data":[1]})");
}

// The answer may come as an object, whose unknown members are ignored, or as an array of exactly
// req_id and result. In both forms the result has to be there, though it may be null.
TEST(SidecarProtocol, HostResponseInputForms) {
  auto obj = HostResponseInput::decode(ojson::parse(R"({"req_id":"a","result":null,"extra":1})"));
  EXPECT_EQ(obj.req_id, "a");
  EXPECT_TRUE(obj.result.is_null());
  auto arr = HostResponseInput::decode(ojson::parse(R"(["a",{"granted":true}])"));
  EXPECT_EQ(arr.req_id, "a");
  EXPECT_EQ(arr.result.dump(), R"({"granted":true})");
  // Arrays of the wrong length, a req_id that is no string, objects lacking either member, and
  // values that are neither array nor object must all be refused.
  for (const char* bad : {R"(["a"])", R"(["a",1,2])", "[]", R"([1,2])", R"({"req_id":"a"})",
                          R"({"req_id":1,"result":1})", R"({"result":1})", R"("a")", "null"}) {
    EXPECT_THROW(HostResponseInput::decode(ojson::parse(bad)), DecodeError) << bad;
  }
}

}  // namespace
}  // namespace kelvro
