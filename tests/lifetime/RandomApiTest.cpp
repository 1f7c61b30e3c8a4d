// Random calls on one client from four host threads (connect, openStream,
// both sends, closeConnections, the state queries, stream deadlines of any
// sign, getContentInfos) against
// a server that ends each connection at a random time, with callbacks that
// now and then call back into the client. A seed fixes each thread's choice
// of calls; the threads' timing varies from run to run.
// TAVO_RANDOM_API_SECONDS sets how long each seed runs and
// TAVO_RANDOM_API_SEEDS how many seeds run (`./run fuzz` runs longer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LiveServer.h"

namespace tavo::test {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kNames[] = {"vid_", "imu_", "colr", "dpth", "occ_", "misc", ""};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

struct Figures {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> callbackCalls{0};
  std::atomic<uint64_t> contentAnswers{0};
};

class RandomHost {
 public:
  RandomHost(TavoQuicClient& client, uint16_t quicPort, uint16_t contentPort, uint32_t seed,
             Figures& figures)
      : client_(client),
        quicPort_(quicPort),
        contentPort_(contentPort),
        random_(seed),
        figures_(figures),
        data_(20000) {
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<unsigned char>(i * 7 + seed);
  }

  void run(Clock::time_point until) {
    while (Clock::now() < until) {
      oneCall();
      figures_.calls.fetch_add(1);
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  void oneCall() {
    const char* name = kNames[pick(kNameCount)];
    const size_t size = pick(4) == 0 ? pick(data_.size()) : pick(256);
    switch (pick(20)) {
      case 0:
        (void)client_.connect("127.0.0.1", quicPort_);
        break;
      case 1:
        client_.closeConnections();
        break;
      case 2:
      case 3:
        (void)client_.openStream(name);
        break;
      case 4:
        client_.closeStream(name);
        break;
      case 5:
        if (pick(10) == 0) queryContent();
        break;
      case 6:
        (void)client_.isConnected();
        (void)client_.getStreamSize();
        (void)client_.getNumQuicConnections();
        (void)client_.getConnection();
        // Short deadlines drop messages while other threads send and close.
        client_.setStreamDeadline(name, static_cast<int64_t>(pick(40)) - 10);
        break;
      case 7:
      case 8:
      case 9:
        (void)client_.send(data_.data(), size, static_cast<int>(pick(20)) - 2);
        break;
      default:
        (void)client_.send(data_.data(), size, static_cast<int>(pick(20)) - 2, name);
        break;
    }
  }

  void queryContent() {
    char* block = nullptr;
    const std::string answer = pick(2) == 0
                                   ? client_.getContentInfos("127.0.0.1", contentPort_)
                                   : client_.getContentInfos("127.0.0.1", contentPort_, &block);
    delete[] block;
    if (!answer.empty()) figures_.contentAnswers.fetch_add(1);
  }

  TavoQuicClient& client_;
  uint16_t quicPort_;
  uint16_t contentPort_;
  std::mt19937 random_;
  Figures& figures_;
  std::vector<unsigned char> data_;
};

class RandomApi : public LiveServer, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomApi, FourHostThreadsMakeRandomCallsWhileTheServerClosesAtRandom) {
  const uint32_t seed = GetParam();
  startServer(tavo::server::ServerMode::kEcho, 20, 400);
  const auto seconds = std::chrono::seconds(countFromEnv("TAVO_RANDOM_API_SECONDS", 4));
  Figures figures;  // before the client, whose callbacks use it
  auto client = makeClient(seed % 2 == 1);
  TavoQuicClient* raw = client.get();
  // Callbacks call back into the client now and then, as hosts do.
  auto callback = [&figures, raw, seed](unsigned char* data, size_t n) {
    thread_local std::mt19937 random(seed);
    figures.callbackCalls.fetch_add(1);
    figures.received.fetch_add(n);
    switch (random() % 64) {
      case 0:
        raw->closeConnections();
        break;
      case 1:
        (void)raw->send(data, n, 0, "vid_");
        break;
      case 2:
        (void)raw->openStream("imu_");
        break;
      default:
        (void)raw->isConnected();
        break;
    }
  };
  for (const char* name : kNames) client->registerCallback(name, callback);
  client->setTestCallback(callback);
  // Every third seed reconnects after each of the server's closes, its state
  // callback calling back into the client too; every other one resumes
  // sessions from a ticket file, so early data meets the closes as well.
  if (seed % 3 == 0) {
    client->setReconnect(true, 200);
    const uint16_t port = server->port();
    client->setConnectionStateCallback(
        [&figures, raw, seed, port](quicclient::client::ConnectionState, const char*) {
          thread_local std::mt19937 random(seed + 1);
          figures.callbackCalls.fetch_add(1);
          switch (random() % 16) {
            case 0:
              raw->closeConnections();
              break;
            case 1:
              (void)raw->connect("127.0.0.1", port);
              break;
            default:
              (void)raw->isConnected();
              break;
          }
        });
  }
  if (seed % 2 == 0) client->setSessionTicketFile((dir / "tickets").c_str());
  ASSERT_TRUE(client->initialize());
  const auto until = Clock::now() + seconds;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      RandomHost(*client, server->port(), content.port(), seed * 4 + t, figures).run(until);
    });
  }
  for (auto& t : threads) t.join();
  const auto closeStart = Clock::now();
  client.reset();
  EXPECT_LT(Clock::now() - closeStart, 5s) << "the destructor waited";
  std::printf("seed %u: %llu calls, %llu callback calls, %llu bytes received, %llu answers\n", seed,
              static_cast<unsigned long long>(figures.calls.load()),
              static_cast<unsigned long long>(figures.callbackCalls.load()),
              static_cast<unsigned long long>(figures.received.load()),
              static_cast<unsigned long long>(figures.contentAnswers.load()));
  EXPECT_GT(figures.calls.load(), 0u);
}

// The seeds run in CI; TAVO_RANDOM_API_SEEDS runs 1..N instead.
std::vector<uint32_t> seeds() {
  const uint64_t count = countFromEnv("TAVO_RANDOM_API_SEEDS", 0);
  if (count == 0) return {1, 2, 3, 4, 5, 6};
  std::vector<uint32_t> out;
  for (uint32_t s = 1; s <= count; ++s) out.push_back(s);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomApi, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace tavo::test
