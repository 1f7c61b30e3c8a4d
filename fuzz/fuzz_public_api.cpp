// Calls the client's public members with hostile arguments (sizes 0, odd
// and huge, null pointers, empty, binary and over-long names, versions and
// limits at their extremes) in each state a connection can be in: before
// initialize(), with QUIC off, initialized and not connected, starting,
// connected with and without datagrams, ending, and closed. The engine is
// the recording fake of the tests, compiled in, so no network is used.
//
// Checks, besides the sanitizers: no call aborts or throws; the fake saw no
// breach of the engine's rules (a closed or unknown handle, a priority of
// the wrong size); getConnectionStatistics writes nothing past the layout
// its caller names; empty datagrams are always refused.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TavoQuicClient.h"
#include "fakes/FakeQuic.h"

namespace {

using quicclient::client::ConnectionStatistics;
using quicclient::client::OverflowPolicy;
using quicclient::client::StreamCounters;
using quicclient::client::TavoQuicClient;
using tavo::test::FakeQuic;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_public_api: %s\n", what);
  std::abort();
}

enum class State : uint8_t {
  NotInitialized,
  QuicOff,
  NotConnected,
  Starting,
  Connected,
  ConnectedWithDatagrams,
  Ending,
  Closed,
  kCount,
};

// Bytes a message may be read from: longer than the largest size the
// fuzzer hands over with a real buffer that the library may read.
constexpr size_t kBufferBytes = 1 << 20;
// Below the default queue limit (8 MiB under Wait): nothing the fake never
// completes can make a send wait.
constexpr size_t kMaxBytesPerInput = 6 << 20;

const std::string& logDirectory() {
  static const std::string dir = [] {
    char name[] = "/tmp/fuzz_public_api_XXXXXX";
    check(mkdtemp(name) != nullptr, "no log directory");
    return std::string(name);
  }();
  return dir;
}

// Each initialize() renames the last log: the directory is emptied per input.
void clearLogs() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(logDirectory(), error)) {
    std::filesystem::remove(entry.path(), error);
  }
}

std::string pickName(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      return "vid_";
    case 1:
      return "imu_";
    case 2:
      return "abcd";
    case 3:
      return "";
    case 4:
      return std::string(in.ConsumeIntegralInRange<size_t>(1, 70000), 'n');
    case 5:
      return std::string("a\0b", 3);
    default:
      return in.ConsumeRandomLengthString(64);
  }
}

class Run {
 public:
  explicit Run(FuzzedDataProvider& in) : in_(in), buffer_(kBufferBytes, 0x5a) {}

  void enter(State state) {
    const bool quic = state != State::QuicOff;
    client_ = std::make_unique<TavoQuicClient>(logDirectory().c_str(), "error", quic, 0);
    if (state == State::NotInitialized) return;
    if (state == State::ConnectedWithDatagrams) {
      client_->registerDatagramCallback([](unsigned char*, size_t) {});
    }
    check(client_->initialize(), "initialize failed");
    if (state == State::QuicOff || state == State::NotConnected) return;
    check(client_->connect("server.test", 4433), "connect failed");
    if (state == State::Starting) return;
    const HQUIC connection = fake().lastConnection();
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_CONNECTED;
    fake().fire(connection, event);
    if (state == State::ConnectedWithDatagrams) {
      event = QUIC_CONNECTION_EVENT{};
      event.Type = QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED;
      event.DATAGRAM_STATE_CHANGED.SendEnabled = 1;
      event.DATAGRAM_STATE_CHANGED.MaxSendLength = 1150;
      fake().fire(connection, event);
    }
    if (state == State::Ending) {
      event = QUIC_CONNECTION_EVENT{};
      event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
      event.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = QUIC_STATUS_CONNECTION_IDLE;
      fake().fire(connection, event);
    }
    if (state == State::Closed) client_->closeConnections();
  }

