#include "model/catalog.hpp"

#include "model/upstream_config.hpp"

namespace kb {

namespace {

ordered_json model(const std::string& id, const std::string& provider, const std::string& vendor,
                   const std::string& display, double multiplier, bool reasoning, std::vector<std::string> efforts,
                   const std::string& defaultEffort, bool streamingReasoning, bool vision, long long window) {
  ordered_json m;
  m["id"] = id;
  m["provider"] = provider;
  m["vendorModel"] = vendor;
  m["displayName"] = display;
  m["tokenCostMultiplier"] = multiplier;
  m["supportsReasoning"] = reasoning;
  m["supportedReasoningEfforts"] = efforts;
  m["defaultReasoningEffort"] = defaultEffort;
  m["supportsTools"] = true;
  m["supportsStreamingReasoning"] = streamingReasoning;
  m["supportsVision"] = vision;
  m["contextWindow"] = window;
  return m;
}

ordered_json defaultModels() {
  ordered_json list = ordered_json::array();
  list.push_back(model("deepseek-v4-flash", "deepseek", "deepseek-chat", "DeepSeek V4 Flash", 1, false, {"off"}, "off",
                       false, false, 1000000));
  list.push_back(model("deepseek-v4-pro", "deepseek", "deepseek-reasoner", "DeepSeek V4 Pro", 12, true,
                       {"off", "low", "medium", "high"}, "medium", true, false, 1000000));
  list.push_back(model("test-small", "kelvro", "test-small", "测试小窗口模型", 1, true, {"off", "high", "max"}, "off",
                       true, true, 10000));
  return list;
}

// The catalog in force: the control API's, else the configured models, else the built-in list.
ordered_json catalogOf(const Store& store, const User& user) {
  if (store.modelsOverride) return *store.modelsOverride;
  if (const ModelsConfig* models = store.modelsFor(user)) return models->catalog();
  return defaultModels();
}

Response models(Ctx& ctx) { return envelope(catalogOf(ctx.store, ctx.user())); }

}  // namespace

double multiplierOf(const Store& store, const User& user, const std::string& id) {
  ordered_json list = catalogOf(store, user);
  for (const auto& m : list) {
    if (m.is_object() && m.value("id", "") == id && m.contains("tokenCostMultiplier") &&
        m["tokenCostMultiplier"].is_number()) {
      return m["tokenCostMultiplier"].get<double>();
    }
  }
  return 1.0;
}

void registerCatalogRoutes(Router& router) { router.addSync("GET", "/api/models", models); }

}  // namespace kb
