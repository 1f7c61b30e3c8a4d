// An HTTP/3 client over one connection of our engine, for the interop tests
// against servers we did not write: Debian's nghttp3 frames the requests,
// runs QPACK and parses the replies; the engine carries the streams.
//
// Ownership: owns its connection, its streams and the nghttp3 session; the
// ClientSession (ALPN "h3") must outlive it.
// Threads: the public calls from one test thread; the engine's handlers run
// on a worker. Every nghttp3 call happens under one mutex, which a handler
// may take again when a call of its own delivers an event inline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ClientSession.h"

struct nghttp3_conn;

namespace tavo::test {

class Http3Client {
 public:
  struct Response {
    int status = 0;  // 0 when no :status came
    std::vector<uint8_t> body;
  };

  explicit Http3Client(server::ClientSession& session);
  // Closes the connection (and so every stream) before the session goes.
  ~Http3Client();
  Http3Client(const Http3Client&) = delete;
  Http3Client& operator=(const Http3Client&) = delete;

  // Connects, then opens the control and QPACK streams. False when the
  // handshake fails or a stream cannot be opened within the timeout.
  [[nodiscard]] bool connect(const std::string& host, uint16_t port,
                             std::chrono::milliseconds timeout);
  // GET https://authority path on a new request stream; the whole reply, or
  // nothing when the stream or the connection ended without one in time.
  std::optional<Response> get(const std::string& authority, const std::string& path,
                              std::chrono::milliseconds timeout);

 private:
  struct Stream {
    explicit Stream(Http3Client* c) : client(c) {}
    Http3Client* client;
    HQUIC handle = nullptr;
    int64_t id = -1;  // known once started (ours) or at once (the peer's)
    Response response;
    bool ended = false;  // the reply is complete, or the stream is gone
  };

  static QUIC_STATUS QUIC_API onConnection(HQUIC, void* context, QUIC_CONNECTION_EVENT* event);
  static QUIC_STATUS QUIC_API onStream(HQUIC, void* context, QUIC_STREAM_EVENT* event);
  QUIC_STATUS streamEvent(Stream& stream, QUIC_STREAM_EVENT* event);
  // Opens and starts a stream of ours and waits for its id.
  Stream* openStream(bool unidirectional, std::chrono::milliseconds timeout);
  // Hands everything nghttp3 has to send to the engine. Caller holds mutex_.
  void pump();
  void fail();
  template <typename Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred pred);

  server::ClientSession& session_;
  const QUIC_API_TABLE* api_;
  HQUIC connection_ = nullptr;
  nghttp3_conn* http3_ = nullptr;

  std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::unique_ptr<Stream>> streams_;  // under mutex_
  std::map<int64_t, Stream*> byId_;               // under mutex_
  bool connected_ = false;                        // under mutex_
  bool closed_ = false;                           // under mutex_
  bool failed_ = false;                           // under mutex_: nghttp3 or a send refused
};

}  // namespace tavo::test
