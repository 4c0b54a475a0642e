// Test fixtures: one kelvro-backend for all tests of a suite, started before its first test
// and stopped after its last. A suite names itself as the template argument (each suite gets
// a backend of its own) and may declare `static std::vector<std::string> backendArgs()` for
// extra start-up arguments.
#pragma once

#include "backend_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kbt {

template <class Suite>
class SuiteBackendTest : public ::testing::Test {
 protected:
  static std::vector<std::string> backendArgs() { return {}; }
  static void SetUpTestSuite() { backend = new Backend(Suite::backendArgs()); }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }
  const std::string& url() const { return backend->url(); }
  static inline Backend* backend = nullptr;
};

// The same, with a session signed in once for the whole suite (the default phone).
template <class Suite>
class SignedInSuiteTest : public SuiteBackendTest<Suite> {
  using Base = SuiteBackendTest<Suite>;

 protected:
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    session = new Session(signIn(*Base::backend));
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
    Base::TearDownTestSuite();
  }
  std::vector<std::string> auth() const { return {bearer(session->accessToken)}; }
  static inline Session* session = nullptr;
};

}  // namespace kbt
