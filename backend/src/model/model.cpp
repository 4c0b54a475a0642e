#include "model/model.hpp"

#include "account/usage.hpp"
#include "control/script.hpp"
#include "model/upstream.hpp"
#include "model/upstream_config.hpp"
#include "util/util.hpp"

#include <regex>
#include <sstream>

namespace kb {

namespace {

const char* kChatBaseMarker = "你是 AI 助手,既能帮普通用户处理日常工作";
const char* kContinuationMarker = "（系统：上一轮输出被 token 上限截断";

std::string systemText(const json& body) {
  std::string out;
  if (body.contains("systemPromptSections") && body["systemPromptSections"].is_array()) {
    for (const auto& s : body["systemPromptSections"]) {
      if (s.is_string()) out += s.get<std::string>() + "\n";
    }
  }
  if (body.contains("systemPrompt") && body["systemPrompt"].is_string()) out += body["systemPrompt"].get<std::string>();
  return out;
}

std::string firstUserText(const json& body) {
  if (!body.contains("messages") || !body["messages"].is_array()) return {};
  for (const auto& m : body["messages"]) {
    if (stringOr(m, "role") == "user") return messageText(m);
  }
  return {};
}

bool hasTools(const json& body) { return body.contains("tools") && body["tools"].is_array() && !body["tools"].empty(); }

// The value after "<label>" on the first line that starts with it.
std::string lineValue(const std::string& text, const std::string& label) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (startsWith(t, label)) return trim(t.substr(label.size()));
  }
  return {};
}

// Removes "<system-reminder>…</system-reminder>" and attachment blocks from a user text.
std::string typedText(std::string text) {
  for (auto [open, close] : {std::pair<std::string, std::string>{"<system-reminder>", "</system-reminder>"},
                             {"【已附加文件", "【/已附加文件】"},
                             {"【已附加资料】", "【/已附加资料】"}}) {
    for (;;) {
      auto b = text.find(open);
      if (b == std::string::npos) break;
      auto e = text.find(close, b);
      if (e == std::string::npos) break;
      text.erase(b, e + close.size() - b);
    }
  }
  return trim(text);
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::int64_t estimateTokens(std::size_t bytes) { return static_cast<std::int64_t>((bytes + 3) / 4); }

void addText(std::vector<StreamEvent>& out, const std::string& text, std::size_t chunk = 8) {
  for (auto& chunkText : utf8Chunks(text, chunk)) out.push_back({"text", {{"text", chunkText}}});
}

void addReasoning(std::vector<StreamEvent>& out, const std::string& text) {
  for (auto& chunkText : utf8Chunks(text, 8)) out.push_back({"reasoning", {{"text", chunkText}}});
}

void addEnd(std::vector<StreamEvent>& out, const json& body, std::size_t answerBytes, const std::string& reason) {
  json usage;
  usage["inputTokens"] = estimateTokens(dumpJson(body).size());
  usage["outputTokens"] = estimateTokens(answerBytes);
  usage["cacheReadTokens"] = 0;
  out.push_back({"usage", usage, false});
  out.push_back({"stop", {{"reason", reason}}, false});
}

struct ToolRequest {
  std::string name;
  std::string args;
};

// Lines "/tool NAME {json}" in the user's text ask for tool calls.
std::vector<ToolRequest> requestedTools(const std::string& text) {
  static const std::regex re(R"(^\s*/tool\s+([A-Za-z0-9_.\-]+)\s*(.*)$)");
  std::vector<ToolRequest> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, re)) {
      std::string args = trim(m[2].str());
      out.push_back({m[1].str(), args.empty() ? "{}" : args});
    }
  }
  return out;
}

