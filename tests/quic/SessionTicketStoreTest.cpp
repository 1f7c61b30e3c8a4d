// The client's store of resumption tickets on its own: which server's ticket
// goes when more servers than it keeps have sent one, and a ticket file that
// is read through no symbolic link, even one swapped in for a file the store
// wrote itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/SessionTicketStore.h"
#include "support/TempDir.h"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;
using quicclient::client::SessionTicketStore;
using Ticket = SessionTicketStore::Ticket;

// Keys sort against the order of arrival (server 0 is last in the map), so
// that the map's order cannot pass for the age.
std::string serverKey(size_t n) {
  return SessionTicketStore::keyFor("host" + std::to_string(1000 - n), 4433, "kinect", "system");
}
Ticket ticketOf(size_t n) { return Ticket(40, static_cast<uint8_t>(n)); }

TEST(SessionTicketStore, PastItsLimitTheServerWhoseTicketIsOldestGoes) {
  constexpr size_t kMax = SessionTicketStore::kMaxServers;
  SessionTicketStore store;
  for (size_t n = 0; n < kMax; ++n) store.put(serverKey(n), ticketOf(n));
  // A new ticket from server 0 makes server 1's the oldest.
  store.put(serverKey(0), ticketOf(200));
  store.put(serverKey(kMax), ticketOf(kMax));

  EXPECT_EQ(store.find(serverKey(1)), std::nullopt);
  EXPECT_EQ(store.find(serverKey(kMax)), ticketOf(kMax)) << "the ticket just put";
  EXPECT_EQ(store.find(serverKey(0)), ticketOf(200));
  for (size_t n = 2; n < kMax; ++n) EXPECT_EQ(store.find(serverKey(n)), ticketOf(n)) << n;
}

TEST(SessionTicketStore, ATicketFileSwappedForALinkIsNotReadThroughIt) {
  TempDir dir;
  const fs::path tickets = dir / "tickets";
  const fs::path moved = dir / "moved";
  const std::string key = serverKey(1);
  {
    SessionTicketStore writer;
    writer.setFile(tickets.string());
    writer.put(key, ticketOf(1));
  }
  // The file the store wrote moves away and a link to it takes its place.
  fs::rename(tickets, moved);
  fs::create_symlink(moved, tickets);
  {
    SessionTicketStore direct;
    direct.setFile(moved.string());
    ASSERT_EQ(direct.find(key), ticketOf(1)) << "the link's target holds a valid ticket";
  }

  std::vector<std::string> warnings;
  SessionTicketStore reader([&](const std::string& text) { warnings.push_back(text); });
  reader.setFile(tickets.string());
  EXPECT_EQ(reader.find(key), std::nullopt);
  EXPECT_THAT(warnings, ::testing::ElementsAre(::testing::HasSubstr("not a ticket file")));
  // Left alone: neither the link nor what it points to is written.
  const std::string before = readFile(moved);
  reader.put(serverKey(2), ticketOf(2));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tickets)));
  EXPECT_EQ(readFile(moved), before);
}

}  // namespace
}  // namespace tavo::test
