/*
 * Tests OrsivoService against two loopback FakeOrsivo servers: one is named by the store's
 * ORSIVO_BASE_URL and one is passed as the public base, so every request shows which base it
 * reached. Each test builds the service through make_service, sets replies on the fakes, and then
 * checks three things: the returned optional JSON, the log lines caught by LogCapture, and the
 * method, path and headers recorded by the fakes. The tests cover status handling, token lookup
 * from the environment before the store, percent-encoding of identifiers, reading the base URL
 * once at construction, and timeouts and refused connections.
 */
#include "clients/orsivo_service.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "core/environment.hpp"
#include "core/log.hpp"
#include "support/log_capture.hpp"
#include "support/fake_orsivo.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using test::FakeOrsivo;
using test::FakeOrsivoReply;
using test::TempDir;

// The environment and the store get distinct tokens, so a header shows which source was used and
// the log can be searched for the token.
constexpr const char* kEnvToken = "env-token-5f1c9a";
constexpr const char* kStoreToken = "store-token-77b2e0";

// What this test's components log, as one collected text.
class LogCapture : public vantrel::test::LogCapture {
 public:
  // Collects only what the OrsivoService component logs, as one text per instance.
  LogCapture() : vantrel::test::LogCapture("OrsivoService", false) {}
};

// Two loopback services stand for the configured API base and the fixed public base, so a
// request that goes to the wrong one is seen; the store is private to the test.
class OrsivoServiceTest : public ::testing::Test {
 public:
  // The process environment is shared between tests, so the previous ORSIVO_TOKEN is saved here
  // and restored in TearDown. The store gets its own token and points the API base at api_.
  void SetUp() override {
    saved_token_ = environment().get("ORSIVO_TOKEN");
    environment().set("ORSIVO_TOKEN", kEnvToken);
    config_.set("ORSIVO_BASE_URL", api_.base_url());
    config_.set("ORSIVO_TOKEN", kStoreToken);
  }
  // Restores or removes ORSIVO_TOKEN, so a later test inherits neither kEnvToken nor an empty
  // value set by a test.
  void TearDown() override {
    if (saved_token_) {
      environment().set("ORSIVO_TOKEN", *saved_token_);
    } else {
      environment().unset("ORSIVO_TOKEN");
    }
  }

  // Each call builds a new service from whatever the store holds at that moment; the public base
  // is fixed to public_ and the timeout defaults to 60 seconds.
  OrsivoService make_service(double timeout_seconds = 60) {
    OrsivoServiceOptions options;
    options.config = &config_;
    options.public_base_url = public_.base_url();
    options.timeout_seconds = timeout_seconds;
    return OrsivoService(options);
  }

  TempDir dir_;
  std::ostringstream config_output_;
  // Declared after dir_ and config_output_, which it uses, because members are constructed in
  // declaration order.
  SetupConfig config_{{dir_ / "app_config.json", dir_ / ".env"}, config_output_};
  FakeOrsivo api_;
  FakeOrsivo public_;
  std::optional<std::string> saved_token_;
};

// Describes one of the two fetch methods: which header spelling to read, the expected path for id
// p-1, the subject named in its error line, which fake must receive it, and how to call it.
struct Fetch {
  const char* name;
  const char* authorization_header;
  const char* path;
  const char* subject;  // named in the error line
  // A pointer to member, resolved with this->* against the running fixture, so each test uses its
  // own fakes.
  FakeOrsivo OrsivoServiceTest::*server;
  std::function<std::optional<json>(const OrsivoService&, const std::string&)> call;
};

// The plugin fetch goes to the configured API base and is read under Authorization; the node fetch
// goes to the public base and is read under lower-case authorization.
const Fetch kFetches[] = {
    {"plugin credentials", "Authorization", "/plugin-secure-credentials/person/p-1",
     "plugin credentials for person p-1", &OrsivoServiceTest::api_,
     [](const OrsivoService& s, const std::string& id) { return s.get_plugin_secure_credentials(id); }},
    {"node credentials", "authorization", "/node-secure-credentials/node/p-1",
     "node credentials for node p-1", &OrsivoServiceTest::public_,
     [](const OrsivoService& s, const std::string& id) { return s.get_node_secure_credentials(id); }},
};

