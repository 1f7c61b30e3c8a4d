#include "KeyLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace tavo::engine {
namespace {

void appendHex(std::string& out, const uint8_t* data, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xf]);
  }
}

}  // namespace

KeyLogSink* KeyLogFile::forPath(const std::string& path, std::string* why) {
  static std::mutex mutex;
  // Never freed: sessions on any loop may write until the process ends.
  static auto* files = new std::map<std::string, KeyLogSink*>;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = files->find(path);
  if (it != files->end()) return it->second;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // An existing file keeps its mode: secrets appended to it would be
    // readable by others.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = std::string("its mode ") + mode + " lets its group or others read or write it";
  } else {
    auto* sink = new KeyLogFile(fd);
    (*files)[path] = sink;
    return sink;
  }
  ::close(fd);
  return nullptr;
}

void KeyLogFile::secret(const char* label, const uint8_t* clientRandom, size_t randomLength,
                        const uint8_t* secret, size_t secretLength) {
  std::string line(label);
  line.push_back(' ');
  appendHex(line, clientRandom, randomLength);
  line.push_back(' ');
  appendHex(line, secret, secretLength);
  line.push_back('\n');
  // O_APPEND with one write keeps lines of concurrent sessions whole.
  if (::write(fd_, line.data(), line.size()) < 0) {
    // A full disk loses lines of a debugging aid; the connection goes on.
  }
}

}  // namespace tavo::engine