std::string demoMarkdown(const json& body, const std::string& userText) {
  std::string quoted;
  std::istringstream in(utf8Prefix(userText.empty() ? std::string("(空消息)") : userText, 200));
  std::string line;
  while (std::getline(in, line)) quoted += "> " + line + "\n";
  std::string model = stringOr(body, "modelId");
  std::size_t count = body.contains("messages") && body["messages"].is_array() ? body["messages"].size() : 0;
  std::ostringstream md;
  md << "## 你好，这里是本地演示后端\n\n"
     << "你刚才说：\n\n"
     << quoted << "\n"
     << "这是一段**固定的演示回答**，用来检查流式输出和 Markdown 渲染：\n\n"
     << "- 文本按小块陆续到达\n"
     << "- 支持 `行内代码`、表格、代码块和公式\n\n"
     << "| 项目 | 值 |\n| --- | --- |\n"
     << "| 模型 | " << (model.empty() ? "(未指定)" : model) << " |\n"
     << "| 本次请求的消息数 | " << count << " |\n\n"
     << "```python\nprint(\"你好，云雀阁AI\")\n```\n\n"
     << "公式：$E = mc^2$，也可以写作 \\(a^2 + b^2 = c^2\\)\n\n"
     << "- [x] 流式输出\n- [ ] 更多功能\n\n"
     << "```mermaid\ngraph LR\n  A[提问] --> B{演示后端}\n  B --> C[回答]\n```\n\n"
     << "想看工具调用，单独发一行 `/tool 工具名 {\"参数\":\"值\"}`，例如 `/tool get_current_time "
        "{\"format\":\"human\"}`。";
  return md.str();
}

// Tool results that answer the assistant's last tool calls.
std::string toolSummary(const json& messages) {
  std::map<std::string, std::string> names;
  for (const auto& m : messages) {
    if (stringOr(m, "role") != "assistant" || !m.contains("toolCalls") || !m["toolCalls"].is_array()) continue;
    for (const auto& c : m["toolCalls"]) {
      if (c.is_object() && c.contains("id") && c["id"].is_string())
        names[c["id"].get<std::string>()] = stringOr(c, "name");
    }
  }
  std::vector<const json*> results;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (stringOr(*it, "role") != "tool") break;
    results.insert(results.begin(), &*it);
  }
  std::ostringstream md;
  md << "工具已执行完毕，结果如下：\n\n";
  for (const json* r : results) {
    std::string id = stringOr(*r, "toolCallId");
    std::string name = names.count(id) ? names[id] : std::string("未知工具");
    std::string content = utf8Prefix(messageText(*r), 300);
    md << "- `" << name << "`：\n\n```\n" << content << "\n```\n\n";
  }
  md << "（本地演示后端不会真正理解工具结果，只把它们原样列出。）";
  return md.str();
}

std::vector<StreamEvent> agentTurn(const json& body, bool subagent) {
  std::vector<StreamEvent> out;
  const json& messages = body["messages"];
  bool reasoning = body.contains("reasoning") && body["reasoning"].is_object() &&
                   body["reasoning"].contains("enabled") && body["reasoning"]["enabled"].is_boolean() &&
                   body["reasoning"]["enabled"].get<bool>();
  std::string lastRole = messages.empty() ? "" : stringOr(messages.back(), "role");
  std::string text;

  if (lastRole == "tool") {
    text = toolSummary(messages);
    if (reasoning) addReasoning(out, "工具结果已返回，整理一下再回答。");
    addText(out, text);
    addEnd(out, body, text.size(), "stop");
    return out;
  }

  std::string user = typedText(lastUserText(body));
  if (contains(user, kContinuationMarker)) {
    text = "（续写完毕）";
    addText(out, text);
    addEnd(out, body, text.size(), "stop");
    return out;
  }

  static const std::regex errorRe(R"(^\s*/error\s+([A-Za-z0-9_.\-]+)\s*(.*)$)");
  std::smatch em;
  if (std::regex_search(user, em, errorRe)) {
    text = "演示一个流中错误……";
    addText(out, text);
    std::string message = trim(em[2].str());
    out.push_back({"error", {{"code", em[1].str()}, {"message", message.empty() ? std::string("演示错误") : message}}});
    return out;
  }

  auto tools = requestedTools(user);
  if (!tools.empty()) {
    if (reasoning) addReasoning(out, "用户要求调用工具，按给定参数调用。");
    text = tools.size() == 1 ? "好的，我来调用工具 `" + tools[0].name + "`。"
                             : "好的，我来依次调用 " + std::to_string(tools.size()) + " 个工具。";
    addText(out, text);
    std::size_t n = messages.size();
    for (std::size_t i = 0; i < tools.size(); ++i) {
      std::string id =
          "call_" + sha256Hex(std::to_string(n) + ":" + std::to_string(i) + ":" + tools[i].name + ":" + tools[i].args)
                        .substr(0, 12);
      // The arguments arrive in two fragments, as real providers split them.
      auto cps = utf8Decode(tools[i].args);
      std::size_t half = cps.size() / 2;
      std::string first =
          utf8Encode(std::vector<char32_t>(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(half)));
      std::string second =
          utf8Encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(half), cps.end()));
      out.push_back({"tool_call", {{"id", id}, {"name", tools[i].name}, {"argumentsPartial", first}}});
      out.push_back({"tool_call", {{"id", id}, {"argumentsPartial", second}}});
    }
    addEnd(out, body, text.size() + 64, "tool_calls");
    return out;
  }

  if (subagent) {
    text = "子任务已完成。\n\n任务：" + utf8Prefix(user, 100) + "\n\n结论：这是本地演示后端给出的固定结论。";
  } else {
    text = demoMarkdown(body, user);
  }
  if (reasoning) addReasoning(out, "先看看用户说了什么，再用 Markdown 组织一个演示回答。");
  addText(out, text);
  addEnd(out, body, text.size(), "stop");
  return out;
}

