// The cost of one send against the number already queued, for each queue a
// message passes: the library's queue of whole messages (admit, hand to the
// engine, complete), the engine's per-stream send queue (queue, hand to
// ngtcp2, acknowledge, complete) and the engine's send schedule (pick the
// stream to serve, rotate). Each is measured with 10 to 100,000 sends queued
// ahead, in steady state (one in, one out per iteration); the closing table
// gives the CPU time per send at each depth and its ratio to the time at 10
// (CPU time: the machine is shared, and wall time carries the neighbours).
// Flat ratios mean no step walks the queue; what growth remains at 100,000
// is cache misses (100,000 streams or messages no longer fit in cache).
//
//   tavo_queue_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SendQueue.h"
#include "SendSchedule.h"
#include "SessionStream.h"
#include "client/SendQueue.h"

namespace {

constexpr uint32_t kMessage = 64;
const uint8_t kBytes[kMessage] = {};

// Library: N messages wait; each iteration admits one, hands the oldest to
// the engine and completes it.
void LibrarySendQueue(benchmark::State& state) {
  using quicclient::client::OverflowPolicy;
  using Lib = quicclient::client::SendQueue;
  Lib queue(UINT64_MAX, OverflowPolicy::Wait);
  queue.open();
  Lib::DropReport report;
  for (int64_t i = 0; i < state.range(0); ++i)
    (void)queue.admit(std::make_unique<Lib::Message>(kBytes, kMessage, QUIC_SEND_FLAG_NONE, true),
                      false, report);
  for (auto _ : state) {
    (void)queue.admit(std::make_unique<Lib::Message>(kBytes, kMessage, QUIC_SEND_FLAG_NONE, true),
                      false, report);
    Lib::Message* m = queue.takeNext(1);
    benchmark::DoNotOptimize(m);
    queue.complete(m, Lib::Outcome::Completed);
  }
  state.SetItemsProcessed(state.iterations());
}

// Engine: N sends queued and not sent; each iteration queues one, lets
// ngtcp2 take the oldest (as the packet writer does), acknowledges it and
// completes it.
void EngineSendQueue(benchmark::State& state) {
  tavo::engine::SendQueue queue;
  auto push = [&] {
    tavo::engine::SendChunk chunk;
    chunk.data = kBytes;
    chunk.length = kMessage;
    queue.push(std::move(chunk));
  };
  for (int64_t i = 0; i < state.range(0); ++i) push();
  ngtcp2_vec vecs[16];
  for (auto _ : state) {
    push();
    bool toEnd = false;
    benchmark::DoNotOptimize(queue.unsent(vecs, 16, &toEnd));
    queue.markSent(kMessage);
    queue.markAcked(queue.sentEnd());
    void* context = nullptr;
    benchmark::DoNotOptimize(queue.nextCompletable(&context));
  }
  state.SetItemsProcessed(state.iterations());
}

// Engine: N streams with data, at three priorities; each iteration serves
// the front stream and rotates it behind its equals.
void EngineSendSchedule(benchmark::State& state) {
  std::vector<std::unique_ptr<tavo::engine::SessionStream>> streams;
  tavo::engine::SendSchedule schedule;
  for (int64_t i = 0; i < state.range(0); ++i) {
    streams.push_back(std::make_unique<tavo::engine::SessionStream>(nullptr, false, true));
    schedule.setPriority(*streams.back(), uint16_t(0x1000 * (1 + i % 3)));
    schedule.add(*streams.back());
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(schedule.front());
    schedule.rotate();
  }
  state.SetItemsProcessed(state.iterations());
}

void depths(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10, 100, 1000, 10000, 100000}) b->Arg(n);
}

BENCHMARK(LibrarySendQueue)->Apply(depths);
BENCHMARK(EngineSendQueue)->Apply(depths);
BENCHMARK(EngineSendSchedule)->Apply(depths);

// The console table, then the time per send at each depth beside the time
// at the smallest depth.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      const size_t slash = name.find('/');
      nsPerSend_[name.substr(0, slash)][std::stoll(name.substr(slash + 1))] =
          r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-20s %10s %16s %8s\n", "queue", "queued", "CPU ns/send", "ratio");
    for (const auto& [queue, byDepth] : nsPerSend_) {
      const double first = byDepth.begin()->second;
      for (const auto& [depth, ns] : byDepth)
        std::printf("%-20s %10lld %16.1f %8.2f\n", queue.c_str(), depth, ns, ns / first);
    }
  }

 private:
  std::map<std::string, std::map<long long, double>> nsPerSend_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
