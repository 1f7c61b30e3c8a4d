// One stream of a reference-server connection, in one of five roles:
// echo (send back every byte, answer FIN with FIN), sink (count, answer FIN
// with the 8-byte little-endian count and FIN; with a report unit, also send
// the count of bytes after the stream's name each time it passes another
// multiple of the unit), push (send a pattern of a given length in sends of
// a given size, then FIN), stamp (read stamped messages into the
// connection's OneWayLog and answer FIN with FIN; a stream named "rpt_" is
// answered with the log's report and FIN once a byte follows its name) and
// discard (count only; the
// client's unidirectional streams).
//
// A VV request: an echo stream whose first eight bytes are "vv__" and a
// little-endian 32-bit count is not echoed; it is answered with that many
// pattern bytes and a FIN, without waiting for the client's FIN (clients in
// VV mode end their side only after the reply). Bytes that may still turn out
// to be such a request are held back until they cannot; a stream that stops
// after a prefix of "vv__" is echoed at its FIN.
//
// An echoing stream takes the priority the client library gives its name by
// default ("imu_" first, then the frame streams), so the echo keeps that order
// on the way back. An echo that the client does not take (it does not read, or the path is
// slower than what it sends) piles up as sends not yet acknowledged; past
// ServerConfig::echoBacklogLimit the stream stops reading until half of it
// is acknowledged, so the client is held back by flow control.
//
// Ownership: created by ServerConnection; closes its handle and deletes itself
// on SHUTDOWN_COMPLETE after reporting its figures to the connection. Echo
// copies are owned by their send until SEND_COMPLETE (the peer's
// acknowledgement).
// Threads: runs on the connection's worker thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QuicApi.h"
#include "StampReader.h"

namespace tavo::server {

class ServerConnection;

class ServerStream {
 public:
  enum class Role { kEcho, kSink, kPush, kStamp, kDiscard };

  ServerStream(ServerConnection& connection, Role role);
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  static QUIC_STATUS QUIC_API callback(HQUIC handle, void* context, QUIC_STREAM_EVENT* event);

  // Adopts a stream the client started: registers this object's handler.
  void adopt(HQUIC handle);
  // Opens a stream towards the client (unidirectional: one the client cannot
  // send on) and starts sending total pattern bytes. On false the stream is
  // gone and this object must be deleted by the caller.
  [[nodiscard]] bool openPush(HQUIC connection, uint64_t total, bool unidirectional);

 private:
  struct SendBlock;

  QUIC_STATUS onEvent(QUIC_STREAM_EVENT* event);
  void onReceive(const QUIC_BUFFER* buffers, uint32_t count);
  void onPeerSendShutdown();
  void onSendComplete(SendBlock* block, bool canceled);
  bool send(SendBlock* block, QUIC_SEND_FLAGS flags);
  // Echo role: the stream's priority from its name, once known.
  void prioritizeByName();
  // Echo role: stops or resumes reading by the backlog of echo sends.
  void pauseReadingIfBehind();
  void resumeReadingIfCaughtUp();
  void pushMore(QUIC_SEND_FLAGS extra);
  // Where the pattern from offset on lies, for length bytes (at most
  // pushMessage_).
  const uint8_t* patternAt(uint64_t offset, size_t length);
  void reportCount();
  // Stamp role: records the messages these bytes complete, or answers a
  // report request.
  void readStamps(const QUIC_BUFFER* buffers, uint32_t count);
  void abort();
  void finish();
  // Echo role: collects the stream's first bytes while they may still be a
  // VV request. Returns false when the event's bytes were taken by it.
  bool screenForVvRequest(const QUIC_BUFFER* buffers, uint32_t count);
  void echo(const uint8_t* data, size_t length);

  ServerConnection& connection_;
  const QUIC_API_TABLE* api_;
  Role role_;
  HQUIC handle_ = nullptr;
  std::string label_;
  uint64_t bytesIn_ = 0;
  // Names the stream in Events::received.
  const uint64_t serial_;
  uint64_t bytesOut_ = 0;
  uint64_t pushTotal_ = 0;
  uint64_t pushQueued_ = 0;
  uint32_t pushInFlight_ = 0;
  uint64_t pushMessage_ = 0;
  uint32_t pushWindow_ = 0;           // sends kept in flight
  std::vector<uint8_t> longPattern_;  // for sends longer than the pattern's chunk
  uint64_t reported_ = 0;             // sink: reported so far, in report units
  bool aborted_ = false;
  uint64_t echoBacklog_ = 0;  // echo bytes sent and not completed
  bool readingPaused_ = false;
  // Echo role: the first bytes held back while they may be a VV request.
  std::string head_;
  bool screened_ = false;
  bool vvReply_ = false;
  StampReader stamps_;
  bool reportSent_ = false;
};

}  // namespace tavo::server
