/*
 * Implements the recording QUIC fake as a static Table of functions filling the engine's API
 * table. Each entry takes the singleton's mutex, appends to callLog, checks its handle through
 * use() and returns the status chosen with setResult, which is success when none was chosen.
 * Handles are Handle records owned by the vector all, and an HQUIC is just the address of one, so
 * lookups scan all by address. Events reach the library's handlers through fire(), which copies
 * the handler and context under the lock and calls them with the lock released. Tests call
 * reset(), drive the fake and then read its records.
 */
#include "fakes/FakeQuic.h"

#include <algorithm>
#include <cstring>

namespace tavo::test {

using Lock = std::lock_guard<std::recursive_mutex>;

// The table's entries: each records its call and acts on the fake's handles.
struct Table {
  // Every entry goes through the one process-wide instance, since the C function pointers in the
  // table carry no object.
  static FakeQuic& fake() { return FakeQuic::instance(); }

  static void QUIC_API SetContext(HQUIC h, void* context) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("SetContext", h);
    auto* handle = reinterpret_cast<FakeQuic::Handle*>(h);
    // The kind given to use() is the handle's own, so a live handle of any kind passes; Stream is
    // only the fallback for a null handle.
    if (f.use("SetContext", h, handle ? handle->kind : FakeQuic::Kind::Stream)) {
      handle->context = context;
    }
  }
  // Unlike SetContext, this entry adds nothing to callLog; a handle that fails use() yields null.
  static void* QUIC_API GetContext(HQUIC h) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    auto* handle = reinterpret_cast<FakeQuic::Handle*>(h);
    return f.use("GetContext", h, handle ? handle->kind : FakeQuic::Kind::Stream) ? handle->context
                                                                                  : nullptr;
  }
  static void QUIC_API SetCallbackHandler(HQUIC h, void* handler, void* context) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("SetCallbackHandler", h);
    auto* handle = reinterpret_cast<FakeQuic::Handle*>(h);
    if (f.use("SetCallbackHandler", h, handle ? handle->kind : FakeQuic::Kind::Stream)) {
      // Both handler and context are replaced together; fire() reads exactly these two fields.
      handle->handler = handler;
      handle->context = context;
    }
  }
  static QUIC_STATUS QUIC_API SetParam(HQUIC h, uint32_t param, uint32_t length,
                                       const void* buffer) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("SetParam", h, param);
    // Resumption tickets go to ticketLog as raw bytes, so a 5-byte ticket becomes a 5-character
    // string; this path ignores setResult.
    if (param == QUIC_PARAM_CONN_RESUMPTION_TICKET) {
      if (!f.use("SetParam", h, FakeQuic::Kind::Connection)) return QUIC_STATUS_INVALID_PARAMETER;
      if (length == 0 || buffer == nullptr) {
        f.violationLog.push_back("SetParam of an empty resumption ticket");
        return QUIC_STATUS_INVALID_PARAMETER;
      }
      f.ticketLog.emplace_back(static_cast<const char*>(buffer), length);
      return QUIC_STATUS_SUCCESS;
    }
    // Datagram enabling is only checked for shape, exactly sizeof(BOOLEAN) bytes; the value itself
    // is not stored.
    if (param == QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED) {
      if (f.use("SetParam", h, FakeQuic::Kind::Connection) == nullptr) {
        return QUIC_STATUS_INVALID_PARAMETER;
      }
      if (length != sizeof(BOOLEAN) || buffer == nullptr) {
        f.violationLog.push_back("SetParam of DATAGRAM support that is not one BOOLEAN");
        return QUIC_STATUS_INVALID_PARAMETER;
      }
      return QUIC_STATUS_SUCCESS;
    }
    // Any other parameter is refused without a violation.
    if (param != QUIC_PARAM_STREAM_PRIORITY) return QUIC_STATUS_NOT_SUPPORTED;
    // Only the stream-priority path consults setResult("SetParam"), and it does so before the
    // handle check, so a chosen failure returns without validating the handle or logging anything.
    if (const QUIC_STATUS chosen = f.resultOf("SetParam"); QUIC_FAILED(chosen)) return chosen;
    auto* handle = f.use("SetParam", h, FakeQuic::Kind::Stream);
    if (handle == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    if (length != sizeof(uint16_t) || buffer == nullptr) {
      f.violationLog.push_back("SetParam of a priority that is not two bytes");
      return QUIC_STATUS_INVALID_PARAMETER;
    }
    // memcpy copies the two bytes as given, so priorityOf returns exactly the uint16_t the caller
    // pointed at, whatever the buffer's alignment.
    std::memcpy(&handle->priority, buffer, sizeof(uint16_t));
    return QUIC_STATUS_SUCCESS;
  }
  static QUIC_STATUS QUIC_API GetParam(HQUIC h, uint32_t param, uint32_t* size, void* buffer) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("GetParam", h);
    // Only connection statistics are served; a wrong param, a non-connection handle, a null size
    // or a buffer smaller than QUIC_STATISTICS all yield NOT_SUPPORTED, and *size is left
    // unchanged then.
    if (param != QUIC_PARAM_CONN_STATISTICS ||
        f.use("GetParam", h, FakeQuic::Kind::Connection) == nullptr || size == nullptr ||
        *size < sizeof(QUIC_STATISTICS) || buffer == nullptr) {
      return QUIC_STATUS_NOT_SUPPORTED;
    }
    // Copies the snapshot set by setStatistics (all zero after reset) and reports the size
    // written.
    std::memcpy(buffer, &f.statisticsCopy, sizeof(QUIC_STATISTICS));
    *size = sizeof(QUIC_STATISTICS);
    return QUIC_STATUS_SUCCESS;
  }

  static QUIC_STATUS QUIC_API RegistrationOpen(const QUIC_REGISTRATION_CONFIG* config,
                                               HQUIC* registration) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("RegistrationOpen", nullptr);
    // A null config keeps the app name and profile from earlier calls.
    if (config != nullptr) {
      f.registrationName = config->AppName ? config->AppName : "";
      f.registrationProfile = config->ExecutionProfile;
    }
    // The handle is created only when the chosen status succeeds, so on failure *registration is
    // not written.
    const QUIC_STATUS status = f.resultOf("RegistrationOpen");
    if (QUIC_SUCCEEDED(status)) {
      *registration = f.create(FakeQuic::Kind::Registration, nullptr, nullptr, nullptr);
    }
    return status;
  }
  static void QUIC_API RegistrationClose(HQUIC h) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("RegistrationClose", h);
    // The Handle stays in all with closed set, so later calls on it report "on a closed handle"
    // rather than an unknown one.
    if (auto* handle = f.use("RegistrationClose", h, FakeQuic::Kind::Registration)) {
      handle->closed = true;
    }
  }

  static QUIC_STATUS QUIC_API ConfigurationOpen(HQUIC registration, const QUIC_BUFFER* const alpn,
                                                uint32_t alpnCount, const QUIC_SETTINGS* settings,
                                                uint32_t settingsSize, void*,
                                                HQUIC* configuration) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("ConfigurationOpen", registration);
    // A bad registration is logged as a violation, but the open still goes on.
    f.use("ConfigurationOpen", registration, FakeQuic::Kind::Registration);
    f.alpnIds.clear();
    for (uint32_t i = 0; i < alpnCount; ++i) {
      // Each call replaces the stored list; each id becomes a string of its Length bytes, so
      // buffers of 2 and 8 bytes give alpn() two strings of those lengths.
      f.alpnIds.emplace_back(reinterpret_cast<const char*>(alpn[i].Buffer), alpn[i].Length);
    }
    f.alpnIdCount = alpnCount;
    // The settings are copied by value, so later changes to the library's struct do not show in
    // settings(); a null pointer keeps the earlier copy while settingsSize still updates.
    if (settings != nullptr) f.settingsCopy = *settings;
    f.settingsCopySize = settingsSize;
    const QUIC_STATUS status = f.resultOf("ConfigurationOpen");
    if (QUIC_SUCCEEDED(status)) {
      *configuration = f.create(FakeQuic::Kind::Configuration, nullptr, nullptr, nullptr);
    }
    return status;
  }
  static void QUIC_API ConfigurationClose(HQUIC h) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("ConfigurationClose", h);
    if (auto* handle = f.use("ConfigurationClose", h, FakeQuic::Kind::Configuration)) {
      handle->closed = true;
    }
  }
  static QUIC_STATUS QUIC_API ConfigurationLoadCredential(HQUIC h,
                                                          const QUIC_CREDENTIAL_CONFIG* cred) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    // The credential flags also go into the call record's flags field.
    f.record("ConfigurationLoadCredential", h, cred ? cred->Flags : 0);
    f.use("ConfigurationLoadCredential", h, FakeQuic::Kind::Configuration);
    if (cred != nullptr) {
      f.credentialCopy.type = cred->Type;
      f.credentialCopy.flags = cred->Flags;
      // hasCaFile keeps a null CA file apart from an empty path, since caFile is "" in both cases.
      f.credentialCopy.hasCaFile = cred->CaCertificateFile != nullptr;
      f.credentialCopy.caFile = cred->CaCertificateFile ? cred->CaCertificateFile : "";
    }
    return f.resultOf("ConfigurationLoadCredential");
  }

  // The listener entries always fail with NOT_SUPPORTED or do nothing, and none of them is
  // recorded.
  static QUIC_STATUS QUIC_API ListenerOpen(HQUIC, QUIC_LISTENER_CALLBACK_HANDLER, void*, HQUIC*) {
    return QUIC_STATUS_NOT_SUPPORTED;
  }
  static void QUIC_API ListenerClose(HQUIC) {}
  static QUIC_STATUS QUIC_API ListenerStart(HQUIC, const QUIC_BUFFER* const, uint32_t,
                                            const QUIC_ADDR*) {
    return QUIC_STATUS_NOT_SUPPORTED;
  }
  static void QUIC_API ListenerStop(HQUIC) {}

  static QUIC_STATUS QUIC_API ConnectionOpen(HQUIC registration,
                                             QUIC_CONNECTION_CALLBACK_HANDLER handler,
                                             void* context, HQUIC* connection) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("ConnectionOpen", registration);
    f.use("ConnectionOpen", registration, FakeQuic::Kind::Registration);
    const QUIC_STATUS status = f.resultOf("ConnectionOpen");
    // The connection keeps the handler and context so that fire() can reach the library's
    // connection callback; it has no parent.
    if (QUIC_SUCCEEDED(status)) {
      *connection =
          f.create(FakeQuic::Kind::Connection, nullptr, reinterpret_cast<void*>(handler), context);
    }
    return status;
  }
  // Delegates to closeConnection, which must release the lock between the events it fires.
  static void QUIC_API ConnectionClose(HQUIC h) { fake().closeConnection(h); }
  static void QUIC_API ConnectionShutdown(HQUIC h, QUIC_CONNECTION_SHUTDOWN_FLAGS flags,
                                          QUIC_UINT62) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("ConnectionShutdown", h, flags);
    // Only recorded and validated; it fires no event and does not mark the connection closed.
    f.use("ConnectionShutdown", h, FakeQuic::Kind::Connection);
  }
  static QUIC_STATUS QUIC_API ConnectionStart(HQUIC h, HQUIC configuration,
                                              QUIC_ADDRESS_FAMILY family, const char* serverName,
                                              uint16_t port) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("ConnectionStart", h);
    // Both handles are validated on their own, and the start is logged in startLog even when
    // either check fails; a null serverName becomes "".
    f.use("ConnectionStart", h, FakeQuic::Kind::Connection);
    f.use("ConnectionStart", configuration, FakeQuic::Kind::Configuration);
    f.startLog.push_back({h, configuration, family, serverName ? serverName : "", port});
    return f.resultOf("ConnectionStart");
  }
  // Recorded, but always refused.
  static QUIC_STATUS QUIC_API ConnectionSetConfiguration(HQUIC h, HQUIC) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("ConnectionSetConfiguration", h);
    return QUIC_STATUS_NOT_SUPPORTED;
  }

  static QUIC_STATUS QUIC_API StreamOpen(HQUIC connection, QUIC_STREAM_OPEN_FLAGS flags,
                                         QUIC_STREAM_CALLBACK_HANDLER handler, void* context,
                                         HQUIC* stream) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("StreamOpen", connection, flags);
    // parent is null when the connection fails use(), yet the stream is still created if the
    // chosen status succeeds; closeConnection finds a connection's streams through this parent
    // link.
    auto* parent = f.use("StreamOpen", connection, FakeQuic::Kind::Connection);
    const QUIC_STATUS status = f.resultOf("StreamOpen");
    if (QUIC_SUCCEEDED(status)) {
      *stream = f.create(FakeQuic::Kind::Stream, parent, reinterpret_cast<void*>(handler), context);
    }
    return status;
  }
  static void QUIC_API StreamClose(HQUIC h) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("StreamClose", h);
    // A closed stream stays in all; fire() skips it from then on.
    if (auto* handle = f.use("StreamClose", h, FakeQuic::Kind::Stream)) handle->closed = true;
  }
  static QUIC_STATUS QUIC_API StreamStart(HQUIC h, QUIC_STREAM_START_FLAGS flags) {
    FakeQuic& f = fake();
    QUIC_STATUS status;
    bool accepted = false;
    {
      // The bookkeeping runs under the lock, which is released before START_COMPLETE so the
      // library's handler may call back into the table.
      Lock g(f.mutex);
      f.record("StreamStart", h, flags);
      auto* handle = f.use("StreamStart", h, FakeQuic::Kind::Stream);
      status = f.resultOf("StreamStart");
      // A bad handle or a chosen failure returns before any start or event.
      if (handle == nullptr || QUIC_FAILED(status)) return status;
      // With a peer limit of 2 and two streams already counted, a third start returns false here,
      // so START_COMPLETE carries PeerAccepted 0 and the stream waits in heldBack.
      accepted = f.startStream(handle, (flags & QUIC_STREAM_START_FLAG_INDICATE_PEER_ACCEPT) != 0);
    }
    // Inline, as an engine whose worker makes the call delivers it.
    f.completeStart(h, accepted);
    return status;
  }
  static QUIC_STATUS QUIC_API StreamShutdown(HQUIC h, QUIC_STREAM_SHUTDOWN_FLAGS flags,
                                             QUIC_UINT62) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("StreamShutdown", h, flags);
    f.use("StreamShutdown", h, FakeQuic::Kind::Stream);
    return QUIC_STATUS_SUCCESS;
  }
  static QUIC_STATUS QUIC_API StreamSend(HQUIC h, const QUIC_BUFFER* const buffers, uint32_t count,
                                         QUIC_SEND_FLAGS flags, void* context) {
    FakeQuic& f = fake();
    QUIC_STATUS status;
    std::function<void(HQUIC)> hook;
    bool starts = false;
    bool accepted = false;
    {
      Lock g(f.mutex);
      f.record("StreamSend", h, flags);
      auto* handle = f.use("StreamSend", h, FakeQuic::Kind::Stream);
      std::string bytes;
      for (uint32_t i = 0; i < count; ++i) {
        // The bytes are copied at call time while the descriptor pointer is kept too, so a test
        // can compare what was sent with what the buffers hold later.
        bytes.append(reinterpret_cast<const char*>(buffers[i].Buffer), buffers[i].Length);
      }
      f.sendLog.push_back({h, count, std::move(bytes), flags, context, buffers});
      status = f.resultOf("StreamSend");
      // The hook is copied under the lock, so a concurrent onStreamSend cannot replace it during
      // this call.
      hook = f.streamSendHook;
      // Only a successful send on a valid stream with QUIC_SEND_FLAG_START starts the stream, and
      // such a start never asks for PEER_ACCEPTED.
      starts = handle != nullptr && QUIC_SUCCEEDED(status) && (flags & QUIC_SEND_FLAG_START) != 0;
      if (starts) accepted = f.startStream(handle, false);
    }
    // Outside the lock, as an engine delivering an event inline would.
    if (starts) f.completeStart(h, accepted);
    // The hook runs after any START_COMPLETE, so it sees a stream that is already started.
    if (hook) hook(h);
    return status;
  }

  static void QUIC_API StreamReceiveComplete(HQUIC h, uint64_t length) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("StreamReceiveComplete", h);
    auto* handle = f.use("StreamReceiveComplete", h, FakeQuic::Kind::Stream);
    if (handle == nullptr) return;
    // pendingReceive is set by fire() when a RECEIVE handler returns PENDING. A smaller length is
    // accepted: with 100 pending, completing 40 clears it without a violation.
    if (handle->pendingReceive == 0) {
      f.violationLog.push_back("StreamReceiveComplete without a pending receive");
    } else if (length > handle->pendingReceive) {
      f.violationLog.push_back("StreamReceiveComplete for more bytes than the receive held");
    }
    // Every completion clears the pending count, even one logged as a violation, so a second
    // completion is flagged.
    handle->pendingReceive = 0;
  }
  static QUIC_STATUS QUIC_API StreamReceiveSetEnabled(HQUIC h, BOOLEAN enabled) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("StreamReceiveSetEnabled", h, enabled);
    auto* handle = f.use("StreamReceiveSetEnabled", h, FakeQuic::Kind::Stream);
    if (handle == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    // Any nonzero BOOLEAN counts as enabled.
    handle->receiveEnabled = enabled != 0;
    return QUIC_STATUS_SUCCESS;
  }

  // Accepts what a connection's DATAGRAM_STATE_CHANGED allowed is not
  // tracked here: the library must check it before calling.
  static QUIC_STATUS QUIC_API DatagramSend(HQUIC h, const QUIC_BUFFER* const buffers,
                                           uint32_t count, QUIC_SEND_FLAGS flags, void*) {
    // Returns PENDING with no later send event from the fake; all the buffers are concatenated
    // into one datagramLog entry.
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("DatagramSend", h, flags);
    if (f.use("DatagramSend", h, FakeQuic::Kind::Connection) == nullptr)
      return QUIC_STATUS_INVALID_PARAMETER;
    std::string bytes;
    for (uint32_t i = 0; i < count; ++i)
      bytes.append(reinterpret_cast<const char*>(buffers[i].Buffer), buffers[i].Length);
    f.datagramLog.push_back(std::move(bytes));
    return QUIC_STATUS_PENDING;
  }

  static QUIC_STATUS openVersion(uint32_t requested, const void** api) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    f.record("MsQuicOpenVersion", nullptr, requested);
    // The requested version is stored even when refused, so openedVersion() shows what the library
    // asked for; only QUIC_API_VERSION_2 gets the table.
    f.version = requested;
    if (requested != QUIC_API_VERSION_2) return QUIC_STATUS_NOT_SUPPORTED;
    const QUIC_STATUS status = f.resultOf("MsQuicOpenVersion");
    // The table is a function-local static, so every successful open hands out the same address.
    if (QUIC_SUCCEEDED(status)) *api = &get();
    return status;
  }
  static void closeApi(const void* api) {
    FakeQuic& f = fake();
    Lock g(f.mutex);
    // Only recorded; no handle changes state.
    f.record("MsQuicClose", static_cast<HQUIC>(const_cast<void*>(api)));
  }

  static const QUIC_API_TABLE& get() {
    // The table is filled by position, so this order must follow the order of QUIC_API_TABLE's
    // fields or functions land in the wrong slots.
    static const QUIC_API_TABLE table = {
        SetContext,
        GetContext,
        SetCallbackHandler,
        SetParam,
        GetParam,
        RegistrationOpen,
        RegistrationClose,
        ConfigurationOpen,
        ConfigurationClose,
        ConfigurationLoadCredential,
        ListenerOpen,
        ListenerClose,
        ListenerStart,
        ListenerStop,
        ConnectionOpen,
        ConnectionClose,
        ConnectionShutdown,
        ConnectionStart,
        ConnectionSetConfiguration,
        StreamOpen,
        StreamClose,
        StreamStart,
        StreamShutdown,
        StreamSend,
        StreamReceiveComplete,
        StreamReceiveSetEnabled,
        DatagramSend,
    };
    return table;
  }
};

