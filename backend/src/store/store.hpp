// Everything the stand-in backend keeps. It is touched only from the one thread
// that runs the io_context, so it needs no lock.
#pragma once

#include "http/http.hpp"
#include "http/request_log.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kb {

class CurlMulti;
struct ModelsConfig;

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct Options {
  unsigned short port = 5212;
  std::string stateFile;
  std::optional<std::string> smsCode;
  std::vector<std::string> admins;
  std::optional<std::string> controlToken;
  int smsIntervalSeconds = 60;
  int chunkDelayMs = 15;
  std::string runtimeArchive;
  std::vector<std::string> publishUpdateFiles;
  int autoPaySeconds = 0;
  int accessTtlSeconds = 0;
  int headTimeoutSeconds = 30;
  int maxConnections = 512;
  std::string modelsFile;
};

struct User {
  std::string id;
  std::string phone;
  std::optional<std::string> nickname;
  std::optional<std::string> organizationId;
  std::string createdAt;
  std::optional<std::string> lastLoginAt;
  bool isAdmin = false;
  std::string tierCode = "free";
  std::optional<std::string> tierExpiresAt;
  std::int64_t tokenPackBalance = 0;
  std::int64_t lifetimeRecharged = 0;
  std::int64_t lifetimeConsumed = 0;
};

// Tokens are kept by their SHA-256 only, in memory and in the state file.
struct AccessToken {
  std::string userId;
  std::string refreshHash;  // the refresh token it was issued with
  std::int64_t issuedAtMs = 0;
  bool expired = false;
};

struct RefreshToken {
  std::string userId;
  std::string deviceId;
  std::int64_t issuedAtMs = 0;
};

struct SmsCode {
  std::string code;
  std::int64_t sentAtMs = 0;
  std::int64_t expiresAtMs = 0;
  int failedAttempts = 0;
};

struct Order {
  std::string orderNo;
  std::string userId;
  std::string skuType;
  std::string skuCode;
  std::int64_t amountCents = 0;
  std::string description;
  std::string codeUrl;
  std::string status = "pending";
  std::int64_t createdAtMs = 0;
  std::int64_t expiresAtMs = 0;
  std::optional<std::string> paidAt;
  std::optional<std::string> fulfilledAt;
};

struct Plugin {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string category;
  std::vector<std::string> tags;
  std::string status = "published";  // "pending" after an upload, "published" once visible
  std::string zip;                   // the archive bytes
  std::string zipSha256;
  std::string zipKey;
  std::string manifestText;
  std::string createdAt;
  std::optional<std::string> publishedAt;
  std::int64_t downloadCount = 0;
};

struct BlockEntry {
  std::int64_t id = 0;
  std::string pluginName;
  std::string versionGlob;
  std::string reason;
  std::string addedByPhone;
  std::string createdAt;
};

// One published application release: the front end's offer and the updater's
// release description come from the same record.
struct Release {
  std::string version;
  std::string notes;
  bool force = false;
  std::vector<std::string> channels{"stable"};
  std::vector<std::string> platforms{"linux-x86_64"};
  std::string pubDate;
  std::vector<std::string> revokedVersions;
  std::string url;        // package address; empty: served by this server when a package was given
  std::string signature;  // minisign signature, served as given
  std::optional<std::string> package;
};

struct UsageRecord {
  std::int64_t atMs = 0;
  std::string userId;
  std::string source;  // llm, image, websearch, embedding
  std::string model;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cachedReadTokens = 0;
  std::int64_t cachedWriteTokens = 0;
  std::int64_t tokenCost = 0;
};

// A queued scripted reply for the next matching requests.
struct Script {
  std::uint64_t id = 0;
  std::string path;  // exact, or a prefix when it ends with "*"
  std::optional<std::string> method;
  std::optional<std::string> kind;
  std::optional<std::string> phone;  // only requests of this account
  json match;                        // optional predicates
  int remaining = 1;                 // -1: for ever
  json steps;
  std::uint64_t used = 0;
};

struct QuotaSwitch {
  bool exhausted = false;
  json body;                    // the 402 body; null gives the default one
  std::set<std::string> paths;  // empty: every metered path
};

struct Store {
  Options options;
  unsigned short port = 0;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // accounts
  std::map<std::string, User> usersById;
  std::map<std::string, std::string> userIdByPhone;
  std::map<std::string, AccessToken> accessTokens;    // by hash
  std::map<std::string, RefreshToken> refreshTokens;  // by hash
  std::map<std::string, SmsCode> smsCodes;            // by phone, memory only
  std::uint64_t nextUserNo = 1;

  // billing
  std::map<std::string, Order> orders;
  std::uint64_t nextOrderNo = 1;
  std::deque<UsageRecord> usage;

  // marketplace
  std::vector<Plugin> plugins;
  std::uint64_t nextPluginNo = 1;
  std::vector<BlockEntry> blocklist;
  std::int64_t nextBlockId = 1;

  // releases and runtime
  std::vector<Release> releases;
  json runtimeOverride;        // control API: changes to the runtime manifest
  std::string runtimeArchive;  // bytes of the runtime archive, loaded at start
  std::string runtimeArchiveSha256;

  // models
  std::optional<ordered_json> modelsOverride;
  // --models: the configured models and the client that reaches their services (both null without it)
  std::shared_ptr<const ModelsConfig> models;
  // control API: models of single accounts, by phone (before `models`)
  std::map<std::string, std::shared_ptr<const ModelsConfig>> modelsByPhone;
  CurlMulti* curl = nullptr;
  // The models that answer this account, or null for the built-in answers.
  const ModelsConfig* modelsFor(const User& user) const {
    auto it = modelsByPhone.find(user.phone);
    return it != modelsByPhone.end() ? it->second.get() : models.get();
  }

  // test control
  std::deque<Script> scripts;
  std::uint64_t nextScriptId = 1;
  std::set<std::string> releasedHolds;  // names of the "hold" steps the control API let go
  QuotaSwitch quota;
  RequestLog requestLog;
  std::uint64_t nextRequestId = 1;

  // persistence
  bool dirty = false;
  void changed() { dirty = true; }

  User* userById(const std::string& id) {
    auto it = usersById.find(id);
    return it == usersById.end() ? nullptr : &it->second;
  }
  User* userByPhone(const std::string& phone) {
    auto it = userIdByPhone.find(phone);
    return it == userIdByPhone.end() ? nullptr : userById(it->second);
  }
  Plugin* pluginById(const std::string& id) {
    for (auto& p : plugins)
      if (p.id == id) return &p;
    return nullptr;
  }
};

}  // namespace kb
