// Keys kept out of a text that reaches the page in pieces: a key split over two pieces is
// replaced too, because the end of a piece that may begin a key waits for the next piece.
#pragma once

#include "model/model.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kb {

// One text stream (an answer's text, its reasoning, one tool call's arguments).
class KeyRedactor {
 public:
  explicit KeyRedactor(const std::vector<std::string>* keys) : keys_(keys) {}
  // The part of everything so far that can be passed on, each key replaced by "***".
  std::string push(std::string_view piece);
  // What was held back, at the end of the stream.
  std::string flush();
  bool holding() const { return !held_.empty(); }

 private:
  const std::vector<std::string>* keys_;
  std::string held_;
};

// The page's events of one answer with the keys replaced in every text they carry. Text held
// back waits in its own stream; it is let out before an event of another kind, so the page still
// sees reasoning, text and tool calls in the order they came.
class EventRedactor {
 public:
  explicit EventRedactor(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  void push(StreamEvent event, std::vector<StreamEvent>& out);
  // Lets out everything held back (before the answer's end).
  void flush(std::vector<StreamEvent>& out);

 private:
  KeyRedactor& stream(const std::string& name);
  void flushExcept(const std::string& kind, std::vector<StreamEvent>& out);
  std::vector<std::string> keys_;
  std::map<std::string, KeyRedactor> streams_;  // "text", "reasoning", "tool:<id>"
  std::vector<std::string> order_;              // stream names in the order they first held text
};

}  // namespace kb
