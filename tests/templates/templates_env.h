#pragma once
// The one server of the templates tests (database kt_templates, Redis db 5), shared by every
// test file of this binary and emptied before each test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_env.h"
#include "util/json.h"

namespace templates_test {

class ServerEnv : public ::testing::Environment {
 public:
  void SetUp() override { server() = std::make_unique<testenv::TestServer>("kt_templates", 5); }
  void TearDown() override { server().reset(); }
  static std::unique_ptr<testenv::TestServer>& server() {
    static std::unique_ptr<testenv::TestServer> s;
    return s;
  }
};

inline ::testing::Environment* const kServerEnv = ::testing::AddGlobalTestEnvironment(new ServerEnv);

inline testenv::TestServer& Srv() { return *ServerEnv::server(); }

// Every test starts from empty tables.
class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override { Srv().Reset(); }
};

// The envelope without Data, for comparing outcomes.
inline util::Json Outcome(int code, const std::string& msg) {
  return util::Json{{"Code", code}, {"Msg", msg}, {"Data", nullptr}};
}

}  // namespace templates_test
