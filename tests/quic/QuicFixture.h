// Shared set-up of the QUIC-side tests: the recording fake engine, a log
// directory, a client in one line and events built from plain strings.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "TavoQuicClient.h"
#include "common/util/Logger.h"
#include "fakes/FakeQuic.h"
#include "support/LogEntries.h"
#include "support/TempDir.h"

namespace tavo::test {

using LogEntry = Entry;

// A receive event whose buffers hold the given parts; the event points into
// this object, so keep it alive while it is fired.
struct Receive {
  std::vector<std::string> parts;
  std::vector<QUIC_BUFFER> buffers;

  explicit Receive(std::vector<std::string> p) : parts(std::move(p)) {
    for (auto& part : parts) {
      buffers.push_back({static_cast<uint32_t>(part.size()),
                         part.empty() ? nullptr : reinterpret_cast<uint8_t*>(part.data())});
    }
  }
  QUIC_STREAM_EVENT event() const {
    QUIC_STREAM_EVENT e{};
    e.Type = QUIC_STREAM_EVENT_RECEIVE;
    e.RECEIVE.Buffers = buffers.data();
    e.RECEIVE.BufferCount = static_cast<uint32_t>(buffers.size());
    for (const auto& b : buffers) e.RECEIVE.TotalBufferLength += b.Length;
    return e;
  }
};

inline QUIC_STREAM_EVENT streamEvent(QUIC_STREAM_EVENT_TYPE type) {
  QUIC_STREAM_EVENT e{};
  e.Type = type;
  return e;
}

inline QUIC_CONNECTION_EVENT connectionEvent(QUIC_CONNECTION_EVENT_TYPE type) {
  QUIC_CONNECTION_EVENT e{};
  e.Type = type;
  return e;
}

inline QUIC_CONNECTION_EVENT shutdownComplete(bool appCloseInProgress) {
  QUIC_CONNECTION_EVENT e = connectionEvent(QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
  e.SHUTDOWN_COMPLETE.AppCloseInProgress = appCloseInProgress ? 1 : 0;
  return e;
}

// The engine's first word that it ended a connection by itself.
inline QUIC_CONNECTION_EVENT transportShutdown(QUIC_STATUS status) {
  QUIC_CONNECTION_EVENT e = connectionEvent(QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
  e.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = status;
  return e;
}

// Every received call of a callback, as text.
struct Received {
  std::vector<std::string> calls;
  std::function<void()> afterCall;  // runs inside each call, once recorded
  quicclient::client::DataCallback sink() {
    return [this](unsigned char* data, size_t count) {
      calls.emplace_back(reinterpret_cast<const char*>(data), count);
      if (afterCall) afterCall();
    };
  }
};

// A message pattern where "[ N ]" stands for a positive line number.
inline std::regex logPattern(const std::string& pattern) {
  std::string re = pattern;
  const std::string marker = "[ N ]";
  for (size_t at = re.find(marker); at != std::string::npos; at = re.find(marker)) {
    re.replace(at, marker.size(), R"(\[ [1-9]\d* \])");
  }
  return std::regex(re);
}

// One case of a table run against the fake: starts the fake afresh and, once
// the case is over, reports the engine rules it broke under its name. Declare
// it first in the loop's body, so that it outlives the case's client, whose
// destructor is where a double close shows.
class FakeCase {
 public:
  FakeCase(FakeQuic& fake, std::string name) : fake_(fake), name_(std::move(name)) {
    EXPECT_THAT(fake_.reset(), ::testing::IsEmpty()) << "before case " << name_;
  }
  ~FakeCase() { EXPECT_THAT(fake_.violations(), ::testing::IsEmpty()) << "case " << name_; }
  FakeCase(const FakeCase&) = delete;
  FakeCase& operator=(const FakeCase&) = delete;

 private:
  FakeQuic& fake_;
  std::string name_;
};

class QuicFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_THAT(fake.reset(), ::testing::IsEmpty()) << "left by an earlier test";
  }
  void TearDown() override { EXPECT_THAT(fake.violations(), ::testing::IsEmpty()); }

  std::unique_ptr<quicclient::client::TavoQuicClient> makeClient(const char* level = "trace",
                                                                 bool quic = true) {
    return std::make_unique<quicclient::client::TavoQuicClient>(dir.path().c_str(), level, quic, 0);
  }
  // An initialised client connected to the fake, CONNECTED delivered.
  std::unique_ptr<quicclient::client::TavoQuicClient> connectedClient(bool vvMode = false) {
    auto client = makeClient();
    client->setVVMode(vvMode);
    registerSinks(*client);
    EXPECT_TRUE(init(*client));
    EXPECT_TRUE(client->connect("server.test", 4433));
    EXPECT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
    return client;
  }
  // initialize(), then the log's console echo off so that tests can read
  // the plain printed lines on their own.
  bool init(quicclient::client::TavoQuicClient& client) {
    if (!client.initialize()) return false;
    xr::common::util::Logger::getLogger("log", dir.path().string())->setConsoleOutput(false);
    return true;
  }
  virtual void registerSinks(quicclient::client::TavoQuicClient&) {}

  std::vector<LogEntry> log() {
    xr::common::util::Logger::getLogger("log", dir.path().string())->flush();
    return parseEntries(readFile(dir / "log.log"));
  }
  // Entries whose message matches pattern, where "[ N ]" stands for a
  // positive line number.
  std::vector<LogEntry> logMatching(const std::string& tag, const std::string& level,
                                    const std::string& pattern) {
    const std::regex rx = logPattern(pattern);
    std::vector<LogEntry> out;
    for (const auto& e : log()) {
      if (e.tag == tag && e.level == level && std::regex_match(e.message, rx)) out.push_back(e);
    }
    return out;
  }

  FakeQuic& fake = FakeQuic::instance();
  TempDir dir;
};

}  // namespace tavo::test
