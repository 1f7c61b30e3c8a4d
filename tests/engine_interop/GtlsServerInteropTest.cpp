// Our engine's client against Debian's ngtcp2 example HTTP/3 server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "CertificateStore.h"
#include "ChildProcess.h"
#include "ClientConnection.h"
#include "ClientSession.h"
#include "Http3Client.h"
#include "LoopbackPorts.h"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using server::ClientConnection;
using server::ClientOptions;
using server::ClientSession;

std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class GtlsServerInterop : public ::testing::Test {
 protected:
  static constexpr size_t kFileSize = 1 << 20;

  void SetUp() override {
    program_ = findProgram("gtlsserver");
    if (program_.empty()) GTEST_SKIP() << "gtlsserver not installed (Debian package ngtcp2-server)";
    char tmpl[] = "/tmp/tavo-interop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string error;
    ASSERT_TRUE(server::CertificateStore(dir_ + "/certs").ensure(certs_, error)) << error;
    std::filesystem::create_directory(dir_ + "/htdocs");
    std::mt19937 rng(2024);
    file_.resize(kFileSize);
    for (auto& b : file_) b = static_cast<uint8_t>(rng());
    std::ofstream(dir_ + "/htdocs/blob", std::ios::binary)
        .write(reinterpret_cast<const char*>(file_.data()),
               static_cast<std::streamsize>(kFileSize));
  }
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts gtlsserver on a free loopback port, optionally losing packets.
  void startServer(const std::string& loss = "") {
    port_ = LoopbackPorts::freeUdpPort();
    std::vector<std::string> argv = {program_, "-q", "--htdocs", dir_ + "/htdocs"};
    if (!loss.empty()) {
      argv.insert(argv.end(), {"--tx-loss", loss, "--rx-loss", loss});
    }
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port_), certs_.keyFile, certs_.certFile});
    server_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(server_->start(argv, dir_ + "/gtlsserver.log"));
    ASSERT_TRUE(LoopbackPorts::waitUdpBound(port_, 5000)) << "gtlsserver did not bind";
  }

  ClientOptions h3Options() {
    ClientOptions o;
    o.alpns = {"h3"};
    o.caFile = certs_.caFile;
    return o;
  }

  std::string program_;
  std::string dir_;
  server::CertificatePaths certs_;
  std::vector<uint8_t> file_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(GtlsServerInterop, HandshakeSelectsH3AndValidatesTheServerCertificate) {
  startServer();
  {
    ClientSession session;
    std::string error;
    ASSERT_TRUE(session.open(h3Options(), error)) << error;
    ClientConnection c(session);
    ASSERT_TRUE(c.connect("127.0.0.1", port_, 20s));
    EXPECT_EQ(c.alpn(), "h3");
  }
  // Without our CA the same server must be refused, never reported connected.
  ClientOptions untrusted = h3Options();
  untrusted.caFile.clear();
  ClientSession session;
  std::string error;
  ASSERT_TRUE(session.open(untrusted, error)) << error;
  ClientConnection c(session);
  EXPECT_FALSE(c.connect("127.0.0.1", port_, 20s));
  EXPECT_TRUE(c.waitClosed(20s));
  EXPECT_FALSE(c.connected());
}

TEST_F(GtlsServerInterop, DownloadsAFileByteExactOverHttp3) {
  for (const std::string loss : {"", "0.05"}) {
    SCOPED_TRACE(loss.empty() ? "no loss" : "loss " + loss);
    startServer(loss);
    ClientSession session;
    std::string error;
    ASSERT_TRUE(session.open(h3Options(), error)) << error;
    Http3Client client(session);
    ASSERT_TRUE(client.connect("127.0.0.1", port_, 30s));
    const std::string authority = "localhost:" + std::to_string(port_);
    const auto response = client.get(authority, "/blob", 120s);
    ASSERT_TRUE(response) << "no complete, well-formed reply";
    EXPECT_EQ(response->status, 200);
    ASSERT_EQ(response->body.size(), file_.size());
    EXPECT_TRUE(response->body == file_) << "body differs from the file";

    const auto missing = client.get(authority, "/no-such-file", 30s);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
  }
}

}  // namespace
}  // namespace tavo::test
