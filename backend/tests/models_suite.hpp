// Test fixture for configured models: one fake OpenAI-compatible service and one stand-in
// started with a models file pointing at it, for all tests of a suite, signed in once; the
// control state and the fake's handler and log are reset before each test. A suite names itself
// as the template argument and declares `static json modelsFile(const std::string& baseUrl)`
// (and may declare `static std::vector<std::string> backendArgs(const std::filesystem::path& dir)`).
#pragma once

#include "fake_upstream.hpp"
#include "suite_backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kbt {

template <class Suite>
class ModelsSuiteTest : public ::testing::Test {
 protected:
  static std::vector<std::string> backendArgs(const std::filesystem::path&) { return {}; }
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kelvro-models-suite-XXXXXX";
    dir = new std::filesystem::path(mkdtemp(tmpl));
    fake = new FakeUpstream();
    std::ofstream(*dir / "models.json") << Suite::modelsFile(fake->baseUrl()).dump(2);
    std::vector<std::string> args = {"--models", (*dir / "models.json").string()};
    for (auto& a : Suite::backendArgs(*dir)) args.push_back(a);
    backend = new Backend(args, true, (*dir / "stderr.txt").string());
    session = new Session(signIn(*backend));
  }
  static void TearDownTestSuite() {
    delete session;
    delete backend;
    delete fake;
    std::filesystem::remove_all(*dir);
    delete dir;
  }
  void SetUp() override {
    control(*backend, "POST", "/__control/reset");
    fake->setHandler(nullptr);
    fake->clear();
  }
  std::vector<std::string> auth() const { return {bearer(session->accessToken)}; }
  std::string url(const std::string& path) const { return backend->url() + path; }
  static std::string stderrText() {
    std::ifstream in(*dir / "stderr.txt", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static inline std::filesystem::path* dir = nullptr;
  static inline FakeUpstream* fake = nullptr;
  static inline Backend* backend = nullptr;
  static inline Session* session = nullptr;
};

}  // namespace kbt
