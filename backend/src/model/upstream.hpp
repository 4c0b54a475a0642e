// Requests for configured models: the page's model stream, embeddings and image questions
// become requests to OpenAI-compatible services (chat completions, embeddings), and their
// answers come back in the page's own formats, streamed as they arrive.
#pragma once

#include "http/router.hpp"
#include "model/model.hpp"
#include "model/upstream_config.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb {

// The page's model request as a streamed chat-completions request for the model.
ordered_json chatCompletionsBody(const ConfiguredModel& model, const json& request);

// Reads a server-sent event stream: the data of each complete event, in order. A line (or an
// event's data) longer than the cap stops the reading: tooLong() tells, nothing more comes out.
class SseDataReader {
 public:
  // The page reads lines of at most 1 Mi characters; a service's line is held to the same in bytes.
  static constexpr std::size_t kMaxLine = 1 << 20;
  explicit SseDataReader(std::size_t maxLine = kMaxLine) : maxLine_(maxLine) {}
  void push(std::string_view bytes, std::vector<std::string>& out);
  // The body ended: a last event without its blank line still counts.
  void end(std::vector<std::string>& out);
  // A line that is no SSE field at all (the first one), for the log.
  const std::optional<std::string>& strayLine() const { return stray_; }
  bool tooLong() const { return tooLong_; }
  // Whether any data line came (a reply that is no event stream has none).
  bool sawData() const { return sawData_; }

 private:
  void line(std::string_view text, std::vector<std::string>& out);
  std::size_t maxLine_;
  std::string partial_;
  std::size_t scanned_ = 0;  // bytes of partial_ known to hold no line end
  std::string data_;
  bool hasData_ = false;
  bool sawData_ = false;
  bool tooLong_ = false;
  std::optional<std::string> stray_;
};

struct TokenUsage {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cacheRead = 0;
};

// Turns the service's chunks into the page's events: text, reasoning and tool-call
// fragments at once; usage and the stop reason when the answer ends. A whole (not streamed)
// chat completion is read the same way, its message taken as one delta.
class ChunkMapper {
 public:
  void feed(const json& chunk, std::vector<StreamEvent>& out);
  void finish(std::vector<StreamEvent>& out) const;
  bool finishReasonSeen() const { return finishReason_.has_value(); }
  const std::optional<TokenUsage>& usage() const { return usage_; }
  std::size_t answerBytes() const { return answerBytes_; }

 private:
  struct Call {
    std::optional<long long> index;  // the service's index, when it gives one
    std::string serviceId;           // the service's id, when it gives one
    std::string id;                  // the id the page sees
    bool named = false;
  };
  Call& callFor(const json& fragment, const std::string& name);
  void toolCall(const json& fragment, std::vector<StreamEvent>& out);
  std::vector<Call> calls_;
  std::optional<std::size_t> current_;  // the call the last fragment went to
  std::optional<std::string> finishReason_;
  std::optional<TokenUsage> usage_;
  std::size_t answerBytes_ = 0;
};

// The usage record of a chat-completions or embeddings reply, when it has one.
std::optional<TokenUsage> readUsage(const json& usage);

// POST /api/aiproxy/stream for a configured model.
awaitable<void> relayChat(Ctx& ctx, const ConfiguredModel& model, const json& body);
// POST /api/embedding/batch through the configured embedding model.
awaitable<void> upstreamEmbeddings(Ctx& ctx, const EmbeddingModel& model, const std::vector<std::string>& texts);
// POST /api/vision/analyze through the vision model.
awaitable<void> upstreamVision(Ctx& ctx, const ConfiguredModel& model, const std::string& mediaType,
                               const std::string& base64, const std::string& question);

}  // namespace kb