FakeQuic& FakeQuic::instance() {
  // Built on first use, with the language making that initialisation thread-safe; the private
  // constructor keeps it the only instance.
  static FakeQuic fake;
  return fake;
}

std::vector<std::string> FakeQuic::reset() {
  Lock g(mutex);
  std::vector<std::string> forgotten;
  // The violations are swapped out before anything is cleared, so they are returned rather than
  // lost.
  forgotten.swap(violationLog);
  // Clearing all destroys every Handle, so HQUIC values obtained before reset() must not be passed
  // to the fake again.
  all.clear();
  results.clear();
  streamSendHook = nullptr;
  // Back to the defaults: no peer limit and no streams counted.
  peerStreamLimit = UINT64_MAX;
  streamsStarted = 0;
  heldBack.clear();
  callLog.clear();
  sendLog.clear();
  datagramLog.clear();
  ticketLog.clear();
  startLog.clear();
  alpnIds.clear();
  alpnIdCount = 0;
  settingsCopy = QUIC_SETTINGS{};
  settingsCopySize = 0;
  statisticsCopy = QUIC_STATISTICS{};
  credentialCopy = Credential{};
  registrationName.clear();
  registrationProfile = QUIC_EXECUTION_PROFILE_TYPE_MAX_THROUGHPUT;
  version = 0;
  return forgotten;
}

