/*
 * Keeps session tickets in memory under a host, port, protocol and trust key, bounded to
 * kMaxServers entries, and mirrors them to an optional file. setFile() loads an existing file,
 * merging its entries under the ones already held. Every put() or forget() that changes the map
 * rewrites the whole file through a temporary file and a rename. A file that does not look like
 * ours is refused and never written; a damaged one is ignored and replaced at the next save. One
 * mutex guards everything, and load() and save() expect their caller to hold it.
 */
#include "client/SessionTicketStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quicclient::client {
namespace {

// "TQTS", version 1, the entry count (4 bytes), then per entry the key
// (2-byte length) and the ticket (4-byte length); big-endian.
constexpr char kMagic[4] = {'T', 'Q', 'T', 'S'};
constexpr uint8_t kVersion = 1;
constexpr size_t kMaxKey = 1024;
constexpr size_t kMaxFile = 4 << 20;

// Appends the low width bytes of value, most significant first: putNumber(out, 0x0102, 2) appends
// 0x01 then 0x02.
void putNumber(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool number(int width, uint64_t* out) {
    // Compares against the bytes left, so nothing can overflow; a short read fails without moving
    // the cursor.
    if (bytes_.size() - at_ < size_t(width)) return false;
    *out = 0;
    // Example: bytes 00 00 01 02 read with width 4 give 258.
    for (int i = 0; i < width; ++i) *out = (*out << 8) | bytes_[at_++];
    return true;
  }
  bool block(size_t n, const uint8_t** out) {
    if (bytes_.size() - at_ < n) return false;
    *out = bytes_.data() + at_;
    at_ += n;
    return true;
  }
  [[nodiscard]] bool done() const { return at_ == bytes_.size(); }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
};

enum class FileState { Missing, Ours, Damaged, Foreign };

// Reads path without following a link; Foreign for anything that is not a
// regular file of at most kMaxFile bytes starting with our magic and version.
FileState readFile(const std::string& path, std::vector<uint8_t>* bytes) {
  // O_NOFOLLOW makes a symlink fail to open rather than be followed; O_NONBLOCK keeps a FIFO from
  // blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // Any error other than a missing file makes it Foreign, so it is never overwritten.
  if (fd < 0) return errno == ENOENT ? FileState::Missing : FileState::Foreign;
  struct stat st {};
  FileState state = FileState::Foreign;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxFile) {
    bytes->resize(size_t(st.st_size));
    size_t got = 0;
    // Stops at end of file or an error; a short result is left for the parser to judge.
    while (got < bytes->size()) {
      const ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    bytes->resize(got);
    // Needs the four magic bytes plus the version byte; kMagic has no terminator, so sizeof kMagic
    // is 4.
    const bool ours = got >= sizeof kMagic + 1 && memcmp(bytes->data(), kMagic, 4) == 0 &&
                      (*bytes)[4] == kVersion;
    // Damaged is never returned here: load() decides damage by parsing a file with our header.
    state = ours ? FileState::Ours : FileState::Foreign;
  }
  ::close(fd);
  return state;
}

}  // namespace

std::string SessionTicketStore::keyFor(const std::string& host, uint16_t port,
                                       const std::string& alpn, const std::string& trust) {
  // Example: host h, port 443, alpn a, trust t give h:443/a|t.
  return host + ":" + std::to_string(port) + "/" + alpn + "|" + trust;
}

void SessionTicketStore::warn(const std::string& text) const {
  if (warn_) warn_(text);
}

void SessionTicketStore::setFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  path_ = path;
  // A new path gets a fresh chance, even one refused before.
  fileRefused_ = false;
  if (!path_.empty()) load();
}

