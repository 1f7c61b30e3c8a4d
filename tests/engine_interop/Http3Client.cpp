/*
 * Drives nghttp3 over one engine connection. connect starts the QUIC connection, waits for
 * CONNECTED, then opens three unidirectional streams of ours and binds them to nghttp3 as the
 * control and QPACK encoder and decoder streams. get opens a bidirectional stream, submits a
 * request with no body whose nghttp3 stream user data is that Stream's Response, and waits until
 * the stream ends. The engine handlers take the recursive mutex, feed received bytes to nghttp3,
 * call pump to pass on whatever nghttp3 queued, and notify changed_ so that waitFor checks its
 * predicate again. byId_ maps QUIC stream ids to Stream records for pump and end_stream.
 */
#include "Http3Client.h"

#include <nghttp3/nghttp3.h>

#include <cstdlib>
#include <cstring>

namespace tavo::test {

using Clock = std::chrono::steady_clock;

namespace {

// Points at name and value without copying them, so both strings must outlive the submit call that
// reads them. The const_casts only fit nghttp3_nv's non-const pointer types.
nghttp3_nv field(const char* name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
          value.size(), NGHTTP3_NV_FLAG_NONE};
}

// nghttp3's callbacks: the stream's record is its user data.
int onHeader(nghttp3_conn*, int64_t, int32_t token, nghttp3_rcbuf*, nghttp3_rcbuf* value, uint8_t,
             void*, void* streamData) {
  // Only :status is kept. Every other field is ignored, and so is any header on a stream with no
  // request record, such as the server's control stream.
  if (token != NGHTTP3_QPACK_TOKEN__STATUS || streamData == nullptr) return 0;
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
  // atoi gives 0 for a value that is not a number, which reads the same as "no :status came".
  static_cast<Http3Client::Response*>(streamData)->status =
      std::atoi(std::string(reinterpret_cast<const char*>(v.base), v.len).c_str());
  return 0;
}

}  // namespace

// api_ is cached from the session, so the destructor can close connection_ without going back to
// the session.
Http3Client::Http3Client(server::ClientSession& session) : session_(session), api_(session.api()) {}

Http3Client::~Http3Client() {
  if (connection_) api_->ConnectionClose(connection_);  // closes the streams, no event after
  // Deleted only after the connection is closed, because the stream handlers call into http3_.
  if (http3_) nghttp3_conn_del(http3_);
}

template <typename Pred>
bool Http3Client::waitFor(std::chrono::milliseconds timeout, Pred pred) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  // wait_until checks pred again under the lock on each wake and returns its last value. A
  // predicate that became true just at the deadline still counts as success.
  return changed_.wait_until(lock, Clock::now() + timeout, pred);
}

bool Http3Client::connect(const std::string& host, uint16_t port,
                          std::chrono::milliseconds timeout) {
  nghttp3_callbacks callbacks{};
  callbacks.recv_header = onHeader;
  // Appends DATA to the Response given as stream user data. Bytes on a stream without one are
  // dropped.
  callbacks.recv_data = [](nghttp3_conn*, int64_t, const uint8_t* data, size_t length, void*,
                           void* streamData) {
    auto* response = static_cast<Response*>(streamData);
    if (response) response->body.insert(response->body.end(), data, data + length);
    return 0;
  };
  // Finds the Stream through byId_ rather than through stream user data, so ended is set for any
  // registered stream, not only request streams.
  callbacks.end_stream = [](nghttp3_conn*, int64_t id, void* user, void*) {
    auto* self = static_cast<Http3Client*>(user);
    if (auto it = self->byId_.find(id); it != self->byId_.end()) it->second->ended = true;
    return 0;
  };
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // this becomes nghttp3's connection user data, which end_stream casts back.
  if (nghttp3_conn_client_new(&http3_, &callbacks, &settings, nghttp3_mem_default(), this) != 0)
    return false;
  if (QUIC_FAILED(
          api_->ConnectionOpen(session_.registration(), onConnection, this, &connection_)) ||
      QUIC_FAILED(api_->ConnectionStart(connection_, session_.configuration(),
                                        QUIC_ADDRESS_FAMILY_UNSPEC, host.c_str(), port)))
    return false;
  // Waiting for connected_ or closed_ lets a failed handshake end the wait early; !connected_ then
  // makes it return false.
  if (!waitFor(timeout, [&] { return connected_ || closed_; }) || !connected_) return false;
  // Each call blocks until the engine reports the stream's id, because nghttp3 binds the control
  // and QPACK streams by id.
  Stream* control = openStream(true, timeout);
  Stream* encoder = openStream(true, timeout);
  Stream* decoder = openStream(true, timeout);
  if (!control || !encoder || !decoder) return false;
  // The lock is taken only now. waitFor in openStream must not be entered while mutex_ is already
  // held, because waiting on condition_variable_any releases only one level of a recursive mutex.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (nghttp3_conn_bind_control_stream(http3_, control->id) != 0 ||
      nghttp3_conn_bind_qpack_streams(http3_, encoder->id, decoder->id) != 0)
    return false;
  // Flushes the stream types and SETTINGS that nghttp3 queued when the streams were bound.
  pump();
  return !failed_;
}