std::string titleFor(const std::string& prompt) {
  auto start = prompt.find("──── 对话内容 ────");
  std::string rest = start == std::string::npos ? prompt : prompt.substr(start);
  std::string first = lineValue(rest, "用户:");
  std::string clean;
  for (char32_t cp : utf8Decode(first)) {
    bool skip = cp == U' ' || cp == U'\t' || cp == U'`' || cp == U'"' || cp == U'“' || cp == U'”' || cp == U'#' ||
                cp == U'*' || cp == U'>' || cp == U'/';
    if (!skip) clean += utf8Encode({cp});
  }
  clean = utf8Prefix(clean, 12);
  if (utf8Decode(clean).size() < 2) clean = "演示对话";
  return clean;
}

}  // namespace

std::string classifyRequestKind(const json& body) {
  std::string system = systemText(body);
  std::string first = firstUserText(body);
  std::string firstHead = utf8Prefix(trim(first), 120);
  if (contains(system, kChatBaseMarker)) return "main";
  if (startsWith(trim(system), "你是中文网页内容摘要助手")) return "web_extraction";
  if (contains(system, "你是一个概念可视化动画编剧")) return "animation_writer";
  if (contains(system, "你是一个 HTML/CSS/JS 动画导演")) return "animation_director";
  if (startsWith(firstHead, "请按上面给的格式总结以下对话历史")) return "summary";
  if (contains(first, "──── 对话内容 ────") && contains(first, "只输出一行 JSON")) return "title";
  if (startsWith(firstHead, "根据以下用户与 AI 的对话,提取值得长期记住的事实")) return "memory_extraction";
  if (startsWith(firstHead, "你是记忆整理助手")) return "consolidation";
  if (startsWith(firstHead, "请为下面这份资料写一段简短摘要")) return "library_summary";
  if (hasTools(body) || contains(system, "子 agent")) return "subagent";
  return "other";
}

