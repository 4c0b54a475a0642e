// The models a user points the stand-in at (`--models FILE`): catalog entries, each with the
// chat-completions service that answers for it, and the optional embedding and vision models.
// Keys come from environment variables named in the file, read once at start; they live only
// in memory and go nowhere but into the upstream requests' Authorization header.
#pragma once

#include "http/http.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kb {

struct Upstream {
  std::string baseUrl;  // without a trailing slash
  std::string model;    // the service's own model name
  std::string apiKeyEnv;
  std::string apiKey;  // empty: no Authorization header (a local server)
  HeaderList headers;  // extra request headers, as configured
};

struct ConfiguredModel {
  std::string id;
  std::string displayName;
  nlohmann::ordered_json info;  // the catalog entry as /api/models answers it (no upstream)
  Upstream upstream;
  bool supportsVision = false;
  // Whether earlier answers' reasoning goes back to the service as `reasoning_content`.
  bool sendReasoning = false;
  // The service refused a `reasoning_content` sent back (a 400 naming it): none is sent for the
  // rest of the run.
  mutable bool reasoningRefused = false;
  // The page's reasoning effort ("high", "max") → the service's `reasoning_effort`; empty: never sent.
  std::map<std::string, std::string> reasoningEffort;
};

struct EmbeddingModel {
  Upstream upstream;
  int dimension = 0;
  // The most texts one request to the service carries.
  std::size_t batchSize = 32;
};

struct ModelsConfig {
  std::vector<ConfiguredModel> models;  // in catalog order; the first answers for unknown ids
  std::optional<EmbeddingModel> embedding;
  std::optional<std::size_t> vision;  // index into models

  // The entry for a requested id, else the first entry.
  const ConfiguredModel& resolve(const std::string& id) const;
  // The catalog as /api/models answers it.
  nlohmann::ordered_json catalog() const;
  // Every key, for scrubbing texts that leave the process.
  std::vector<std::string> keys() const;
};

// A file that cannot be used; the message names the entry and what is wrong with it.
struct ModelsConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

ModelsConfig parseModelsConfig(const std::string& text, const EnvLookup& env);
ModelsConfig loadModelsConfig(const std::string& path);
// The same from a text, with the process's environment.
ModelsConfig loadModelsConfigText(const std::string& text);

// The text with every occurrence of each key replaced by "***".
std::string redactKeys(std::string text, const std::vector<std::string>& keys);

}  // namespace kb
