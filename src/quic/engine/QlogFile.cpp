#include "QlogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavo::engine {

std::string QlogFile::fileName(const ngtcp2_cid& scid, bool server) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (size_t i = 0; i < scid.datalen; ++i) {
    name.push_back(kHex[scid.data[i] >> 4]);
    name.push_back(kHex[scid.data[i] & 0xf]);
  }
  return name + (server ? "_server.sqlog" : "_client.sqlog");
}

std::unique_ptr<QlogSink> QlogFile::open(const std::string& dir, const ngtcp2_cid& scid,
                                         bool server) {
  const std::string path = dir + "/" + fileName(scid, server);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) {
    std::fprintf(stderr, "tavoquic: cannot create qlog file %s: %s\n", path.c_str(),
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<QlogSink>(new QlogFile(file));
}

QlogFile::~QlogFile() { finish(); }

void QlogFile::record(const void* data, size_t length) {
  if (file_) std::fwrite(data, 1, length, file_);
}

void QlogFile::finish() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace tavo::engine
