// Session resumption against the recording fake: which connections offer a
// ticket (none unless the host asks, none kept from a session whose server
// certificate was not checked, none offered to a connection that checks it
// another way), and what a resumed handshake that fails does to its ticket
// and to the next attempt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QuicFixture.h"
#include "TavoQuicClient.h"
#include "support/Eventually.h"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;
using quicclient::client::ConnectionState;
using quicclient::client::TavoQuicClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Resumption : public QuicFixture {
 protected:
  // Connects, completes the handshake and delivers a ticket with these bytes.
  void connectAndReceiveTicket(TavoQuicClient& client, const std::string& ticket) {
    const size_t starts = fake.count("ConnectionStart");
    ASSERT_TRUE(client.connect("server.test", 4433));
    ASSERT_EQ(fake.count("ConnectionStart"), starts + 1);
    ASSERT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
    QUIC_CONNECTION_EVENT e = connectionEvent(QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED);
    e.RESUMPTION_TICKET_RECEIVED.ResumptionTicket = reinterpret_cast<const uint8_t*>(ticket.data());
    e.RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength = static_cast<uint32_t>(ticket.size());
    ASSERT_TRUE(fake.fire(fake.lastConnection(), e));
  }
  // The server or the path ends the current connection before its handshake.
  void failHandshake() {
    QUIC_CONNECTION_EVENT e =
        connectionEvent(QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
    e.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = QUIC_STATUS_HANDSHAKE_FAILURE;
    ASSERT_TRUE(fake.fire(fake.lastConnection(), e));
    ASSERT_TRUE(fake.fire(fake.lastConnection(), shutdownComplete(false)));
  }
  fs::path writeFile(const std::string& name, const std::string& bytes) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  size_t resumptionWarnings() {
    return logMatching("TavoQuicConnection", "WARN ",
                       "Resumed handshake with server.test:4433/player failed .*")
        .size();
  }
};

// One client object: connect, get a ticket, close, connect again.
struct OfferCase {
  const char* name;
  std::function<void(TavoQuicClient&)> set;
  bool offered;
};

TEST_F(Resumption, TheNextConnectionOffersTheTicketOnlyWhenResumptionIsOnAndValidated) {
  const std::vector<OfferCase> cases{
      {"off by default", [](TavoQuicClient&) {}, false},
      {"on", [](TavoQuicClient& c) { c.setSessionResumption(true); }, true},
      {"on, certificates not validated",
       [](TavoQuicClient& c) { c.setSessionResumption(true)->setCertificateValidation(false); },
       false},
      {"on, then off",
       [](TavoQuicClient& c) { c.setSessionResumption(true)->setSessionResumption(false); }, false},
  };
  for (const OfferCase& c : cases) {
    FakeCase fakeCase(fake, c.name);
    SCOPED_TRACE(c.name);
    auto client = makeClient();
    c.set(*client);
    ASSERT_TRUE(init(*client));
    connectAndReceiveTicket(*client, "ticket-1");
    client->closeConnections();
    ASSERT_TRUE(client->connect("server.test", 4433));
    if (c.offered) {
      EXPECT_THAT(fake.resumptionTickets(), ElementsAre("ticket-1"));
    } else {
      EXPECT_THAT(fake.resumptionTickets(), IsEmpty());
    }
  }
}

// Two client objects sharing a ticket file: the second offers the first's
// ticket only when it checks the server's certificate as the first did.
struct TrustCase {
  const char* name;
  bool firstValidates;
  const char* firstCa;   // a file name in the test's directory, or "" for the system store
  const char* secondCa;  // the second always validates
  bool offered;
};

TEST_F(Resumption, ATicketIsOfferedOnlyUnderTheTrustItsSessionWasAuthenticatedWith) {
  writeFile("ca-a.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  writeFile("ca-b.pem", "-----BEGIN CERTIFICATE-----\nBBBB\n");
  const std::vector<TrustCase> cases{
      {"same CA file", true, "ca-a.pem", "ca-a.pem", true},
      {"system store both times", true, "", "", true},
      {"validation off, then on", false, "ca-a.pem", "ca-a.pem", false},
      {"CA A, then CA B", true, "ca-a.pem", "ca-b.pem", false},
      {"CA file, then the system store", true, "ca-a.pem", "", false},
      {"system store, then a CA file", true, "", "ca-a.pem", false},
  };
  for (const TrustCase& c : cases) {
    FakeCase fakeCase(fake, c.name);
    SCOPED_TRACE(c.name);
    const fs::path tickets = dir / (std::string("tickets-") + std::to_string(&c - &cases[0]));
    auto ca = [&](const char* name) { return *name ? (dir / name).string() : std::string(); };
    {
      auto first = makeClient();
      first->setSessionTicketFile(tickets.c_str())->setCertificateValidation(c.firstValidates);
      if (*c.firstCa) first->setCaCertificateFile(ca(c.firstCa).c_str());
      ASSERT_TRUE(init(*first));
      connectAndReceiveTicket(*first, "ticket-of-the-first");
    }
    if (!c.firstValidates) EXPECT_FALSE(fs::exists(tickets));
    auto second = makeClient();
    second->setSessionTicketFile(tickets.c_str());
    if (*c.secondCa) second->setCaCertificateFile(ca(c.secondCa).c_str());
    ASSERT_TRUE(init(*second));
    ASSERT_TRUE(second->connect("server.test", 4433));
    if (c.offered) {
      EXPECT_THAT(fake.resumptionTickets(), ElementsAre("ticket-of-the-first"));
    } else {
      EXPECT_THAT(fake.resumptionTickets(), IsEmpty());
    }
  }
}

TEST_F(Resumption, AFailedResumedHandshakeDropsItsTicketAndTheNextConnectGoesInFull) {
  const fs::path tickets = dir / "tickets";
  auto client = makeClient();
  client->setSessionTicketFile(tickets.c_str());
  ASSERT_TRUE(init(*client));
  connectAndReceiveTicket(*client, "ticket-1");
  client->closeConnections();
  ASSERT_NE(readFile(tickets).find("ticket-1"), std::string::npos);

  ASSERT_TRUE(client->connect("server.test", 4433));
  ASSERT_THAT(fake.resumptionTickets(), ElementsAre("ticket-1"));
  failHandshake();
  // Gone from memory and from the file.
  EXPECT_EQ(readFile(tickets).find("ticket-1"), std::string::npos);
  EXPECT_EQ(resumptionWarnings(), 1u);
  ASSERT_TRUE(client->connect("server.test", 4433));
  EXPECT_THAT(fake.resumptionTickets(), ElementsAre("ticket-1"));

  // A later ticket that fails too is dropped as well; the warning is not
  // repeated for the same server.
  ASSERT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
  client->closeConnections();
  connectAndReceiveTicket(*client, "ticket-2");
  client->closeConnections();
  ASSERT_TRUE(client->connect("server.test", 4433));
  failHandshake();
  ASSERT_TRUE(client->connect("server.test", 4433));
  EXPECT_THAT(fake.resumptionTickets(), ElementsAre("ticket-1", "ticket-2"));
  EXPECT_EQ(resumptionWarnings(), 1u);

  // A connection that ends after its handshake keeps the ticket it resumed
  // with.
  ASSERT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
  client->closeConnections();
  connectAndReceiveTicket(*client, "ticket-3");
  client->closeConnections();
  ASSERT_TRUE(client->connect("server.test", 4433));
  ASSERT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
  QUIC_CONNECTION_EVENT byPeer = connectionEvent(QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER);
  ASSERT_TRUE(fake.fire(fake.lastConnection(), byPeer));
  ASSERT_TRUE(fake.fire(fake.lastConnection(), shutdownComplete(false)));
  ASSERT_TRUE(client->connect("server.test", 4433));
  EXPECT_THAT(fake.resumptionTickets(),
              ElementsAre("ticket-1", "ticket-2", "ticket-3", "ticket-3"));
}

TEST_F(Resumption, AReconnectAfterAFailedResumedHandshakeStartsAtOnceWithoutTheTicket) {
  auto client = makeClient();
  std::vector<std::string> reasons;
  std::mutex reasonsLock;
  client->setSessionResumption(true)->setReconnect(true, 60'000);
  client->setConnectionStateCallback([&](ConnectionState state, const char* why) {
    std::lock_guard<std::mutex> guard(reasonsLock);
    if (state == ConnectionState::Reconnecting) reasons.emplace_back(why);
  });
  auto reconnecting = [&] {
    std::lock_guard<std::mutex> guard(reasonsLock);
    return reasons;
  };
  ASSERT_TRUE(init(*client));
  connectAndReceiveTicket(*client, "ticket-1");
  // The server ends the connection: the back-off applies (at least 50 ms).
  QUIC_CONNECTION_EVENT byPeer = connectionEvent(QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER);
  ASSERT_TRUE(fake.fire(fake.lastConnection(), byPeer));
  ASSERT_TRUE(fake.fire(fake.lastConnection(), shutdownComplete(false)));
  ASSERT_TRUE(eventually([&] { return fake.count("ConnectionStart") == 2; }));
  EXPECT_THAT(fake.resumptionTickets(), ElementsAre("ticket-1"));
  ASSERT_EQ(reconnecting().size(), 1u);
  EXPECT_THAT(reconnecting()[0], ::testing::Not(::testing::HasSubstr("next attempt in 0 ms")));

  // The resumed attempt fails before its handshake: the next one goes at
  // once, in full, and the back-off it would have waited stays as it was.
  failHandshake();
  ASSERT_TRUE(eventually([&] { return fake.count("ConnectionStart") == 3; }));
  EXPECT_THAT(fake.resumptionTickets(), ElementsAre("ticket-1"));
  ASSERT_EQ(reconnecting().size(), 2u);
  EXPECT_THAT(reconnecting()[1], ::testing::HasSubstr("next attempt in 0 ms"));
  client->closeConnections();
}

}  // namespace
}  // namespace tavo::test