std::optional<Http3Client::Response> Http3Client::get(const std::string& authority,
                                                      const std::string& path,
                                                      std::chrono::milliseconds timeout) {
  // Called without the lock, for the same reason as in connect.
  Stream* s = openStream(false, timeout);
  if (!s) return std::nullopt;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::string method = "GET", scheme = "https";
    const nghttp3_nv request[] = {field(":method", method), field(":scheme", scheme),
                                  field(":authority", authority), field(":path", path)};
    // No body: the request ends with its header fields.
    if (nghttp3_conn_submit_request(http3_, s->id, request, 4, nullptr, &s->response) != 0)
      return std::nullopt;
    // Pumping inside the lock hands the request bytes to the engine before the wait starts.
    pump();
  }
  // The wait also ends on a connection close or a failure on any stream, not only when this stream
  // ends.
  if (!waitFor(timeout, [&] { return s->ended || closed_ || failed_; })) return std::nullopt;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A stream that ended without a :status, for example one aborted by the peer, gives nullopt.
  if (failed_ || !s->ended || s->response.status == 0) return std::nullopt;
  // Returns a copy. The Stream record and its body stay in streams_ until the client is destroyed.
  return s->response;
}

Http3Client::Stream* Http3Client::openStream(bool unidirectional,
                                             std::chrono::milliseconds timeout) {
  Stream* s;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Records are never removed from streams_, so the pointer given to the engine as callback
    // context stays valid for the client's lifetime.
    streams_.push_back(std::make_unique<Stream>(this));
    s = streams_.back().get();
  }
  const auto flags =
      unidirectional ? QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL : QUIC_STREAM_OPEN_FLAG_NONE;
  if (QUIC_FAILED(api_->StreamOpen(connection_, flags, onStream, s, &s->handle)) ||
      QUIC_FAILED(api_->StreamStart(s->handle, QUIC_STREAM_START_FLAG_NONE)))
    return nullptr;
  // START_COMPLETE either sets the id and registers the stream in byId_, or marks it ended when
  // the start failed. An ended stream stops the wait early, and id < 0 then yields nullptr.
  if (!waitFor(timeout, [&] { return s->id >= 0 || s->ended; }) || s->id < 0) return nullptr;
  return s;
}

// Each round asks nghttp3 for up to 16 vectors of one stream, sends them with StreamSend, then
// advances that stream's write offset. The loop ends when nghttp3 names no stream, or only an
// empty write without fin.
void Http3Client::pump() {
  for (;;) {
    int64_t id = -1;
    int fin = 0;
    nghttp3_vec vecs[16];
    // n may be 0 with fin set. Only the end of the stream is then sent, through StreamSend with no
    // buffers.
    const nghttp3_ssize n = nghttp3_conn_writev_stream(http3_, &id, &fin, vecs, 16);
    if (n < 0) return fail();
    if (id < 0 || (n == 0 && !fin)) return;
    auto it = byId_.find(id);
    // Output for a stream id missing from byId_ counts as a failure.
    if (it == byId_.end()) return fail();
    QUIC_BUFFER buffers[16];
    uint64_t total = 0;
    for (nghttp3_ssize i = 0; i < n; ++i) {
      buffers[i] = {static_cast<uint32_t>(vecs[i].len), vecs[i].base};
      total += vecs[i].len;
    }
    // The engine reads nghttp3's bytes in place until the peer acknowledged
    // them; SEND_COMPLETE (with the byte count as context) lets nghttp3 free
    // them.
    if (QUIC_FAILED(api_->StreamSend(it->second->handle, buffers, static_cast<uint32_t>(n),
                                     fin ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE,
                                     reinterpret_cast<void*>(uintptr_t(total)))))
      return fail();
    // Advancing by the sent total keeps the next writev_stream from returning the same bytes
    // again. For example, vectors of 100, 200 and 50 bytes give 350, and the same 350 later comes
    // back as the SEND_COMPLETE context for add_ack_offset.
    if (nghttp3_conn_add_write_offset(http3_, id, total) != 0) return fail();
  }
}

