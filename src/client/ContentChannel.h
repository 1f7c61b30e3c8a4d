// The client's small TCP channel to a content server, beside its QUIC
// connections: the content-information query and the HTTP/1.1 GET and POST
// requests. Each call makes one TCP exchange of its own on the caller's
// thread, bounded by the time-out the host set, and answers with a text that
// stays readable until the same thread's next answer (AnswerSlots).
//
// Ownership: the client owns it; the texts it hands back belong to it,
// except the one block of getContentInfos(host, port, out), which the host
// releases with delete[].
// Threads: every member from any thread, several at once; each blocks its
// caller for its TCP exchange (name lookup, connect, request, reply), up to
// the time-out per step when one is set. enableHttp() before the HTTP
// members are used from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/AnswerSlots.h"
#include "client/Http11.h"
#include "connection/tcp/TcpDecapsulator.h"

namespace quicclient::client {

class ContentChannel {
 public:
  ContentChannel();
  ContentChannel(const ContentChannel&) = delete;
  ContentChannel& operator=(const ContentChannel&) = delete;

  // Makes the HTTP client (once); until then the HTTP members answer "".
  void enableHttp();
  // Milliseconds each TCP step may take; 0: no limit. Read by every query.
  void setTimeout(uint32_t milliseconds) { tcpTimeoutMs = milliseconds; }

  // The server's content information, "" when the exchange fails or its
  // reply carries no answer.
  const char* getContentInfos(const char* host, uint16_t port);
  // The same answer, also copied into a new block stored in *out (the host
  // frees it with delete[]); on failure *out is left alone and "" returned.
  const char* getContentInfos(const char* host, uint16_t port, char** out);
  // The reply's body; "" on failure or before enableHttp(). Null texts
  // count as empty.
  const char* httpGet(const char* host, const char* path, uint16_t port, const char* query);
  // As httpGet; a body too large to send is refused before it is copied.
  const char* httpPost(const char* host, const char* path, uint16_t port, const char* body,
                       const char* contentType);
  // Keeps text as the calling thread's answer and returns it.
  const char* keepAnswer(std::string text);

 private:
  // One content-information exchange. False when the exchange fails (the
  // connector printed why) or the reply carries no answer: a tag outside the
  // table, or a body without its four length bytes.
  bool queryContentInfo(const char* host, uint16_t port, std::string& answer);

  // Decodes content-information replies on any thread.
  std::shared_ptr<connection::tcp::TcpDecapsulator> decapsulator;
  std::shared_ptr<Http11> http;
  std::atomic<uint32_t> tcpTimeoutMs{0};
  std::shared_ptr<AnswerSlots> answers = std::make_shared<AnswerSlots>();
};

}  // namespace quicclient::client