  void step() {
    switch (in_.ConsumeIntegralInRange<int>(0, 18)) {
      case 0: {
        const std::string name = pickName(in_);
        (void)client_->openStream(nullOr(name));
        break;
      }
      case 1: {
        const std::string name = pickName(in_);
        size_t length = 0;
        const unsigned char* data = pickData(length);
        (void)client_->send(data, length, in_.ConsumeIntegral<int>(), nullOr(name));
        break;
      }
      case 2: {
        size_t length = 0;
        const unsigned char* data = pickData(length);
        (void)client_->send(const_cast<unsigned char*>(data), length, in_.ConsumeIntegral<int>());
        break;
      }
      case 3: {
        size_t length = 0;
        const unsigned char* data = pickData(length);
        const bool sent = client_->sendDatagram(data, length);
        check(!(sent && length == 0), "an empty datagram was taken");
        break;
      }
      case 4:
        statistics();
        break;
      case 5: {
        const std::string name = pickName(in_);
        StreamCounters counters{};
        (void)client_->getStreamCounters(nullOr(name), in_.ConsumeBool() ? &counters : nullptr);
        (void)client_->getQueuedBytes(nullOr(name));
        break;
      }
      case 6: {
        const std::string name = pickName(in_);
        // Wait is left out: the fake completes no send, so a full queue
        // would wait for ever. Its refusal inside callbacks has tests.
        const OverflowPolicy policy =
            in_.ConsumeBool() ? OverflowPolicy::Refuse : OverflowPolicy::DropOldest;
        client_->setSendQueueLimit(nullOr(name), pickSize(), policy);
        break;
      }
      case 7: {
        const std::string name = pickName(in_);
        client_->setStreamPriority(nullOr(name), in_.ConsumeIntegral<uint16_t>());
        break;
      }
      case 8:
        client_->setReceiveLimit(pickSize());
        break;
      case 9: {
        const std::string name = pickName(in_);
        client_->closeStream(nullOr(name));
        break;
      }
      case 10:
        (void)client_->getMaxDatagramSize();
        (void)client_->isConnected();
        (void)client_->getStreamSize();
        (void)client_->getConnection();
        break;
      case 11: {
        const std::string name = pickName(in_);
        quicclient::client::DataCallback callback;
        if (in_.ConsumeBool()) callback = [](unsigned char*, size_t) {};
        client_->registerCallback(nullOr(name), callback);
        break;
      }
      case 12: {
        const std::string name = pickName(in_);
        client_->setCongestionControl(nullOr(name));
        break;
      }
      case 13:
        receive();
        break;
      case 14:
        // No network: a host with a line end is refused before any lookup.
        (void)client_->httpGet("a\r\nb", in_.ConsumeBool() ? nullptr : "/",
                               in_.ConsumeIntegral<uint16_t>(), in_.ConsumeBool() ? nullptr : "?q");
        break;
      case 15:
        (void)client_->httpPost("a\nb", nullptr, in_.ConsumeIntegral<uint16_t>(), nullptr, nullptr);
        break;
      case 16:
        client_->setVVMode(in_.ConsumeBool());
        client_->setTcpTimeout(in_.ConsumeIntegral<uint32_t>());
        break;
      case 17: {
        // Deadlines of any sign and size, 0 and the extremes included.
        const std::string name = pickName(in_);
        client_->setStreamDeadline(nullOr(name), in_.ConsumeIntegral<int64_t>());
        break;
      }
      default:
        client_->closeConnections();
        break;
    }
  }

  void end() {
    client_.reset();
    const auto broken = fake().violations();
    for (const auto& rule : broken) std::fprintf(stderr, "engine rule broken: %s\n", rule.c_str());
    check(broken.empty(), "the fake engine saw a broken rule");
  }

 private:
  static FakeQuic& fake() { return FakeQuic::instance(); }

  const char* nullOr(const std::string& name) {
    return in_.ConsumeIntegralInRange<int>(0, 9) == 0 ? nullptr : name.c_str();
  }

  uint64_t pickSize() {
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return UINT64_MAX;
      case 3:
        return uint64_t{1} << 32;
      default:
        return in_.ConsumeIntegralInRange<uint64_t>(0, 1 << 24);
    }
  }

  // A length and a buffer at least that long, or null with any length (the
  // library must refuse what it cannot read); sizes the library refuses
  // before reading (4 GiB and more) come with a short buffer.
  const unsigned char* pickData(size_t& length) {
    const bool null = in_.ConsumeIntegralInRange<int>(0, 4) == 0;
    switch (in_.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        length = 0;
        break;
      case 1:
        length = SIZE_MAX;
        return null ? nullptr : buffer_.data();
      case 2:
        length = size_t{1} << 32;
        return null ? nullptr : buffer_.data();
      case 3:
        length = 1151;
        break;
      default:
        length = in_.ConsumeIntegralInRange<size_t>(1, 2048);
        break;
    }
    if (length > 0 && sent_ + length > kMaxBytesPerInput) length = 1;
    sent_ += length;
    return null ? nullptr : buffer_.data();
  }

  // Every known layout and a few unknown ones, each in a buffer with room
  // to spare that must keep its canary past the layout.
  void statistics() {
    static const uint32_t kVersions[] = {0, 1, 2, 3, UINT32_MAX};
    const uint32_t version = in_.PickValueInArray(kVersions);
    alignas(ConnectionStatistics) unsigned char storage[sizeof(ConnectionStatistics) + 64];
    std::memset(storage, 0xA5, sizeof storage);
    std::memcpy(storage, &version, sizeof version);
    const size_t layout = version == 1   ? offsetof(ConnectionStatistics, sessionResumed)
                          : version == 2 ? sizeof(ConnectionStatistics)
                                         : sizeof(uint32_t);
    (void)client_->getConnectionStatistics(
        in_.ConsumeBool() ? reinterpret_cast<ConnectionStatistics*>(storage) : nullptr);
    for (size_t i = layout; i < sizeof storage; ++i) {
      check(storage[i] == 0xA5, "statistics written past the caller's layout");
    }
  }

  // What a server might send on the streams opened so far.
  void receive() {
    const auto streams = fake().openedStreams();
    if (streams.empty()) return;
    const HQUIC stream = streams[in_.ConsumeIntegralInRange<size_t>(0, streams.size() - 1)];
    std::string bytes = in_.ConsumeRandomLengthString(4096);
    QUIC_BUFFER buffer{static_cast<uint32_t>(bytes.size()),
                       bytes.empty() ? nullptr : reinterpret_cast<uint8_t*>(bytes.data())};
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_RECEIVE;
    event.RECEIVE.Buffers = &buffer;
    event.RECEIVE.BufferCount = 1;
    event.RECEIVE.TotalBufferLength = buffer.Length;
    fake().fire(stream, event);
  }

  FuzzedDataProvider& in_;
  std::vector<unsigned char> buffer_;
  std::unique_ptr<TavoQuicClient> client_;
  size_t sent_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  check(FakeQuic::instance().reset().empty(), "rules broken by an earlier input");
  clearLogs();
  Run run(in);
  run.enter(static_cast<State>(
      in.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(State::kCount) - 1)));
  for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps) run.step();
  run.end();
  return 0;
}