// Called with mutex_ held, from pump and from the handlers. It wakes every waiter so each one sees
// failed_.
void Http3Client::fail() {
  failed_ = true;
  changed_.notify_all();
}

// Records CONNECTED and SHUTDOWN_COMPLETE and adopts streams the peer opens. It notifies after
// every event, including the ones it ignores.
QUIC_STATUS QUIC_API Http3Client::onConnection(HQUIC, void* context, QUIC_CONNECTION_EVENT* event) {
  auto* self = static_cast<Http3Client*>(context);
  std::lock_guard<std::recursive_mutex> lock(self->mutex_);
  switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
      self->connected_ = true;
      break;
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED: {
      // The server's control and QPACK streams (and any push).
      self->streams_.push_back(std::make_unique<Stream>(self));
      Stream* s = self->streams_.back().get();
      s->handle = event->PEER_STREAM_STARTED.Stream;
      QUIC_UINT62 id = 0;
      uint32_t length = sizeof id;
      // A peer stream's id is read at once through GetParam. Our own streams learn theirs only at
      // START_COMPLETE.
      if (QUIC_FAILED(self->api_->GetParam(s->handle, QUIC_PARAM_STREAM_ID, &length, &id))) {
        self->fail();
        break;
      }
      s->id = static_cast<int64_t>(id);
      self->byId_[s->id] = s;
      // Sends this stream's later events, RECEIVE among them, to onStream with the new record as
      // context.
      self->api_->SetCallbackHandler(s->handle, reinterpret_cast<void*>(onStream), s);
      break;
    }
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
      // closed_ ends any pending wait in connect or get.
      self->closed_ = true;
      break;
    default:
      break;
  }
  self->changed_.notify_all();
  return QUIC_STATUS_SUCCESS;
}

// context is the Stream record. Each event is handled under its client's mutex and followed by a
// notify.
QUIC_STATUS QUIC_API Http3Client::onStream(HQUIC, void* context, QUIC_STREAM_EVENT* event) {
  auto* s = static_cast<Stream*>(context);
  std::lock_guard<std::recursive_mutex> lock(s->client->mutex_);
  const QUIC_STATUS st = s->client->streamEvent(*s, event);
  s->client->changed_.notify_all();
  return st;
}

QUIC_STATUS Http3Client::streamEvent(Stream& s, QUIC_STREAM_EVENT* event) {
  switch (event->Type) {
    case QUIC_STREAM_EVENT_START_COMPLETE:
      if (QUIC_SUCCEEDED(event->START_COMPLETE.Status)) {
        // Registering the id lets pump and end_stream find this stream.
        s.id = static_cast<int64_t>(event->START_COMPLETE.ID);
        byId_[s.id] = &s;
      } else {
        s.ended = true;
      }
      break;
    case QUIC_STREAM_EVENT_RECEIVE:
      for (uint32_t i = 0; i < event->RECEIVE.BufferCount; ++i) {
        const QUIC_BUFFER& b = event->RECEIVE.Buffers[i];
        // The end comes with PEER_SEND_SHUTDOWN.
        if (nghttp3_conn_read_stream(http3_, s.id, b.Buffer, b.Length, 0) < 0) {
          fail();
          return QUIC_STATUS_SUCCESS;
        }
      }
      // Reading may leave nghttp3 with output to send, so pump follows.
      pump();
      break;
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
      // Zero bytes with fin 1 tell nghttp3 that the peer's side has ended.
      if (nghttp3_conn_read_stream(http3_, s.id, nullptr, 0, 1) < 0) fail();
      pump();
      break;
    case QUIC_STREAM_EVENT_SEND_COMPLETE:
      // The context holds the byte count that pump sent. A cancelled send acknowledges nothing to
      // nghttp3.
      if (!event->SEND_COMPLETE.Canceled &&
          nghttp3_conn_add_ack_offset(
              http3_, s.id,
              uint64_t(reinterpret_cast<uintptr_t>(event->SEND_COMPLETE.ClientContext))) != 0)
        fail();
      break;
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
      // Marks the stream ended so that a waiting get or openStream stops, even without an
      // end_stream callback.
      s.ended = true;
      break;
    default:
      break;
  }
  return QUIC_STATUS_SUCCESS;
}

}  // namespace tavo::test
