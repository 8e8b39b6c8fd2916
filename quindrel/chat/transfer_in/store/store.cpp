#include "quindrel/chat/transfer_in/store/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/file_key/file_key.h"
#include "quindrel/chat/ranges/ranges.h"
#include "quindrel/chat/transfer_in/limits.h"
#include "quindrel/chat/transfer_in/state_file.h"

namespace quindrel::chat::transfer_in::store {

namespace fs = std::filesystem;

namespace {

constexpr size_t kNameComponent = 255;

void make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
}

bool write_all(int fd, const uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// Flushes a folder's entries (a rename or a new name in it) to the device.
bool sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

enum class Flush : uint8_t { No, Yes };

// The whole content through `tmp` in the same folder and a rename, so a crash leaves the old
// file or the new one. A state save is not flushed to the device (losing the newest save
// only loses progress); a placed file is, with its folder, before its part and state go.
bool replace_file(const fs::path& target, const fs::path& tmp, std::span<const uint8_t> bytes,
                  Flush flush = Flush::No) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool wrote = write_all(fd, bytes.data(), bytes.size(), 0) &&
                     (flush == Flush::No || ::fsync(fd) == 0);
  const bool closed = ::close(fd) == 0;
  if (!wrote || !closed) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (flush == Flush::Yes) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    return sync_folder(target.parent_path());
  }
  // Swapping with the old file and then removing it spares ext4 the write-out it starts for
  // a rename over an existing file; the name holds a whole file throughout either way.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// At most `most` bytes from the start of the file; none on any error.
std::optional<std::vector<uint8_t>> read_prefix(const fs::path& path, uint64_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), most));
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != n) return std::nullopt;
  return out;
}

bool sha256_equals(std::span<const uint8_t> content, const std::vector<uint8_t>& digest) {
  if (digest.size() != 32) return false;
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(content.data(), content.size(), md, &len, EVP_sha256(), nullptr) != 1)
    return false;
  return len == 32 && std::memcmp(md, digest.data(), 32) == 0;
}

// now - touched without overflow: touched_ms comes from a file.
int64_t idle_of(int64_t now, int64_t touched) {
  int64_t d = 0;
  if (__builtin_sub_overflow(now, touched, &d))
    return touched < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return d;
}

// Disk a held transfer may take: its announced size, or every frame at full length.
uint64_t reserved_by(const Part& p) {
  const uint64_t whole = uint64_t{p.total} * kFrameBytes;
  return p.size ? std::min(*p.size, whole) : whole;
}

uint32_t cap_of(TransferKind kind) {
  return kind == TransferKind::Image ? kMostImageFrames : kMostFileFrames;
}

bool pristine(const Part& p) { return p == Part{}; }

bool no_room(int err) { return err == ENOSPC || err == EDQUOT || err == EROFS; }

// Room a starved frame waits for: a good run of frames.
constexpr uint64_t kFrameRoom = uint64_t{kPairsPerRequest} * static_cast<uint64_t>(kFrameBytes);

// Complete, with what it takes to place it: a finished transfer still held was not placed.
bool placeable(const Part& p) {
  return p.size && p.total > 0 && p.count >= p.total && !(p.encrypted && !p.key);
}

// Counts the last frame missing again, so the transfer is asked on for it and placed anew
// when it comes.
void unfinish(Part& p) {
  const uint32_t last = p.total - 1;
  if (last < p.have.size() && p.have[last] != 0) {
    p.have[last] = 0;
    --p.count;
  }
}

}  // namespace

std::string placed_file_name(std::string_view id, const std::optional<std::string>& name) {
  std::string safe = envelope::safe_file_name(name ? *name : "file");
  const size_t budget = kNameComponent - (id.size() + 1);
  if (safe.size() > budget) {
    size_t cut = budget;
    while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
    safe.resize(cut);
  }
  return std::string(id) + "-" + safe;
}