void FakeQuic::onStreamSend(std::function<void(HQUIC)> hook) {
  Lock g(mutex);
  // StreamSend copies this under the lock and calls the copy with the lock released.
  streamSendHook = std::move(hook);
}

void FakeQuic::setStatistics(const QUIC_STATISTICS& statistics) {
  Lock g(mutex);
  statisticsCopy = statistics;
}

void FakeQuic::setResult(const std::string& function, QUIC_STATUS status) {
  Lock g(mutex);
  // A later call for the same name replaces the earlier status.
  results[function] = status;
}

// Called by the table entries with the mutex held; a name never set yields success.
QUIC_STATUS FakeQuic::resultOf(const std::string& function) const {
  auto it = results.find(function);
  return it == results.end() ? QUIC_STATUS_SUCCESS : it->second;
}

HQUIC FakeQuic::create(Kind kind, Handle* parent, void* handler, void* context) {
  auto handle = std::make_unique<Handle>();
  handle->kind = kind;
  handle->parent = parent;
  handle->handler = handler;
  handle->context = context;
  // unique_ptr keeps each Handle at a fixed address while the vector grows, so the returned HQUIC
  // stays valid until reset().
  all.push_back(std::move(handle));
  return reinterpret_cast<HQUIC>(all.back().get());
}

