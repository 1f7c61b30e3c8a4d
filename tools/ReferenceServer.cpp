#include "ReferenceServer.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ServerConnection.h"

namespace tavo::server {
namespace {

uint16_t congestionControlOf(const std::string& name) {
  if (name == "reno") return QUIC_CONGESTION_CONTROL_ALGORITHM_RENO;
  if (name == "bbr") return QUIC_CONGESTION_CONTROL_ALGORITHM_BBR;
  if (name == "bbr2") return QUIC_CONGESTION_CONTROL_ALGORITHM_BBR2;
  if (name == "cubic") return QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC;
  return QUIC_CONGESTION_CONTROL_ALGORITHM_MAX;  // refused by the engine
}

std::string hexStatus(QUIC_STATUS status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(status));
  return buf;
}

bool toQuicAddr(const std::string& text, uint16_t port, QUIC_ADDR& addr) {
  std::memset(&addr, 0, sizeof addr);
  if (inet_pton(AF_INET, text.c_str(), &addr.Ipv4.sin_addr) == 1) {
    addr.Ipv4.sin_family = AF_INET;
    addr.Ipv4.sin_port = htons(port);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &addr.Ipv6.sin6_addr) == 1) {
    addr.Ipv6.sin6_family = AF_INET6;
    addr.Ipv6.sin6_port = htons(port);
    return true;
  }
  return false;
}

}  // namespace

ReferenceServer::ReferenceServer(ServerConfig config, CertificatePaths certs, SummarySink summaries,
                                 Events events)
    : config_(std::move(config)),
      certs_(std::move(certs)),
      summaries_(std::move(summaries)),
      events_(std::move(events)) {
  for (std::string& id : config_.alpns)
    alpns_.push_back({static_cast<uint32_t>(id.size()), reinterpret_cast<uint8_t*>(id.data())});
}

ReferenceServer::~ReferenceServer() { stop(); }

bool ReferenceServer::start(std::string& error) {
  if (!CertificateStore::checkLoadable(certs_.certFile, certs_.keyFile, error)) return false;
  // Ready before the first handshake can ask for it.
  if (config_.closeAfterMaxMs > 0 && !closer_)
    closer_ = std::make_unique<DelayedCalls>([this](uint64_t id) { closeAfterTime(id); });
  if (!openEngine(error) || !listen(error)) {
    releaseEngine();
    return false;
  }
  return true;
}

bool ReferenceServer::openEngine(std::string& error) {
  QUIC_STATUS status = MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&api_));
  if (QUIC_FAILED(status)) {
    api_ = nullptr;
    error = "cannot open the QUIC engine: " + hexStatus(status);
    return false;
  }
  const QUIC_REGISTRATION_CONFIG reg{"tavo_server", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
  if (QUIC_FAILED(status = api_->RegistrationOpen(&reg, &registration_))) {
    error = "RegistrationOpen failed: " + hexStatus(status);
    return false;
  }
  QUIC_SETTINGS settings;
  std::memset(&settings, 0, sizeof settings);
  settings.PeerBidiStreamCount = config_.peerBidiStreams;
  settings.IsSet.PeerBidiStreamCount = 1;
  settings.PeerUnidiStreamCount = config_.peerUnidiStreams;
  settings.IsSet.PeerUnidiStreamCount = 1;
  if (config_.idleTimeoutMs) {
    settings.IdleTimeoutMs = config_.idleTimeoutMs;
    settings.IsSet.IdleTimeoutMs = 1;
  }
  if (config_.streamRecvWindow) {
    settings.StreamRecvWindowDefault = config_.streamRecvWindow;
    settings.IsSet.StreamRecvWindowDefault = 1;
  }
  settings.DatagramReceiveEnabled = config_.datagrams ? 1 : 0;
  settings.IsSet.DatagramReceiveEnabled = 1;
  settings.ServerResumptionLevel =
      config_.earlyData ? QUIC_SERVER_RESUME_AND_ZERORTT : QUIC_SERVER_RESUME_ONLY;
  settings.IsSet.ServerResumptionLevel = 1;
  if (QUIC_FAILED(status = api_->ConfigurationOpen(registration_, alpns_.data(),
                                                   static_cast<uint32_t>(alpns_.size()), &settings,
                                                   sizeof settings, nullptr, &configuration_))) {
    error = "ConfigurationOpen failed: " + hexStatus(status);
    return false;
  }
  if (!config_.qlogDir.empty()) {
    std::error_code made;
    std::filesystem::create_directories(config_.qlogDir, made);
    status =
        api_->SetParam(configuration_, QUIC_PARAM_CONFIGURATION_QLOG_DIRECTORY,
                       static_cast<uint32_t>(config_.qlogDir.size() + 1), config_.qlogDir.c_str());
    if (made || QUIC_FAILED(status)) {
      error = "cannot write qlog files into '" + config_.qlogDir + "'";
      return false;
    }
  }
  if (!config_.keyLogFile.empty()) {
    status = api_->SetParam(configuration_, QUIC_PARAM_CONFIGURATION_KEY_LOG_FILE,
                            static_cast<uint32_t>(config_.keyLogFile.size() + 1),
                            config_.keyLogFile.c_str());
    if (QUIC_FAILED(status)) {
      error = "key log file '" + config_.keyLogFile +
              "' refused: a symbolic link, not a regular file, or open to others";
      return false;
    }
  }
  QUIC_CERTIFICATE_FILE files{certs_.keyFile.c_str(), certs_.certFile.c_str()};
  QUIC_CREDENTIAL_CONFIG cred;
  std::memset(&cred, 0, sizeof cred);
  cred.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
  cred.Flags = QUIC_CREDENTIAL_FLAG_NONE;
  cred.CertificateFile = &files;
  if (QUIC_FAILED(status = api_->ConfigurationLoadCredential(configuration_, &cred))) {
    error = "the engine refused certificate '" + certs_.certFile + "' with key '" + certs_.keyFile +
            "': " + hexStatus(status);
    return false;
  }
  return true;
}