std::shared_ptr<Store> Store::open(const fs::path& base,
                                   std::shared_ptr<const quindrel::protect::Protect> protect) {
  return std::shared_ptr<Store>(new Store(base, std::move(protect)));
}

Store::Store(const fs::path& base, std::shared_ptr<const quindrel::protect::Protect> p)
    : incoming_(base / kIncomingFolder),
      images_(base / kImagesFolder),
      files_(base / kFilesFolder),
      sent_keys_(transfer_out::SentKeys::open(base, p)),
      protect_(p ? std::move(p) : quindrel::protect::Protect::none()) {}

fs::path Store::state_path(std::string_view peer, std::string_view id) const {
  return incoming_ / std::string(peer) / (std::string(id) + ".state");
}
fs::path Store::part_path(std::string_view peer, std::string_view id) const {
  return incoming_ / std::string(peer) / (std::string(id) + ".part");
}

Part Store::load(std::string_view peer, std::string_view id) const {
  const auto bytes = read_prefix(state_path(peer, id), kMostStateFile + 1);
  if (!bytes) return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return decode_state(text, *protect_).value_or(Part{});
}

bool Store::save(std::string_view peer, std::string_view id, const Part& part) const {
  make_folder(incoming_ / std::string(peer));
  const std::string text = encode_state(part, *protect_);
  const fs::path state = state_path(peer, id);
  return replace_file(state, state.string() + ".tmp",
                      {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::optional<Part> Store::peek(std::string_view peer, std::string_view id) const {
  std::lock_guard lock(parts_mu_);
  const auto it = parts_.find(Key(peer, id));
  if (it == parts_.end()) return std::nullopt;
  return it->second;
}

Part& Store::entry(std::string_view peer, std::string_view id) {
  Key k(peer, id);
  auto it = parts_.find(k);
  if (it == parts_.end()) it = parts_.emplace(std::move(k), load(peer, id)).first;
  return it->second;
}

bool Store::room_for(std::string_view peer, uint64_t bytes) const {
  size_t mine = 0, all = 0;
  uint64_t reserved = 0;
  for (const auto& [k, p] : parts_) {
    if (p.total == 0) continue;
    ++all;
    if (k.first == peer) ++mine;
    reserved += reserved_by(p);
  }
  return mine < kMostPerPeer && all < kMostOverall && reserved + bytes <= kMostReserved;
}

Received Store::announce(std::string_view peer, std::string_view id, const Announced& a,
                         int64_t now_ms) {
  if (declined(id)) return Ignored{};
  if (a.size < 0) return Ignored{};
  const auto size = static_cast<uint64_t>(a.size);
  const uint64_t frames = frames_of(size);
  if (frames > cap_of(a.kind)) return Ignored{};
  if (!valid_name(peer) || !valid_name(id)) return Ignored{};
  Part copy;
  {
    std::lock_guard lock(parts_mu_);
    Part& p = entry(peer, id);
    if (p.total == 0) {
      if (!room_for(peer, size)) {
        if (pristine(p)) parts_.erase(Key(peer, id));
        return Ignored{};
      }
      p.total = static_cast<uint32_t>(frames);
      p.have.assign(frames, 0);
    }
    p.kind = a.kind;
    p.size = size;
    if (a.digest) p.digest = std::vector<uint8_t>(a.digest->begin(), a.digest->end());
    if (a.name) p.name = a.name;
    if (a.file_key) p.key = std::vector<uint8_t>(a.file_key->begin(), a.file_key->end());
    p.resumable = a.resumable;
    p.touched_ms = now_ms;
    p.paused = false;
    copy = p;
  }
  save(peer, id, copy);
  if (copy.count >= copy.total) return settle(peer, id);
  return Progress{copy.count, copy.total};
}

Received Store::piece(std::string_view peer, std::string_view id, const Frame& f, int64_t now_ms) {
  if (declined(id)) return Ignored{};
  if (f.n == 0 || f.n > cap_of(f.kind) || f.bytes.empty() || f.q >= f.n) return Ignored{};
  if (!valid_name(peer) || !valid_name(id)) return Ignored{};
  const size_t len = f.bytes.size();
  // The record is copied only when it is to be saved: its flag list may hold 40,000 bytes.
  std::optional<Part> copy;
  uint32_t count = 0, total = 0;
  bool sized = false, repeat = false;
  {
    std::lock_guard lock(parts_mu_);
    Part& p = entry(peer, id);
    if (p.total == 0) {
      if (!room_for(peer, uint64_t{f.n} * kFrameBytes)) {
        if (pristine(p)) parts_.erase(Key(peer, id));
        return Ignored{};
      }
      p.total = f.n;
      p.have.assign(f.n, 0);
      p.kind = f.kind;
    }
    if (p.total != f.n) return Ignored{};
    const bool last = f.q + 1 == p.total;
    const auto full = static_cast<size_t>(kFrameBytes);
    if (!last) {
      if (len != full) return Ignored{};
    } else if (p.size) {
      const uint64_t before = uint64_t{p.total - 1} * kFrameBytes;
      if (*p.size < before || *p.size - before != len || len > full) return Ignored{};
    } else if (len > full) {
      return Ignored{};
    }
    if (f.encrypted) p.encrypted = true;
    p.touched_ms = now_ms;
    p.paused = false;
    repeat = p.have[f.q] != 0;
    if (!repeat) {
      p.have[f.q] = 1;
      ++p.count;
    }
    if (p.count == p.total || p.count % kSaveEvery == 0) copy = p;
    count = p.count;
    total = p.total;
    sized = p.size.has_value();
  }
  if (!repeat) {
    const fs::path data = part_path(peer, id);
    int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
      make_folder(data.parent_path());
      fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    }
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
      if (!write_all(fd, f.bytes.data(), len, static_cast<off_t>(uint64_t{f.q} * kFrameBytes)))
        err = errno != 0 ? errno : EIO;
      if (::close(fd) != 0 && err == 0) err = errno;
    }
    if (err != 0) {
      // Not kept: the frame is missing again. A full or read-only disk starves the transfer
      // until there is room, then it is asked on at once.
      std::lock_guard lock(parts_mu_);
      if (auto it = parts_.find(Key(peer, id)); it != parts_.end()) {
        Part& p = it->second;
        if (f.q < p.have.size() && p.have[f.q] != 0) {
          p.have[f.q] = 0;
          --p.count;
        }
        if (no_room(err)) starved_.emplace(Key(peer, id), kFrameRoom);
      }
      return Ignored{};
    }
  }
  if (copy) save(peer, id, *copy);
  if (!sized || count < total) return Progress{count, total};
  return settle(peer, id);
}

Received Store::settle(std::string_view peer, std::string_view id) {
  if (!valid_name(peer) || !valid_name(id)) return Ignored{};
  Part copy;
  {
    std::lock_guard lock(parts_mu_);
    copy = entry(peer, id);
  }
  if (copy.encrypted && !copy.key) return Progress{copy.count, copy.total};
  uint64_t most = uint64_t{copy.total} * kFrameBytes;
  if (copy.size) most = std::min(most, *copy.size);
  auto content = read_prefix(part_path(peer, id), most);
  if (!content) return Ignored{};
  if (copy.encrypted &&
      !file_key::apply_file(*copy.key, id, *content, static_cast<size_t>(kFrameBytes)))
    return Ignored{};
  if (copy.digest && !sha256_equals(*content, *copy.digest)) {
    if (copy.restarts < kMostRestarts) {
      {
        std::lock_guard lock(parts_mu_);
        Part fresh;
        fresh.restarts = copy.restarts + 1;
        parts_[Key(peer, id)] = std::move(fresh);
      }
      forget(peer, id);
      return Corrupt{true};
    }
    decline(id);
    forget(peer, id);
    {
      std::lock_guard lock(parts_mu_);
      parts_.erase(Key(peer, id));
    }
    return Corrupt{false};
  }
  int err = 0;
  auto placed = place(peer, id, copy.kind, copy.name, *content, err);
  if (!placed) {
    // Kept whole; a full or read-only disk holds it until there is room for the file, then
    // its last frame is asked for and the placing runs again, without a restart.
    std::optional<Part> changed;
    {
      std::lock_guard lock(parts_mu_);
      if (auto it = parts_.find(Key(peer, id)); it != parts_.end()) {
        unfinish(it->second);
        if (no_room(err)) starved_[Key(peer, id)] = content->size() + kFrameRoom;
        changed = it->second;
      }
    }
    if (changed) save(peer, id, *changed);
    return Ignored{};
  }
  forget(peer, id);
  {
    std::lock_guard lock(parts_mu_);
    parts_.erase(Key(peer, id));
  }
  return Done{std::move(*placed), copy.total};
}

std::optional<fs::path> Store::place(std::string_view peer, std::string_view id,
                                     std::optional<TransferKind> kind,
                                     const std::optional<std::string>& name,
                                     std::span<const uint8_t> content, int& err) const {
  const fs::path path = kind == TransferKind::Image
                            ? images_ / std::string(peer) / (std::string(id) + ".jpg")
                            : files_ / placed_file_name(id, name);
  make_folder(path.parent_path());
  // The placed name may already fill a name component: the temporary is named by the id.
  errno = 0;
  if (!replace_file(path, path.parent_path() / ("." + std::string(id) + ".placing"), content,
                    Flush::Yes)) {
    err = errno != 0 ? errno : EIO;
    return std::nullopt;
  }
  return path;
}

void Store::forget(std::string_view peer, std::string_view id) const {
  const fs::path state = state_path(peer, id);
  ::unlink(part_path(peer, id).c_str());
  ::unlink(state.c_str());
  ::unlink((state.string() + ".tmp").c_str());
}

std::optional<ranges::Ranges> Store::missing(std::string_view peer, std::string_view id,
                                             size_t most) {
  if (!valid_name(peer) || !valid_name(id)) return std::nullopt;
  std::lock_guard lock(parts_mu_);
  Part& p = entry(peer, id);
  if (p.total == 0) {
    if (pristine(p)) parts_.erase(Key(peer, id));
    return std::nullopt;
  }
  return ranges::missing(p.have, p.total, most);
}

bool Store::in_progress(std::string_view peer, std::string_view id) {
  if (!valid_name(peer) || !valid_name(id)) return false;
  std::lock_guard lock(parts_mu_);
  Part& p = entry(peer, id);
  const bool going = p.total > 0 && p.count < p.total;
  if (pristine(p)) parts_.erase(Key(peer, id));
  return going;
}

bool Store::stop(std::string_view peer, std::string_view id) {
  const bool valid = valid_name(peer) && valid_name(id);
  bool known = false;
  if (valid) {
    std::lock_guard lock(parts_mu_);
    known = entry(peer, id).total > 0;
  }
  decline(id);
  if (valid) {
    forget(peer, id);
    std::lock_guard lock(parts_mu_);
    parts_.erase(Key(peer, id));
  }
  return known;
}

void Store::decline(std::string_view id) {
  std::lock_guard lock(declined_mu_);
  declined_.emplace_back(id);
  while (declined_.size() > kMostDeclined) declined_.pop_front();
}

bool Store::declined(std::string_view id) {
  std::lock_guard lock(declined_mu_);
  return std::find(declined_.begin(), declined_.end(), id) != declined_.end();
}

std::optional<fs::path> Store::keep_own(std::string_view peer, std::string_view id,
                                        TransferKind kind, const std::optional<std::string>& name,
                                        std::span<const uint8_t> content) {
  if (!valid_name(peer) || !valid_name(id)) return std::nullopt;
  int err = 0;
  return place(peer, id, kind, name, content, err);
}

void Store::load_all() {
  std::error_code ec;
  for (fs::directory_iterator peers(incoming_, ec), end; !ec && peers != end; peers.increment(ec)) {
    std::error_code kind_ec;
    if (!peers->is_directory(kind_ec)) continue;
    const std::string peer = peers->path().filename().string();
    if (!valid_name(peer)) continue;
    std::error_code inner;
    for (fs::directory_iterator files(peers->path(), inner), stop; !inner && files != stop;
         files.increment(inner)) {
      const std::string file = files->path().filename().string();
      constexpr std::string_view kEnding = ".state";
      if (file.size() <= kEnding.size() || !file.ends_with(kEnding)) continue;
      const std::string id = file.substr(0, file.size() - kEnding.size());
      if (!valid_name(id)) continue;
      std::lock_guard lock(parts_mu_);
      Key k(peer, id);
      if (parts_.contains(k)) continue;
      Part p = load(peer, id);
      // A run that ended before its finished file was placed: asked on like any other.
      if (placeable(p)) unfinish(p);
      parts_.emplace(std::move(k), std::move(p));
    }
  }
}

namespace {

// Whether the folder's file system has `bytes` free again.
bool room_at(const fs::path& folder, uint64_t bytes) {
  struct statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) return false;
  return uint64_t{v.f_bavail} * v.f_frsize >= bytes;
}

}  // namespace