FakeQuic::Handle* FakeQuic::use(const char* function, HQUIC h, Kind kind) {
  // The lookup is by address, so a pointer create() never returned is logged as unknown and never
  // dereferenced.
  auto it = std::find_if(all.begin(), all.end(), [h](const auto& handle) {
    return reinterpret_cast<HQUIC>(handle.get()) == h;
  });
  if (it == all.end()) {
    violationLog.push_back(std::string(function) + " on an unknown handle");
    return nullptr;
  }
  Handle* handle = it->get();
  // Checks run in order (unknown, wrong kind, closed) and only the first failure is logged;
  // StreamSend on a closed connection logs "on a handle of another kind".
  if (handle->kind != kind) {
    violationLog.push_back(std::string(function) + " on a handle of another kind");
    return nullptr;
  }
  if (handle->closed) {
    violationLog.push_back(std::string(function) + " on a closed handle");
    return nullptr;
  }
  return handle;
}

void FakeQuic::record(const char* function, HQUIC handle, uint32_t flags) {
  // Besides send and start flags, this field also holds SetParam's param number, the credential
  // flags, the receive-enable value or the requested API version.
  callLog.push_back({function, handle, flags});
}

void FakeQuic::closeConnection(HQUIC h) {
  std::vector<HQUIC> liveStreams;
  Handle* connection = nullptr;
  {
    Lock g(mutex);
    record("ConnectionClose", h);
    connection = use("ConnectionClose", h, Kind::Connection);
    // A connection that fails use() gets no events and stays as it was.
    if (connection == nullptr) return;
    for (const auto& handle : all) {
      // Only live streams of this connection that have not yet had SHUTDOWN_COMPLETE get one, so a
      // stream closed earlier stays silent.
      if (handle->kind == Kind::Stream && handle->parent == connection && !handle->closed &&
          !handle->shutdownCompleteDelivered) {
        liveStreams.push_back(reinterpret_cast<HQUIC>(handle.get()));
      }
    }
  }
  // The connection's streams end with it; their last event comes first.
  for (HQUIC stream : liveStreams) {
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    event.SHUTDOWN_COMPLETE.ConnectionShutdown = 1;
    fire(stream, event);
  }
  bool deliver = false;
  {
    Lock g(mutex);
    // Re-read after the stream events, because a handler may already have fired the connection's
    // SHUTDOWN_COMPLETE through fire().
    deliver = !connection->shutdownCompleteDelivered;
  }
  if (deliver) {
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    event.SHUTDOWN_COMPLETE.AppCloseInProgress = 1;
    fire(h, event);
  }
  Lock g(mutex);
  // Marked closed only now so that fire() above could still reach it; later calls on it log a
  // closed-handle violation.
  connection->closed = true;
}

