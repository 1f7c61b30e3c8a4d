#include "common/util/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "common/util/GlobalState.h"

namespace xr::common::util {

namespace fs = std::filesystem;

namespace {

// "<name>_YYYYMMDD_HHMMSS_uuuuuu" from a file's last-write time, local time.
std::string rotationStem(const std::string& name, fs::file_time_type writeTime) {
  const auto sys = std::chrono::file_clock::to_sys(writeTime);
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(sys.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32] = {};
  std::strftime(stamp, 17, "%Y%m%d_%H%M%S_", &local);
  std::snprintf(stamp + 16, 7, "%06lld", micros - static_cast<long long>(seconds) * 1000000);
  return name + "_" + stamp;
}

}  // namespace

std::shared_ptr<Logger> Logger::getLogger(const std::string& name, const fs::path& directory) {
  const std::string key = (directory / name).string();
  std::lock_guard<std::mutex> guard(loggerRegistryMutex);
  auto found = loggerRegistry.find(key);
  if (found != loggerRegistry.end()) return found->second;
  auto logger = std::make_shared<Logger>(name.c_str(), directory.string().c_str());
  loggerRegistry.emplace(key, logger);
  return logger;
}

Logger::Logger(const char* name, const char* directory)
    : name(name), directory(directory), stampBuffer(new char[kStampLength + 1]()) {
  if (this->directory.is_relative()) this->directory = fs::absolute(this->directory);
  openLogFile();
}

Logger::~Logger() {
  if (fd >= 0) ::close(fd);
}

std::string Logger::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list measure;
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

void Logger::flush() { std::lock_guard<std::recursive_mutex> guard(lock); }

void Logger::setLevel(LogLevel level) { threshold.store(level, std::memory_order_relaxed); }

void Logger::setConsoleOutput(bool on) { consoleOutput.store(on, std::memory_order_relaxed); }

void Logger::openLogFile() {
  if (!fs::exists(directory)) fs::create_directories(directory);
  filePath = directory / name;
  filePath.replace_extension(".log");
  if (fs::exists(filePath)) {
    const std::string stem = rotationStem(name, fs::last_write_time(filePath));
    fs::path rotated = filePath;
    rotated.replace_filename(stem);
    rotated.replace_extension(".log");
    // Two rotations within one microsecond stamp (or a file left by hand)
    // must not overwrite an earlier log: pick the first free variant.
    for (int n = 1; fs::exists(rotated); ++n) {
      rotated.replace_filename(stem + "-" + std::to_string(n));
      rotated.replace_extension(".log");
    }
    fs::rename(filePath, rotated);
  }
  // Append mode: each entry lands at the file's end even if someone else
  // truncated or appended to it meanwhile.
  fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  firstEntry = true;
}

const char* Logger::timestamp() {
  const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::strftime(stampBuffer.get(), kStampPrefixLength + 1, kStampFormat, &local);
  std::snprintf(stampBuffer.get() + kStampPrefixLength, kStampLength - kStampPrefixLength + 1,
                "%06lld", micros - static_cast<long long>(seconds) * 1000000);
  return stampBuffer.get();
}

const char* Logger::levelName(uint32_t level) {
  switch (level) {
    case VERB:
      return "VERB";
    case DEBG:
      return "DEBG";
    case INFO:
      return "INFO";
    case WARN:
      return "WARN ";
    case ERR:
      return "ERR ";
    default:
      return "    ";
  }
}

std::string Logger::header(const char* tag, uint32_t level) {
  std::string text = "[";
  text += timestamp();
  text += "][";
  text += tag;
  text += "][";
  text += levelName(level);
  text += "] ";
  return text;
}

void Logger::log(const char* tag, LogLevel level, const std::string& message) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (threshold.load(std::memory_order_relaxed) > static_cast<uint32_t>(level)) return;
  const bool console = consoleOutput.load(std::memory_order_relaxed);
  // Up to the first NUL, as the message is a C text to its readers.
  const size_t length = std::strlen(message.c_str());

  // The separator belongs to the entry it starts, so the file never ends in
  // a newline and every write adds exactly one whole entry.
  std::string entry = firstEntry ? "" : "\n";
  firstEntry = false;
  entry += header(tag, level);
  entry.append(message.data(), length);
  writeToFile(entry);

  if (console) {
    std::fputc('\n', stdout);
    std::fputs(header(tag, level).c_str(), stdout);
    std::fwrite(message.data(), 1, length, stdout);
  }
}

void Logger::writeToFile(const std::string& entry) {
  if (fd < 0) return;
  size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // a full disk or a lost file: the entry is dropped, as documented
    }
  }
}

}  // namespace xr::common::util