TEST_F(OrsivoServiceTest, RepliesBecomeTheRecordOrNothingWithOneErrorLine) {
  struct Case {
    const char* name;
    FakeOrsivoReply reply;
    const char* error;  // nullptr: the parsed body comes back
  };
  const json record = {{"openai_key", "sk-secret-1"}, {"aws_region", "eu-west-1"}};
  // A 201 still succeeds, and any JSON value is returned, not only an object. Non-2xx statuses and
  // a non-JSON 200 body give nothing plus one error line.
  const Case cases[] = {
      {"200 with a record", {200, record.dump()}, nullptr},
      {"201 counts as success", {201, R"([1, "two"])"}, nullptr},
      {"401", {401, R"({"detail": "bad token"})"}, "HTTP 401"},
      {"404", {404, R"({"detail": "missing"})"}, "HTTP 404"},
      {"500", {500, "oops", "text/plain"}, "HTTP 500"},
      {"200 that is not JSON", {200, "<html>hi</html>", "text/html"}, "reply is not JSON"},
  };
  for (const auto& fetch : kFetches) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(fetch.name) + ": " + c.name);
      FakeOrsivo& server = this->*fetch.server;
      // Each case replaces the reply on the same path, and the count taken before the call lets
      // the check below require exactly one new request.
      server.reply("GET", fetch.path, c.reply);
      const auto before = server.request_count();
      LogCapture log;

      const auto result = fetch.call(make_service(), "p-1");

      if (c.error) {
        EXPECT_FALSE(result.has_value());
        // The whole log must be this single error-level line, naming the subject and then the
        // status or reason.
        EXPECT_EQ(log.text(), "error:Error fetching " + std::string(fetch.subject) +
                                  ": " + c.error + "\n");
      } else {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, json::parse(c.reply.body));
        // A successful fetch logs nothing at all.
        EXPECT_EQ(log.lines(), 0);
      }
      ASSERT_EQ(server.request_count(), before + 1);
      const auto request = server.requests().back();
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.path, fetch.path);
      EXPECT_EQ(request.header("accept"), "application/json");
      // The bare token from the environment wins over the store's, with no scheme word.
      EXPECT_EQ(request.header(fetch.authorization_header), kEnvToken);
    }
  }
  // Six cases times two fetches, with each call reaching exactly one fake, gives 12 requests in
  // total.
  EXPECT_EQ(api_.request_count() + public_.request_count(), 2 * std::size(cases));
}

TEST_F(OrsivoServiceTest, TokenFromTheEnvironmentElseTheStoreElseNoRequest) {
  api_.reply_json("GET", kFetches[0].path, json::object());
  public_.reply_json("GET", kFetches[1].path, json::object());
  const OrsivoService service = make_service();
  EXPECT_EQ(service.get_current_token(), kEnvToken);

  // Looked up per request: a sign-in after construction is seen at once.
  environment().set("ORSIVO_TOKEN", "");
  // An empty environment value counts as absent, so the store's token takes over without
  // rebuilding the service.
  EXPECT_EQ(service.get_current_token(), kStoreToken);
  for (const auto& fetch : kFetches) {
    SCOPED_TRACE(fetch.name);
    ASSERT_TRUE(fetch.call(service, "p-1").has_value());
    EXPECT_EQ((this->*fetch.server).requests().back().header(fetch.authorization_header),
              kStoreToken);
  }

  // Once both sources are empty, no request is sent and each fetch logs only the configuration
  // error.
  config_.set("ORSIVO_TOKEN", "");
  environment().unset("ORSIVO_TOKEN");
  EXPECT_EQ(service.get_current_token(), std::nullopt);
  for (const auto& fetch : kFetches) {
    SCOPED_TRACE(fetch.name);
    LogCapture log;
    EXPECT_FALSE(fetch.call(service, "p-1").has_value());
    EXPECT_EQ(log.text(), "error:ORSIVO_TOKEN not configured\n");
  }
  // Only the two fetches made with the store's token reached a server.
  EXPECT_EQ(api_.request_count() + public_.request_count(), 2u);
}