bool FakeQuic::fire(HQUIC h, QUIC_CONNECTION_EVENT event) {
  QUIC_CONNECTION_CALLBACK_HANDLER handler = nullptr;
  void* context = nullptr;
  {
    Lock g(mutex);
    auto* handle = reinterpret_cast<Handle*>(h);
    // The handle is looked up in all before it is dereferenced, so a foreign pointer just returns
    // false.
    if (std::none_of(all.begin(), all.end(), [handle](const auto& p) { return p.get() == handle; }))
      return false;
    if (handle->closed || handle->handler == nullptr) return false;
    if (event.Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) {
      // SHUTDOWN_COMPLETE reaches a connection at most once; the flag is set under the lock before
      // the call, so a re-entrant close does not deliver it twice.
      if (handle->shutdownCompleteDelivered) return false;
      handle->shutdownCompleteDelivered = true;
    }
    handler = reinterpret_cast<QUIC_CONNECTION_CALLBACK_HANDLER>(handle->handler);
    context = handle->context;
  }
  // The handler's return status is ignored for connection events.
  handler(h, context, &event);
  return true;
}

bool FakeQuic::startStream(Handle* stream, bool indicatePeerAccept) {
  // A second start logs a violation and leaves the counters alone.
  if (stream->started) {
    violationLog.push_back("a stream started twice");
    return false;
  }
  stream->started = true;
  // Kept for allowStreams, which fires PEER_ACCEPTED only when the start asked for it.
  stream->indicatePeerAccept = indicatePeerAccept;
  // streamsStarted counts streams the peer let in: with limit 1, the first start counts 1 and
  // returns true, and the second is queued and returns false.
  if (streamsStarted < peerStreamLimit) {
    ++streamsStarted;
    return true;
  }
  heldBack.push_back(stream);
  return false;
}