void SessionTicketStore::load() {
  std::vector<uint8_t> bytes;
  const FileState state = readFile(path_, &bytes);
  if (state == FileState::Missing) return;
  if (state == FileState::Foreign) {
    fileRefused_ = true;
    warn("Session ticket file " + path_ +
         " is not a ticket file (or not a regular file); it is left alone and not used");
    return;
  }
  Reader r(bytes);
  const uint8_t* head = nullptr;
  uint64_t count = 0;
  std::map<std::string, Entry> found;
  // The header, already checked by readFile, is skipped; a count above kMaxServers counts as
  // damage.
  bool whole = r.block(sizeof kMagic + 1, &head) && r.number(4, &count) && count <= kMaxServers;
  for (uint64_t i = 0; whole && i < count; ++i) {
    uint64_t keyLength = 0, ticketLength = 0;
    const uint8_t* key = nullptr;
    const uint8_t* ticket = nullptr;
    // Empty or oversized keys and tickets count as damage, the same limits put() enforces.
    whole = r.number(2, &keyLength) && keyLength > 0 && keyLength <= kMaxKey &&
            r.block(keyLength, &key) && r.number(4, &ticketLength) && ticketLength > 0 &&
            ticketLength <= kMaxTicket && r.block(ticketLength, &ticket);
    if (whole) {
      found[std::string(reinterpret_cast<const char*>(key), keyLength)] =
          Entry{Ticket(ticket, ticket + ticketLength), 0};
    }
  }
  // All or nothing: a bad entry or trailing bytes discard every entry read.
  if (!whole || !r.done()) {
    warn("Session ticket file " + path_ + " is damaged; it is ignored and will be replaced");
    return;
  }
  for (auto& [key, entry] : found) {
    // Tickets already in memory win; file entries get later arrival numbers, so they count as
    // newer.
    if (tickets_.count(key) == 0) {
      entry.age = ++arrivals_;
      tickets_.emplace(key, std::move(entry));
    }
  }
}

void SessionTicketStore::save() {
  // No path, or a refused file: the tickets live in memory only.
  if (path_.empty() || fileRefused_) return;
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  out.push_back(kVersion);
  putNumber(out, tickets_.size(), 4);
  for (const auto& [key, entry] : tickets_) {
    putNumber(out, key.size(), 2);
    out.insert(out.end(), key.begin(), key.end());
    putNumber(out, entry.ticket.size(), 4);
    out.insert(out.end(), entry.ticket.begin(), entry.ticket.end());
  }
  // mkstemp creates the file with mode 0600 whatever the umask.
  std::string temp = path_ + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    warn("Cannot write session ticket file " + path_ + ": " + std::strerror(errno));
    return;
  }
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  // No fsync: it would hold the engine's worker (and the echo it is about to
  // deliver) for milliseconds. A power cut may cost the file, which is then
  // damaged or gone: ignored, and a full handshake once.
  const bool written = done == out.size();
  ::close(fd);
  // rename replaces whatever is at the path, a link included, without
  // following it.
  if (!written || std::rename(temp.c_str(), path_.c_str()) != 0) {
    // On any failure the temporary file is removed and the old file stays as it was.
    warn("Cannot write session ticket file " + path_ + ": " + std::strerror(errno));
    ::unlink(temp.c_str());
  }
}

std::optional<SessionTicketStore::Ticket> SessionTicketStore::find(const std::string& key) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = tickets_.find(key);
  if (it == tickets_.end()) return std::nullopt;
  return it->second.ticket;
}

void SessionTicketStore::put(const std::string& key, Ticket ticket) {
  // Bad input is dropped silently, so every stored ticket passes the loader's limits.
  if (ticket.empty() || ticket.size() > kMaxTicket || key.empty() || key.size() > kMaxKey) return;
  std::lock_guard<std::mutex> hold(lock_);
  tickets_[key] = Entry{std::move(ticket), ++arrivals_};
  // Evicts the smallest age, the least recently put; a put of an existing key renews its age.
  if (tickets_.size() > kMaxServers) {
    auto oldest = tickets_.begin();
    for (auto it = tickets_.begin(); it != tickets_.end(); ++it)
      if (it->second.age < oldest->second.age) oldest = it;
    tickets_.erase(oldest);
  }
  // Rewrites the whole file on every put, under the lock.
  save();
}

void SessionTicketStore::forget(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  if (tickets_.erase(key) > 0) save();
}

bool SessionTicketStore::forgetFailed(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  if (tickets_.erase(key) > 0) save();
  // Bounded like the tickets: past it, a server may be warned about again.
  if (failed_.size() >= 4 * kMaxServers) failed_.clear();
  // True only the first time key fails since failed_ was last cleared.
  return failed_.insert(key).second;
}

}  // namespace quicclient::client