std::vector<StreamEvent> defaultAnswer(const std::string& kind, const json& body) {
  std::vector<StreamEvent> out;
  std::string first = firstUserText(body);
  std::string text;
  if (kind == "main" || kind == "subagent") return agentTurn(body, kind == "subagent");
  if (kind == "title") {
    json t = {{"title", titleFor(first)}};
    text = dumpJson(t);
  } else if (kind == "summary") {
    std::size_t lines = 0;
    for (char c : first) lines += c == '\n';
    text = "## 主题\n本地演示后端生成的对话摘要（原文约 " + std::to_string(lines) +
           " 行）。\n\n## 关键决策\n- 暂无需要记录的决策。\n\n## 已完成\n- 已阅读早期对话并完成压缩。\n\n"
           "## 待办 / 阻塞\n- 无。\n\n## 重要事实 / 数据\n- 摘要由本地演示后端按固定模板生成，未做真正的理解。";
  } else if (kind == "memory_extraction" || kind == "consolidation") {
    text = "[]";
  } else if (kind == "library_summary") {
    std::string name = lineValue(first, "文件名:");
    if (name.empty()) name = "未命名资料";
    text = "这份资料《" + name +
           "》由本地演示后端生成摘要：它整理了文档中的主要内容和关键概念，条理清楚，篇幅适中，"
           "适合在备课、查找参考资料或快速回顾要点时使用；接入真实的模型服务后可重新生成更准确的摘要。";
  } else if (kind == "web_extraction") {
    std::string url = lineValue(first, "目标 URL:");
    std::string prompt = lineValue(first, "用户 prompt:");
    auto pos = first.find("网页正文(markdown):");
    std::string page =
        pos == std::string::npos ? std::string() : trim(first.substr(pos + std::string("网页正文(markdown):").size()));
    text = "## 摘要\n- 目标页面：" + (url.empty() ? std::string("(未知)") : url) + "\n- 关注点：" +
           (prompt.empty() ? std::string("(未给出)") : prompt) +
           "\n- 本地演示后端未真正阅读网页，以下是正文开头：\n\n" + utf8Prefix(page, 200);
  } else if (kind == "animation_writer") {
    std::string topic = lineValue(first, "主题:");
    if (topic.empty()) topic = "演示主题";
    ordered_json script;
    script["topic"] = topic;
    script["totalDurationSec"] = 12;
    script["scenes"] = ordered_json::array();
    ordered_json s1, s2;
    s1["title"] = "引入";
    s1["narration"] = "我们先认识一下" + topic + "。";
    s1["visualHint"] = "标题从中间淡入，背景缓慢变色";
    s1["durationSec"] = 6;
    s2["title"] = "要点";
    s2["narration"] = topic + "的关键在于把复杂的过程拆成简单的步骤。";
    s2["visualHint"] = "三个圆点依次出现并连成一条线";
    s2["durationSec"] = 6;
    script["scenes"].push_back(s1);
    script["scenes"].push_back(s2);
    text = dumpJson(script);
  } else if (kind == "animation_director") {
    std::string topic = htmlEscape(lineValue(first, "主题:"));
    if (topic.empty()) topic = "演示动画";
    text = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + topic +
           "</title>\n<style>\nbody{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
           "flex-direction:column;font-family:sans-serif;background:#0f172a;color:#e2e8f0}\n"
           ".dot{width:24px;height:24px;border-radius:50%;background:#38bdf8;animation:move 3s ease-in-out infinite "
           "alternate}\n@keyframes move{from{transform:translateX(-120px)}to{transform:translateX(120px)}}\n"
           "</style>\n</head>\n<body>\n<h1>" +
           topic + "</h1>\n<div class=\"dot\"></div>\n</body>\n</html>";
  } else {
    text = "好的。";
  }
  addText(out, text, 24);
  addEnd(out, body, text.size(), "stop");
  return out;
}

namespace {

awaitable<void> stream(Ctx& ctx) {
  User& user = ctx.user();
  ctx.meter();
  const json& body = ctx.body();
  if (!body.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  if (!body.contains("messages") || !body["messages"].is_array())
    throw ApiError(400, "messages 必须是数组", "BadRequest");
  std::string model = optionalString(body, "modelId", "modelId 必须是字符串").value_or("deepseek-v4-flash");
  for (const auto& m : body["messages"]) optionalString(m, "role", "消息的 role 必须是字符串");
  if (const ModelsConfig* models = ctx.store.modelsFor(user)) {
    // A model the catalog no longer lists is answered by its first entry.
    co_await relayChat(ctx, models->resolve(model), body);
    co_return;
  }
  std::string kind = classifyRequestKind(body);
  auto events = defaultAnswer(kind, body);

  for (const auto& ev : events) {
    if (ev.name == "usage") {
      recordUsage(ctx.store, user, "llm", model, ev.data.value("inputTokens", 0LL), ev.data.value("outputTokens", 0LL),
                  0);
    }
  }

  bool ok = co_await ctx.ex.beginStream(200, sseHeaders());
  if (!ok) co_return;
  auto delay = std::chrono::milliseconds(ctx.store.options.chunkDelayMs);
  for (const auto& ev : events) {
    bool written = co_await ctx.ex.write(sseEvent(ev.name, ev.data), 1);
    if (!written) co_return;
    if (ev.pauseAfter && delay.count() > 0) {
      bool alive = co_await ctx.ex.sleep(delay);
      if (!alive) co_return;
    }
  }
  co_await ctx.ex.finish();
}

}  // namespace

void registerModelRoutes(Router& router) { router.add("POST", "/api/aiproxy/stream", stream); }

}  // namespace kb