void FakeQuic::completeStart(HQUIC stream, bool accepted) {
  QUIC_STREAM_EVENT event{};
  event.Type = QUIC_STREAM_EVENT_START_COMPLETE;
  // The status is always success; PeerAccepted alone tells whether the stream fit under the limit.
  event.START_COMPLETE.Status = QUIC_STATUS_SUCCESS;
  event.START_COMPLETE.PeerAccepted = accepted ? 1 : 0;
  fire(stream, event);
}

void FakeQuic::setPeerStreamLimit(uint64_t streams) {
  Lock g(mutex);
  // Only later starts see the new limit; streams already counted stay accepted.
  peerStreamLimit = streams;
}

void FakeQuic::allowStreams(uint64_t more) {
  std::vector<HQUIC> accepted;
  {
    Lock g(mutex);
    // The add saturates, so UINT64_MAX still means no limit: a limit of UINT64_MAX - 1 plus 5
    // gives UINT64_MAX.
    peerStreamLimit = peerStreamLimit > UINT64_MAX - more ? UINT64_MAX : peerStreamLimit + more;
    // Held streams are let in oldest first until the count reaches the limit: with limit 2, count
    // 2 and three held, allowStreams(1) lets one in and keeps two held.
    while (!heldBack.empty() && streamsStarted < peerStreamLimit) {
      Handle* stream = heldBack.front();
      heldBack.pop_front();
      ++streamsStarted;
      if (stream->indicatePeerAccept) accepted.push_back(reinterpret_cast<HQUIC>(stream));
    }
  }
  // PEER_ACCEPTED is fired after the lock is released.
  for (HQUIC stream : accepted) {
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_PEER_ACCEPTED;
    fire(stream, event);
  }
}