bool ReferenceServer::listen(std::string& error) {
  QUIC_ADDR addr;
  if (!toQuicAddr(config_.address, config_.port, addr)) {
    error = "'" + config_.address + "' is not an IP address";
    return false;
  }
  QUIC_STATUS status =
      api_->ListenerOpen(registration_, &ReferenceServer::listenerCallback, this, &listener_);
  if (QUIC_FAILED(status)) {
    error = "ListenerOpen failed: " + hexStatus(status);
    return false;
  }
  const uint16_t algorithm = congestionControlOf(config_.congestionControl);
  if (QUIC_FAILED(status = api_->SetParam(listener_, QUIC_PARAM_LISTENER_CONGESTION_CONTROL,
                                          sizeof algorithm, &algorithm))) {
    error = "the engine refused congestion control " + config_.congestionControl + ": " +
            hexStatus(status);
    return false;
  }
  status =
      api_->ListenerStart(listener_, alpns_.data(), static_cast<uint32_t>(alpns_.size()), &addr);
  if (QUIC_FAILED(status)) {
    const std::string where = "UDP " + config_.address + " port " + std::to_string(config_.port);
    error = status == QUIC_STATUS_ADDRESS_IN_USE
                ? "cannot listen on " + where + ": the port is already in use"
                : "cannot listen on " + where + ": " + hexStatus(status);
    return false;
  }
  QUIC_ADDR bound;
  uint32_t size = sizeof bound;
  status = api_->GetParam(listener_, QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &size, &bound);
  if (QUIC_FAILED(status)) {
    error = "cannot read the listener's address: " + hexStatus(status);
    return false;
  }
  port_ = ntohs(bound.Ip.sa_family == AF_INET6 ? bound.Ipv6.sin6_port : bound.Ipv4.sin_port);
  return true;
}

QUIC_STATUS QUIC_API ReferenceServer::listenerCallback(HQUIC, void* context,
                                                       QUIC_LISTENER_EVENT* event) {
  if (event->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) return QUIC_STATUS_SUCCESS;
  try {
    return static_cast<ReferenceServer*>(context)->onNewConnection(event->NEW_CONNECTION.Connection,
                                                                   *event->NEW_CONNECTION.Info);
  } catch (...) {
    return QUIC_STATUS_OUT_OF_MEMORY;  // refuses the connection
  }
}

QUIC_STATUS ReferenceServer::onNewConnection(HQUIC handle, const QUIC_NEW_CONNECTION_INFO& info) {
  const uint64_t id = nextConnectionId_++;
  auto* connection = new ServerConnection(*this, handle, id);
  {
    std::lock_guard lock(mutex_);
    live_.emplace(id, connection);
  }
  api_->SetCallbackHandler(handle, reinterpret_cast<void*>(&ServerConnection::callback),
                           connection);
  if (QUIC_FAILED(api_->ConnectionSetConfiguration(handle, configuration_))) {
    // Accepted with a handler, so its SHUTDOWN_COMPLETE still frees it.
    connection->shutdown();
  } else if (events_.accepted) {
    events_.accepted(handle, info);
  }
  return QUIC_STATUS_SUCCESS;
}

void ReferenceServer::connectionEstablished(uint64_t id) {
  if (!closer_) return;
  std::uniform_int_distribution<uint32_t> pick(config_.closeAfterMinMs, config_.closeAfterMaxMs);
  std::unique_lock lock(mutex_);
  const std::chrono::milliseconds delay(pick(random_));
  lock.unlock();
  closer_->schedule(id, delay);
}

void ReferenceServer::closeAfterTime(uint64_t id) {
  // Under the lock: a listed connection has not reported its end, so its
  // handle is still open.
  std::lock_guard lock(mutex_);
  if (auto it = live_.find(id); it != live_.end()) it->second->shutdown();
}

void ReferenceServer::connectionClosed(uint64_t id, const std::string& summary) {
  if (summaries_) summaries_(summary);
  std::lock_guard lock(mutex_);
  live_.erase(id);
  if (live_.empty()) allClosed_.notify_all();
}

void ReferenceServer::stop() {
  if (!api_) return;
  if (listener_) {
    api_->ListenerClose(listener_);  // stops first; no NEW_CONNECTION after this
    listener_ = nullptr;
  }
  std::unique_lock lock(mutex_);
  for (auto& [id, connection] : live_) connection->shutdown();
  allClosed_.wait(lock, [this] { return live_.empty(); });
  lock.unlock();
  closer_.reset();  // no handshake can ask for it any more; joins its thread
  releaseEngine();
}

void ReferenceServer::releaseEngine() {
  if (!api_) return;
  if (listener_) api_->ListenerClose(listener_);
  if (configuration_) api_->ConfigurationClose(configuration_);
  // Returns once every connection's handle is closed.
  if (registration_) api_->RegistrationClose(registration_);
  MsQuicClose(api_);
  listener_ = configuration_ = registration_ = nullptr;
  api_ = nullptr;
  port_ = 0;
}

}  // namespace tavo::server