// Each identifier is percent-encoded into one path segment: slash, ?, # and space are escaped, so
// the request has no query or fragment and cannot move to another path.
TEST_F(OrsivoServiceTest, HostileIdentifierStaysInOneSegment) {
  const OrsivoService service = make_service();
  LogCapture log;
  EXPECT_FALSE(service.get_plugin_secure_credentials("../x?y#z").has_value());
  EXPECT_FALSE(service.get_node_secure_credentials("..").has_value());
  EXPECT_FALSE(service.get_node_secure_credentials("a/b c").has_value());
  // All three calls still reach a server; the unset paths are answered with 404, as the log line
  // checked below shows, so each returns nothing.
  ASSERT_EQ(api_.request_count(), 1u);
  ASSERT_EQ(public_.request_count(), 2u);
  EXPECT_EQ(api_.requests()[0].path, "/plugin-secure-credentials/person/..%2Fx%3Fy%23z");
  EXPECT_EQ(api_.requests()[0].query, "");
  // A bare dot-segment is encoded too, so no client or server folds it away.
  EXPECT_EQ(public_.requests()[0].path, "/node-secure-credentials/node/%2E%2E");
  EXPECT_EQ(public_.requests()[1].path, "/node-secure-credentials/node/a%2Fb%20c");
  // The error line names the identifier as given.
  EXPECT_NE(log.text().find("for person ../x?y#z: HTTP 404"), std::string::npos);
}

// The base URL is read once, when the service is constructed. Changing the store afterwards does
// not redirect plugin requests, and node requests stay on the public base either way.
TEST_F(OrsivoServiceTest, BaseUrlIsReadOnceAndMovesOnlyThePluginRequest) {
  FakeOrsivo moved;
  config_.set("ORSIVO_BASE_URL", moved.base_url());
  const OrsivoService service = make_service();
  config_.set("ORSIVO_BASE_URL", api_.base_url());  // too late for this instance

  // Return values are ignored; only which fake received each request matters here.
  service.get_plugin_secure_credentials("p-1");
  service.get_node_secure_credentials("n-1");
  EXPECT_EQ(service.base_url(), moved.base_url());
  EXPECT_EQ(moved.request_count(), 1u);
  EXPECT_EQ(api_.request_count(), 0u);
  EXPECT_EQ(public_.request_count(), 1u);
}

TEST_F(OrsivoServiceTest, TransportFailuresEndInNothingWithoutTheToken) {
  // A reply delayed 0.5 s against a 0.1 s timeout produces the timed-out failure.
  public_.reply("GET", "/node-secure-credentials/node/n-1", {200, "{}", "application/json", 0.5});
  LogCapture log;
  EXPECT_FALSE(make_service(0.1).get_node_secure_credentials("n-1").has_value());

  std::string closed_url;
  {
    // Destroying the fake at the end of this block leaves a base URL with nothing listening, which
    // produces the connection failure.
    FakeOrsivo gone;
    closed_url = gone.base_url();
  }
  config_.set("ORSIVO_BASE_URL", closed_url);
  EXPECT_FALSE(make_service().get_plugin_secure_credentials("p-1").has_value());

  const std::string text = log.text();
  EXPECT_NE(text.find("Error fetching node credentials for node n-1: timed out"),
            std::string::npos) << text;
  EXPECT_NE(text.find("Error fetching plugin credentials for person p-1: connection failed"),
            std::string::npos) << text;
  // One line per failure, and neither line may contain the token that was sent in the header.
  EXPECT_EQ(log.lines(), 2);
  EXPECT_EQ(text.find(kEnvToken), std::string::npos);
}

}  // namespace
}  // namespace vantrel