size_t FakeQuic::streamsHeldBack() const {
  Lock g(mutex);
  return heldBack.size();
}

uint16_t FakeQuic::priorityOf(HQUIC h) const {
  Lock g(mutex);
  // These readers cast directly without use(), so h must come from this fake since the last
  // reset().
  return reinterpret_cast<Handle*>(h)->priority;
}

bool FakeQuic::receiveEnabled(HQUIC h) const {
  Lock g(mutex);
  return reinterpret_cast<Handle*>(h)->receiveEnabled;
}

uint64_t FakeQuic::pendingReceive(HQUIC h) const {
  Lock g(mutex);
  return reinterpret_cast<Handle*>(h)->pendingReceive;
}

bool FakeQuic::fire(HQUIC h, QUIC_STREAM_EVENT event) {
  QUIC_STREAM_CALLBACK_HANDLER handler = nullptr;
  void* context = nullptr;
  {
    Lock g(mutex);
    auto* handle = reinterpret_cast<Handle*>(h);
    if (std::none_of(all.begin(), all.end(), [handle](const auto& p) { return p.get() == handle; }))
      return false;
    // Once a stream has had SHUTDOWN_COMPLETE, every later event to it is dropped.
    if (handle->closed || handle->handler == nullptr || handle->shutdownCompleteDelivered) {
      return false;
    }
    if (event.Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) handle->shutdownCompleteDelivered = true;
    handler = reinterpret_cast<QUIC_STREAM_CALLBACK_HANDLER>(handle->handler);
    context = handle->context;
  }
  const QUIC_STATUS status = handler(h, context, &event);
  // The status is checked only for RECEIVE, and the pending count is set only after the handler
  // returns PENDING.
  if (event.Type == QUIC_STREAM_EVENT_RECEIVE && status == QUIC_STATUS_PENDING) {
    Lock g(mutex);
    // At least 1, so an empty receive still counts as pending: TotalBufferLength 0 gives 1, and
    // 300 gives 300.
    reinterpret_cast<Handle*>(h)->pendingReceive =
        std::max<uint64_t>(event.RECEIVE.TotalBufferLength, 1);
  }
  return true;
}