std::vector<Need> Store::sweep(int64_t now_ms) {
  if (!loaded_.exchange(true)) load_all();
  std::vector<Need> needs;
  std::vector<Key> stale, unannounced;
  {
    std::lock_guard lock(parts_mu_);
    for (auto& [k, p] : parts_) {
      if (p.total == 0) continue;
      const int64_t idle = idle_of(now_ms, p.touched_ms);
      if (!p.size) {
        // Ours: frames whose announcement never came are not kept for ever.
        if (idle > kUnannouncedIdleMs) unannounced.push_back(k);
        continue;
      }
      if (p.count >= p.total) continue;
      if (idle > kStaleMs) {
        stale.push_back(k);
        continue;
      }
      // A transfer starved by a full disk waits, uncounted, for room, then is asked on at
      // once from where it stopped.
      bool resumed = false;
      if (auto st = starved_.find(k); st != starved_.end()) {
        if (!room_at(incoming_.parent_path(), st->second)) continue;
        starved_.erase(st);
        p.paused = false;
        p.asked.reset();
        resumed = true;
      }
      if (!p.resumable || p.paused) continue;
      auto gaps = ranges::missing(p.have, p.total, kPairsPerRequest);
      if (gaps.empty()) continue;
      bool ask = resumed;
      if (ask) {
        // Asked at once, whatever the pauses say.
      } else if (p.asked) {
        if (idle >= kQuickAskMs && gaps.front().first > p.asked->through) {
          ask = true;
        } else if (idle >= kSlowAskMs) {
          if (p.count <= p.asked->received_at_ask && p.asked->unanswered >= kMostUnanswered)
            p.paused = true;
          else
            ask = true;
        }
      } else {
        ask = idle >= kSlowAskMs;
      }
      if (!ask) continue;
      p.asked = asked_need(p.asked, gaps, p.count);
      p.touched_ms = now_ms;
      needs.push_back(Need{k.first, k.second, std::move(gaps), p.total});
    }
    // Each entry and its files go in one step under the lock: a frame arriving meanwhile
    // waits and starts afresh, instead of landing in a file that is then deleted.
    for (const auto& [peer, id] : stale) {
      decline(id);
      forget(peer, id);
      parts_.erase(Key(peer, id));
    }
    for (const auto& [peer, id] : unannounced) {
      forget(peer, id);
      parts_.erase(Key(peer, id));
    }
  }
  return needs;
}

}  // namespace quindrel::chat::transfer_in::store
