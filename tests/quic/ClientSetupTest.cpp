// The client's engine set-up: registration, configuration with the role's
// ALPN list, settings and credentials, the failures on the way, and a client
// with QUIC switched off.
#include "quic/QuicFixture.h"

namespace tavo::test {
namespace {

using quicclient::client::TavoQuicClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ClientSetup = QuicFixture;

// Each row names a role, the setter that chooses it through a member-function pointer (null for
// the default) and the fifth ALPN id expected. The first four ids are the same for every role, so
// only the last one tells the roles apart, and the default row ends in "player" just as choosing
// player does.
TEST_F(ClientSetup, OffersTheRoleAlpnListChosenBeforeInitialize) {
  const struct {
    const char* role;
    TavoQuicClient* (TavoQuicClient::*choose)();
    const char* lastId;
  } cases[] = {
      {"default", nullptr, "player"},
      {"player", &TavoQuicClient::setClientAsPlayer, "player"},
      {"kinect", &TavoQuicClient::setClientAsKinect, "kinect"},
      {"cg", &TavoQuicClient::setClientAsCG, "cg"},
  };
  for (const auto& c : cases) {
    // The row's FakeCase is built before its client. The check that alpnCount() is 5 in every row
    // shows that the recorded ALPN list holds only this row's initialize().
    FakeCase row(fake, c.role);
    auto client = makeClient();
    if (c.choose) {
      // The setter is called through the member pointer and must return the client itself, so that
      // calls can chain as in setClientAsKinect()->setVVMode().
      EXPECT_EQ((client.get()->*c.choose)(), client.get());
    }
    ASSERT_TRUE(client->initialize()) << c.role;
    // A role chosen after initialize() changes nothing on the wire.
    client->setClientAsCG();
    // The list still ends in c.lastId after setClientAsCG(), so the ALPN list is fixed when
    // initialize() runs. For the "cg" row this check cannot tell the two apart.
    EXPECT_THAT(fake.alpn(), ElementsAre("h3-29", "hq-29", "h3", "h2", c.lastId)) << c.role;
    EXPECT_EQ(fake.alpnCount(), 5u);
  }
}

TEST_F(ClientSetup, OpensVersionTwoRegistrationAndConfigurationWithItsTwoSettings) {
  auto client = makeClient();
  ASSERT_TRUE(client->initialize());
  // initialize() opens API version 2 and a registration named "arvr" with the low-latency
  // execution profile.
  EXPECT_EQ(fake.openedVersion(), QUIC_API_VERSION_2);
  EXPECT_EQ(fake.appName(), "arvr");
  EXPECT_EQ(fake.profile(), QUIC_EXECUTION_PROFILE_LOW_LATENCY);

  const QUIC_SETTINGS settings = fake.settings();
  // expectedFlags starts zeroed and gets only the two IsSet bits. Comparing the whole IsSetFlags
  // word therefore fails if initialize() flags any other setting as well.
  QUIC_SETTINGS expectedFlags{};
  expectedFlags.IsSet.KeepAliveIntervalMs = 1;
  expectedFlags.IsSet.PeerBidiStreamCount = 1;
  EXPECT_EQ(settings.IsSetFlags, expectedFlags.IsSetFlags);
  // DATAGRAM support is offered per connection (below), not here.
  EXPECT_EQ(settings.DatagramReceiveEnabled, 0u);
  EXPECT_EQ(settings.KeepAliveIntervalMs, 500u);
  EXPECT_EQ(settings.PeerBidiStreamCount, 20000u);
  // IdleTimeoutMs reads 0 only because its IsSet bit is clear. An unflagged setting leaves the
  // engine's own default in force.
  EXPECT_EQ(settings.IdleTimeoutMs, 0u);
  EXPECT_EQ(fake.settingsSize(), sizeof(QUIC_SETTINGS));

  // These four set-up calls come in exactly this order, and initialize() makes no other engine
  // call, so no connection is opened.
  EXPECT_THAT(fake.callNames(), ElementsAre("MsQuicOpenVersion", "RegistrationOpen",
                                            "ConfigurationOpen", "ConfigurationLoadCredential"));
  client.reset();
  const auto names = fake.callNames();
  // Only the last three calls are taken, so earlier entries don't matter. The destructor closes in
  // reverse of opening: configuration, then registration, then the API table. liveHandles() of 0
  // means every opened handle was closed.
  EXPECT_THAT(std::vector<std::string>(names.end() - 3, names.end()),
              ElementsAre("ConfigurationClose", "RegistrationClose", "MsQuicClose"));
  EXPECT_EQ(fake.liveHandles(), 0u);
}

// A qlog directory is tried once at initialize(): one that cannot be written
// is logged at ERR there and never handed to the engine, which would tell
// each connection's failure on standard error only.
TEST_F(ClientSetup, AQlogDirectoryIsHandedOverOnlyWhenItCanBeWritten) {
  // This directory is shared by both rows, but only the "writable" row points the client at it.
  // The last check of each row requires the probe file that initialize() writes to have been
  // removed again.
  TempDir writable;
  const struct {
    const char* name;
    std::string dir;
    size_t handedOver;
    size_t errors;
  } cases[] = {
      {"writable", writable.path().string(), 1, 0},
      // Exists, and not even root may create a file in it.
      {"not writable", "/proc/self", 0, 1},
  };
  for (const auto& c : cases) {
    FakeCase row(fake, c.name);
    TempDir caseDir;
    // Each row logs into its own caseDir, so the ERR count below reads only this row's log.
    auto client = std::make_unique<TavoQuicClient>(caseDir.path().c_str(), "info", true, 0);
    client->setQlogDirectory(c.dir.c_str());
    ASSERT_TRUE(client->initialize()) << c.name;
    size_t handedOver = 0;
    for (const auto& call : fake.calls()) {
      // Each SetParam that carries the qlog-directory parameter adds 1 (the bool converts to 0 or
      // 1). That gives 1 for the writable row and 0 for /proc/self.
      handedOver +=
          call.function == "SetParam" && call.flags == QUIC_PARAM_CONFIGURATION_QLOG_DIRECTORY;
    }
    EXPECT_EQ(handedOver, c.handedOver) << c.name;
    // The log is flushed before it is read, since buffered entries may not yet be in log.log.
    xr::common::util::Logger::getLogger("log", caseDir.path().string())->flush();
    size_t errors = 0;
    for (const auto& e : parseEntries(readFile(caseDir / "log.log"))) {
      errors +=
          e.level == "ERR " && e.message.rfind("Cannot write into qlog directory " + c.dir, 0) == 0;
    }
    EXPECT_EQ(errors, c.errors) << c.name;
    // The row pointing at /proc/self passes through the second clause. For the writable row the
    // directory must be empty after initialize().
    EXPECT_TRUE(std::filesystem::is_empty(writable.path()) || c.dir != writable.path().string())
        << "the probe file was left behind";
  }
}

// DATAGRAM support is offered to the server only by a connection whose host
// registered a datagram callback before connect(), before it starts.
TEST_F(ClientSetup, DatagramSupportIsOfferedOnlyWithADatagramCallback) {
  const struct {
    const char* name;
    bool callback;
  } cases[] = {{"with a datagram callback", true}, {"without one", false}};
  for (const auto& c : cases) {
    FakeCase row(fake, c.name);
    auto client = makeClient();
    if (c.callback) client->registerDatagramCallback([](unsigned char*, size_t) {});
    ASSERT_TRUE(client->initialize());
    ASSERT_TRUE(client->connect("server.test", 4433));
    std::vector<std::string> order;
    // Only ConnectionStart and the datagram-enable SetParam are collected, in the order the fake
    // recorded them. Without a callback, no SetParam for this parameter is made at all, not even
    // one that disables it.
    for (const auto& call : fake.calls()) {
      if (call.function == "ConnectionStart" ||
          (call.function == "SetParam" && call.flags == QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED)) {
        order.push_back(call.function);
      }
    }
    if (c.callback) {
      EXPECT_THAT(order, ElementsAre("SetParam", "ConnectionStart")) << c.name;
    } else {
      EXPECT_THAT(order, ElementsAre("ConnectionStart")) << c.name;
    }
  }
}

TEST_F(ClientSetup, CongestionControlNamedBeforeInitializeReachesTheConfiguration) {
  const struct {
    const char* name;
    // For each row, set says whether the IsSet bit is expected. Both unnamed and "cubic" rows
    // leave it clear.
    bool set;  // cubic is the engine's default and stays unset
    uint16_t algorithm;
    bool refused;
  } cases[] = {
      {nullptr, false, 0, false},
      {"cubic", false, 0, false},
      {"reno", true, QUIC_CONGESTION_CONTROL_ALGORITHM_RENO, false},
      {"bbr", true, QUIC_CONGESTION_CONTROL_ALGORITHM_BBR, false},
      {"bbr2", true, QUIC_CONGESTION_CONTROL_ALGORITHM_BBR2, false},
      // Unknown names leave the earlier choice (bbr here) as it was.
      {"vegas", true, QUIC_CONGESTION_CONTROL_ALGORITHM_BBR, true},
      {"BBR", true, QUIC_CONGESTION_CONTROL_ALGORITHM_BBR, true},
      {"", true, QUIC_CONGESTION_CONTROL_ALGORITHM_BBR, true},
  };
  for (const auto& c : cases) {
    const std::string label = c.name ? c.name : "(none)";
    FakeCase row(fake, label);
    TempDir caseDir;
    auto client = std::make_unique<TavoQuicClient>(caseDir.path().c_str(), "info", true, 0);
    // Refused rows first choose "bbr", so the refusal is visible as BBR surviving. Matching is
    // case-sensitive ("BBR" is refused), and the empty name is refused too.
    if (c.refused) client->setCongestionControl("bbr");
    if (c.name) {
      // The setter returns the client for refused names as well, so a chain goes on after a bad
      // name.
      EXPECT_EQ(client->setCongestionControl(c.name), client.get());
    }
    ASSERT_TRUE(client->initialize()) << label;
    const QUIC_SETTINGS settings = fake.settings();
    EXPECT_EQ(settings.IsSet.CongestionControlAlgorithm, c.set ? 1u : 0u) << label;
    if (c.set) {
      EXPECT_EQ(settings.CongestionControlAlgorithm, c.algorithm) << label;
    }
    // After initialize() a refusal goes to the log.
    client->setCongestionControl("nonesuch");
    // The destructor runs before the log is read. entries.back() must still be the refusal, so the
    // destructor logs nothing at info or above after it.
    client.reset();
    xr::common::util::Logger::getLogger("log", caseDir.path().string())->flush();
    const auto entries = parseEntries(readFile(caseDir / "log.log"));
    ASSERT_FALSE(entries.empty()) << label;
    EXPECT_EQ(entries.back().level, "ERR ") << label;
    EXPECT_TRUE(std::regex_match(
        entries.back().message,
        logPattern("Unknown congestion control: nonesuch \\(cubic, reno, bbr or bbr2\\) [ N ]")))
        << label << ": " << entries.back().message;
  }
}

TEST_F(ClientSetup, ValidatesServerCertificatesUnlessTheHostOptsOut) {
  const struct {
    const char* name;
    bool validate;
    const char* caFile;
    uint32_t flags;
  } cases[] = {
      {"default: client credentials, validation on", true, nullptr, QUIC_CREDENTIAL_FLAG_CLIENT},
      {"extra CA file", true, "/tmp/ca.pem",
       QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE},
      {"validation off for a development server", false, nullptr,
       QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION},
  };
  for (const auto& c : cases) {
    FakeCase row(fake, c.name);
    auto client = makeClient();
    EXPECT_EQ(client->setCertificateValidation(c.validate), client.get());
    if (c.caFile) {
      EXPECT_EQ(client->setCaCertificateFile(c.caFile), client.get());
    }
    ASSERT_TRUE(client->initialize()) << c.name;
    const auto cred = fake.credential();
    // Type NONE means the client presents no certificate of its own. The flags start from CLIENT,
    // and a CA file adds SET_CA_CERTIFICATE_FILE while validation off adds
    // NO_CERTIFICATE_VALIDATION.
    EXPECT_EQ(cred.type, QUIC_CREDENTIAL_TYPE_NONE) << c.name;
    EXPECT_EQ(cred.flags, c.flags) << c.name;
    EXPECT_EQ(cred.hasCaFile, c.caFile != nullptr) << c.name;
    if (c.caFile) {
      EXPECT_EQ(cred.caFile, c.caFile);
    }
  }
  // Switching validation off restores the flags 5 of a client that trusts
  // any server.
  EXPECT_EQ(QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION, 5);
}

// Each row makes one set-up step fail. The destructor closes, in reverse, exactly what opened
// before that step. For example, a failing ConfigurationLoadCredential leaves the configuration
// open, so it is closed first, then the registration. MsQuicClose ends every row, even the one
// where MsQuicOpenVersion failed.
TEST_F(ClientSetup, EachFailingStepIsLoggedAndTheDestructorClosesWhatWasOpened) {
  const struct {
    const char* failing;
    const char* level;
    const char* message;
    std::vector<std::string> closedByDestructor;
  } cases[] = {
      {"MsQuicOpenVersion", "INFO", "MsQuicOpen Failed", {"MsQuicClose"}},
      {"RegistrationOpen", "ERR ", "Failed MsQUIC RegistrationOpen [ N ]", {"MsQuicClose"}},
      {"ConfigurationOpen",
       "ERR ",
       "Failed ConfigurationOpen \\(INVALID_PARAMETER\\) [ N ]",
       {"RegistrationClose", "MsQuicClose"}},
      {"ConfigurationLoadCredential",
       "ERR ",
       "Failed ConfigurationLoadCredential \\(INVALID_PARAMETER\\) [ N ]",
       {"ConfigurationClose", "RegistrationClose", "MsQuicClose"}},
  };
  for (const auto& c : cases) {
    FakeCase row(fake, c.failing);
    TempDir caseDir;
    fake.setResult(c.failing, QUIC_STATUS_INVALID_PARAMETER);
    auto client = std::make_unique<TavoQuicClient>(caseDir.path().c_str(), "info", true, 0);
    EXPECT_FALSE(client->initialize()) << c.failing;
    // The call count is taken before reset(), so only the destructor's calls are compared with the
    // row.
    const size_t before = fake.calls().size();
    client.reset();
    std::vector<std::string> closing;
    const auto calls = fake.calls();
    for (size_t i = before; i < calls.size(); ++i) closing.push_back(calls[i].function);
    EXPECT_EQ(closing, c.closedByDestructor) << c.failing;

    xr::common::util::Logger::getLogger("log", caseDir.path().string())->flush();
    const auto entries = parseEntries(readFile(caseDir / "log.log"));
    // A failed MsQuicOpenVersion is logged at INFO. The later steps log at ERR, naming the status
    // in parentheses.
    ASSERT_EQ(entries.size(), 2u) << c.failing;  // set-up entry, then the failure
    EXPECT_EQ(entries[1].tag, "TavoQuicClient");
    EXPECT_EQ(entries[1].level, c.level);
    EXPECT_TRUE(std::regex_match(entries[1].message, logPattern(c.message)))
        << c.failing << ": " << entries[1].message;
  }
}

// init() comes from the fixture. The refusal happens before any engine call: the call count
// doesn't change, and the role chosen in between is ignored.
TEST_F(ClientSetup, ASecondInitializeIsRefusedAndOpensNothing) {
  auto client = makeClient();
  ASSERT_TRUE(init(*client));
  const size_t before = fake.calls().size();
  client->setClientAsCG();
  EXPECT_FALSE(client->initialize());
  EXPECT_EQ(fake.calls().size(), before);
  EXPECT_THAT(logMatching("TavoQuicClient", "ERR ", "TavoQuicClient is already initialized. [ N ]"),
              ::testing::SizeIs(1));
  // Still initialised, with the first call's role.
  EXPECT_TRUE(client->connect("server.test", 4433));
  EXPECT_THAT(fake.alpn(), ElementsAre("h3-29", "hq-29", "h3", "h2", "player"));
  client.reset();
  // The engine table was opened and closed once across both initialize() calls.
  EXPECT_EQ(fake.count("MsQuicOpenVersion"), 1u);
  EXPECT_EQ(fake.count("MsQuicClose"), 1u);
  EXPECT_EQ(fake.liveHandles(), 0u);
}

// A retry keeps the handles opened before the failing step and starts again at that step. The
// credential row differs: the configuration holding the bad CA file is closed and opened again, so
// that the file set between the attempts is loaded.
TEST_F(ClientSetup, ARetryAfterAFailedStepGoesOnFromThatStepAndOpensNothingTwice) {
  const struct {
    const char* failing;
    std::vector<std::string> retry;  // engine calls of the successful retry
  } cases[] = {
      {"MsQuicOpenVersion",
       {"MsQuicOpenVersion", "RegistrationOpen", "ConfigurationOpen",
        "ConfigurationLoadCredential"}},
      {"RegistrationOpen",
       {"RegistrationOpen", "ConfigurationOpen", "ConfigurationLoadCredential"}},
      {"ConfigurationOpen", {"ConfigurationOpen", "ConfigurationLoadCredential"}},
      // A bad CA file: the configuration is opened again with the new one.
      {"ConfigurationLoadCredential",
       {"ConfigurationClose", "ConfigurationOpen", "ConfigurationLoadCredential"}},
  };
  for (const auto& c : cases) {
    FakeCase row(fake, c.failing);
    auto client = makeClient();
    client->setCaCertificateFile("/no/such/ca.pem");
    fake.setResult(c.failing, QUIC_STATUS_TLS_ERROR);
    ASSERT_FALSE(client->initialize()) << c.failing;
    fake.setResult(c.failing, QUIC_STATUS_SUCCESS);
    client->setCaCertificateFile("/etc/good/ca.pem");
    const size_t before = fake.calls().size();
    ASSERT_TRUE(client->initialize()) << c.failing;
    std::vector<std::string> retry;
    const auto calls = fake.calls();
    for (size_t i = before; i < calls.size(); ++i) retry.push_back(calls[i].function);
    EXPECT_EQ(retry, c.retry) << c.failing;
    EXPECT_EQ(fake.credential().caFile, "/etc/good/ca.pem") << c.failing;
    EXPECT_TRUE(client->connect("server.test", 4433)) << c.failing;
    client.reset();
    EXPECT_EQ(fake.liveHandles(), 0u) << c.failing;
    // One MsQuicClose and no live handles show that nothing was opened twice or leaked across the
    // failed and successful attempts.
    EXPECT_EQ(fake.count("MsQuicClose"), 1u) << c.failing;
  }
}

TEST_F(ClientSetup, QuicOffRefusesEveryQuicOperationWithoutReachingTheEngine) {
  auto client = makeClient("trace", false);
  // initialize() still succeeds here, yet every QUIC call below fails or yields null.
  ASSERT_TRUE(client->initialize());
  unsigned char data[] = {1, 2, 3};
  EXPECT_FALSE(client->connect("server.test", 4433));
  EXPECT_FALSE(client->openStream("vid_"));
  EXPECT_FALSE(client->send(data, sizeof data, 0, "vid_"));
  EXPECT_FALSE(client->send(data, sizeof data, 0));
  EXPECT_EQ(client->getConnection(), nullptr);
  EXPECT_FALSE(client->isConnected());
  client.reset();
  // MsQuicClose(null) is the destructor's only call, as for a client whose
  // engine never opened.
  EXPECT_THAT(fake.callNames(), ElementsAre("MsQuicClose"));
}

TEST_F(ClientSetup, OperationsBeforeConnectReportNothingAndFail) {
  // Not initialised: connect prints its line, logs nothing (no logger yet).
  {
    auto client = makeClient();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(client->connect("server.test", 4433));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connecting...\n");
    EXPECT_EQ(client->getConnection(), nullptr);
    unsigned char data[] = {1};
    EXPECT_FALSE(client->send(data, 1, 0));
  }
  // Absence of the file shows that nothing at all was logged before initialize().
  EXPECT_FALSE(std::filesystem::exists(dir / "log.log"));

  auto client = makeClient();
  ASSERT_TRUE(client->initialize());
  unsigned char data[] = {1, 2};
  // After initialize() but with no connection, each query returns its empty value and each stream
  // call fails.
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(client->getStreamSize(), 0u);
  EXPECT_EQ(client->getNumQuicConnections(), 3400u);
  EXPECT_FALSE(client->openStream("vid_"));
  EXPECT_FALSE(client->send(data, sizeof data, 0, "vid_"));
  EXPECT_FALSE(client->send(data, sizeof data, 0));
  client->closeConnections();
  // None of these failures, nor closeConnections() with nothing open, logs an error, and no
  // connection is ever opened.
  EXPECT_THAT(logMatching("TavoQuicClient", "ERR ", ".*"), IsEmpty());
  EXPECT_EQ(fake.count("ConnectionOpen"), 0u);
}

}  // namespace
}  // namespace tavo::test