HQUIC FakeQuic::newPeerStream(HQUIC connection) {
  Lock g(mutex);
  auto* parent = use("newPeerStream", connection, Kind::Connection);
  // Created with no handler or context, so fire() ignores it until the library calls
  // SetCallbackHandler on it.
  HQUIC stream = create(Kind::Stream, parent, nullptr, nullptr);
  // peerStarted keeps it out of openedStreams().
  reinterpret_cast<Handle*>(stream)->peerStarted = true;
  return stream;
}

std::vector<FakeQuic::Call> FakeQuic::calls() const {
  Lock g(mutex);
  // The records are returned as copies, so a test can inspect them while other threads keep
  // calling.
  return callLog;
}

std::vector<std::string> FakeQuic::callNames() const {
  Lock g(mutex);
  std::vector<std::string> names;
  for (const auto& call : callLog) names.push_back(call.function);
  return names;
}

size_t FakeQuic::count(const std::string& function) const {
  Lock g(mutex);
  // Counts calls whose name matches exactly.
  return std::count_if(callLog.begin(), callLog.end(),
                       [&](const Call& call) { return call.function == function; });
}

std::vector<std::string> FakeQuic::violations() const {
  Lock g(mutex);
  return violationLog;
}

std::vector<FakeQuic::Send> FakeQuic::sends() const {
  Lock g(mutex);
  return sendLog;
}

std::vector<std::string> FakeQuic::datagrams() const {
  Lock g(mutex);
  return datagramLog;
}

std::vector<std::string> FakeQuic::resumptionTickets() const {
  Lock g(mutex);
  return ticketLog;
}

std::vector<FakeQuic::Start> FakeQuic::starts() const {
  Lock g(mutex);
  return startLog;
}

std::vector<std::string> FakeQuic::alpn() const {
  Lock g(mutex);
  return alpnIds;
}

uint32_t FakeQuic::alpnCount() const {
  Lock g(mutex);
  return alpnIdCount;
}

QUIC_SETTINGS FakeQuic::settings() const {
  Lock g(mutex);
  return settingsCopy;
}

uint32_t FakeQuic::settingsSize() const {
  Lock g(mutex);
  return settingsCopySize;
}

FakeQuic::Credential FakeQuic::credential() const {
  Lock g(mutex);
  return credentialCopy;
}

std::string FakeQuic::appName() const {
  Lock g(mutex);
  return registrationName;
}

QUIC_EXECUTION_PROFILE FakeQuic::profile() const {
  Lock g(mutex);
  return registrationProfile;
}

uint32_t FakeQuic::openedVersion() const {
  Lock g(mutex);
  return version;
}

std::vector<HQUIC> FakeQuic::handles(Kind kind) const {
  Lock g(mutex);
  std::vector<HQUIC> out;
  // Handles are listed in creation order, closed ones included.
  for (const auto& handle : all) {
    if (handle->kind == kind) out.push_back(reinterpret_cast<HQUIC>(handle.get()));
  }
  return out;
}

HQUIC FakeQuic::lastConnection() const {
  // handles() takes the lock itself.
  const auto connections = handles(Kind::Connection);
  return connections.empty() ? nullptr : connections.back();
}

std::vector<HQUIC> FakeQuic::openedStreams() const {
  Lock g(mutex);
  std::vector<HQUIC> out;
  for (const auto& handle : all) {
    // Closed streams are listed too; only peer-started ones are left out.
    if (handle->kind == Kind::Stream && !handle->peerStarted) {
      out.push_back(reinterpret_cast<HQUIC>(handle.get()));
    }
  }
  return out;
}

bool FakeQuic::isClosed(HQUIC h) const {
  Lock g(mutex);
  // As with the other direct readers, h must be a handle from this fake since the last reset().
  return reinterpret_cast<Handle*>(h)->closed;
}

void* FakeQuic::contextOf(HQUIC h) const {
  Lock g(mutex);
  return reinterpret_cast<Handle*>(h)->context;
}

size_t FakeQuic::liveHandles() const {
  Lock g(mutex);
  // Counts every kind, so an open registration, configuration, connection and stream give 4.
  return std::count_if(all.begin(), all.end(), [](const auto& handle) { return !handle->closed; });
}

}  // namespace tavo::test

extern "C" {

// Exported with C linkage under the engine's names, so code calling MsQuicOpenVersion and
// MsQuicClose reaches the fake's table.
QUIC_STATUS QUIC_API MsQuicOpenVersion(uint32_t version, const void** api) {
  return tavo::test::Table::openVersion(version, api);
}

void QUIC_API MsQuicClose(const void* api) { tavo::test::Table::closeApi(api); }

}  // extern "C"
