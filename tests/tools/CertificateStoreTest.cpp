#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CertificateStore.h"

namespace fs = std::filesystem;
using tavo::server::CertificatePaths;
using tavo::server::CertificateStore;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class CertificateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-certs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  gnutls_x509_crt_t load(const std::string& path) {
    const std::string pem = readAll(path);
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                     static_cast<unsigned>(pem.size())};
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM), 0) << path;
    return crt;
  }

  std::string dir_;
};

TEST_F(CertificateStoreTest, GeneratesServerCertificateThatVerifiesAgainstItsCa) {
  CertificatePaths paths;
  std::string error;
  ASSERT_TRUE(CertificateStore(dir_ + "/state").ensure(paths, error)) << error;
  EXPECT_TRUE(CertificateStore::checkLoadable(paths.certFile, paths.keyFile, error)) << error;

  struct stat st {};
  ASSERT_EQ(stat(paths.keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "private key readable by others";

  gnutls_x509_crt_t server = load(paths.certFile);
  gnutls_x509_crt_t ca = load(paths.caFile);
  unsigned status = 1;
  ASSERT_EQ(gnutls_x509_crt_verify(server, &ca, 1, 0, &status), 0);
  EXPECT_EQ(status, 0u) << "chain does not verify";
  EXPECT_TRUE(gnutls_x509_crt_check_hostname(server, "localhost"));
  EXPECT_FALSE(gnutls_x509_crt_check_hostname(server, "example.com"));
  const unsigned char v4[4] = {127, 0, 0, 1};
  const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(gnutls_x509_crt_check_ip(server, v4, 4, 0));
  EXPECT_TRUE(gnutls_x509_crt_check_ip(server, v6, 16, 0));
  // The server certificate must not be usable as a CA.
  EXPECT_EQ(gnutls_x509_crt_get_ca_status(server, nullptr), 0);
  gnutls_x509_crt_deinit(server);
  gnutls_x509_crt_deinit(ca);
}

TEST_F(CertificateStoreTest, ReusesACompleteSetAndRegeneratesAnIncompleteOne) {
  CertificatePaths first, second, third;
  std::string error;
  CertificateStore store(dir_);
  ASSERT_TRUE(store.ensure(first, error)) << error;
  const std::string cert = readAll(first.certFile);
  ASSERT_TRUE(store.ensure(second, error)) << error;
  EXPECT_EQ(readAll(second.certFile), cert);

  fs::remove(first.keyFile);
  ASSERT_TRUE(store.ensure(third, error)) << error;
  EXPECT_NE(readAll(third.certFile), cert);
  EXPECT_TRUE(CertificateStore::checkLoadable(third.certFile, third.keyFile, error)) << error;
}

TEST_F(CertificateStoreTest, RejectsUnreadableOrMismatchedFilesWithTheFileName) {
  CertificatePaths a, b;
  std::string error;
  ASSERT_TRUE(CertificateStore(dir_ + "/a").ensure(a, error)) << error;
  ASSERT_TRUE(CertificateStore(dir_ + "/b").ensure(b, error)) << error;
  std::ofstream(dir_ + "/garbage.pem") << "not a certificate\n";

  struct Case {
    std::string cert, key, mustMention;
  } cases[] = {
      {dir_ + "/missing.pem", a.keyFile, "missing.pem"},
      {a.certFile, dir_ + "/missing-key.pem", "missing-key.pem"},
      {dir_ + "/garbage.pem", a.keyFile, "garbage.pem"},
      {a.certFile, b.keyFile, a.certFile},  // key of another certificate
  };
  for (const Case& c : cases) {
    error.clear();
    EXPECT_FALSE(CertificateStore::checkLoadable(c.cert, c.key, error)) << c.cert << " " << c.key;
    EXPECT_NE(error.find(c.mustMention), std::string::npos) << error;
  }
}

TEST_F(CertificateStoreTest, ReportsAStateDirectoryThatCannotBeCreated) {
  std::ofstream(dir_ + "/file") << "x";
  CertificatePaths paths;
  std::string error;
  EXPECT_FALSE(CertificateStore(dir_ + "/file/sub").ensure(paths, error));
  EXPECT_NE(error.find("state directory"), std::string::npos) << error;
}

}  // namespace
