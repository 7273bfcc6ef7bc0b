// Checkpoint files on disk: read where they lie, written so that the last
// good file is never lost, and one writer per path.
//
// A file is a serialization stream (see checkpoint_stream.h) followed by a
// trailer that holds the format version and the XXH3 hash of the stream:
//   "\ncorvath checkpoint 002 xxh3 0123456789abcdef\n"
// The trailer tells a truncated or damaged file from a whole one; what keeps
// a crafted file harmless is the stream reader, not the hash, which anyone
// can recompute. A file written with a key has, between the stream and the
// trailer, a line with the keyed hash of the stream:
//   "\ncorvath hmac-sha256 <64 hex digits>"
// which this code finds and hands over, and R checks (the key never reaches
// this code). A stream's last bytes are its end marker, never such a line.
//
// A write goes to a new temporary file of its own in the target's directory
// (random name, O_EXCL | O_NOFOLLOW), checks every write, syncs the file,
// reads it back, and only then renames it over the target and syncs the
// directory. Any failure leaves the target as it was and removes only that
// temporary.
#ifndef CORVATH_CORE_CHECKPOINT_FILE_H
#define CORVATH_CORE_CHECKPOINT_FILE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/file.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/files/checkpoint_stream.h"
#include "core/files/inputs_hash.h"

#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace corvathlib {
namespace core {

// The few calls that Windows spells otherwise. There, a path has no lock
// (PathLock holds nothing) and a directory is not synced.
namespace sys {
#ifdef _WIN32
inline ssize_t pread(int fd, void* into, std::size_t n, std::int64_t at) {
  if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
  return _read(fd, into, static_cast<unsigned>(n));
}
inline int fsync(int fd) { return _commit(fd); }
inline int rename(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = EACCES;
  return -1;
}
#else
inline ssize_t pread(int fd, void* into, std::size_t n, std::int64_t at) {
  return ::pread(fd, into, n, static_cast<off_t>(at));
}
inline int fsync(int fd) { return ::fsync(fd); }
inline int rename(const char* from, const char* to) { return ::rename(from, to); }
#endif
}  // namespace sys

// A failure of the file system (a full disk, a size limit, a permission);
// what() names the file and the system's reason.
class CheckpointFileError : public std::exception {
 public:
  CheckpointFileError(const std::string& what, const std::string& path, int error)
      : message_(what + " " + path + ": " + std::strerror(error)) {}
  explicit CheckpointFileError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A path whose lock another run or resume holds; owner() is what that process
// wrote into the lock file ("pid 123 on host"), or empty.
class CheckpointLockHeld : public std::exception {
 public:
  explicit CheckpointLockHeld(std::string owner) : owner_(std::move(owner)) {}
  const char* what() const noexcept override { return "checkpoint path in use"; }
  const std::string& owner() const noexcept { return owner_; }

 private:
  std::string owner_;
};

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes the descriptor and returns close()'s result.
  int close() {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// ---- The trailer -----------------------------------------------------------

constexpr std::size_t kTrailerLength = 46;

inline std::string checkpoint_trailer(int version, std::uint64_t hash) {
  char text[64];
  std::snprintf(text, sizeof text, "\ncorvath checkpoint %03d xxh3 %s\n", version,
                hex64(hash).c_str());
  return text;
}

// The version and hash of a trailer, or false when `text` is not one.
inline bool parse_trailer(const char* text, std::size_t n, int& version,
                          std::uint64_t& hash) {
  static const char head[] = "\ncorvath checkpoint ";
  if (n != kTrailerLength || std::memcmp(text, head, sizeof head - 1) != 0) return false;
  const char* p = text + sizeof head - 1;
  version = 0;
  for (int k = 0; k < 3; ++k, ++p) {
    if (*p < '0' || *p > '9') return false;
    version = version * 10 + (*p - '0');
  }
  if (std::memcmp(p, " xxh3 ", 6) != 0) return false;
  p += 6;
  hash = 0;
  for (int k = 0; k < 16; ++k, ++p) {
    int digit = 0;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (*p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
    } else {
      return false;
    }
    hash = (hash << 4) | static_cast<std::uint64_t>(digit);
  }
  return *p == '\n';
}

// ---- The keyed hash's line -------------------------------------------------

constexpr std::size_t kMacLineLength = 85;

inline bool is_lower_hex(const char* p, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (!((p[k] >= '0' && p[k] <= '9') || (p[k] >= 'a' && p[k] <= 'f'))) return false;
  }
  return true;
}

// The line of a keyed hash given as 64 lowercase hex digits.
inline std::string mac_line(const std::string& hex) {
  if (hex.size() != 64 || !is_lower_hex(hex.data(), 64)) {
    throw CheckpointFileError("a keyed hash must be 64 lowercase hex digits");
  }
  return "\ncorvath hmac-sha256 " + hex;
}

// The hex digits of the line at `text` (kMacLineLength bytes), or false when
// it is not one.
inline bool parse_mac_line(const char* text, std::string& hex) {
  static const char head[] = "\ncorvath hmac-sha256 ";
  if (std::memcmp(text, head, sizeof head - 1) != 0) return false;
  if (!is_lower_hex(text + sizeof head - 1, 64)) return false;
  hex.assign(text + sizeof head - 1, 64);
  return true;
}

// Where the stream of a file of `size` bytes ends, from its last bytes:
// `trailer` (kTrailerLength) and `before` (the kMacLineLength bytes before
// it, or null when the file is shorter). Sets the stream's expected hash and
// the keyed hash's digits (empty when there is none).
inline std::uint64_t stream_length(std::uint64_t size, const char* trailer,
                                   const char* before, int version,
                                   std::uint64_t& expected, std::string& mac) {
  int found_version = 0;
  if (!parse_trailer(trailer, kTrailerLength, found_version, expected)) {
    throw CheckpointFormatError(
        "does not end in a checkpoint trailer: it is truncated or not a checkpoint");
  }
  if (found_version != version) {
    throw CheckpointFormatError("has format version " + std::to_string(found_version) +
                                "; this version of corvath reads version " +
                                std::to_string(version));
  }
  std::uint64_t body = size - kTrailerLength;
  mac.clear();
  if (before != nullptr && parse_mac_line(before, mac)) body -= kMacLineLength;
  return body;
}

// ---- Reading ---------------------------------------------------------------

// Reads a file descriptor from where it stands and hashes every byte it gives.
class HashingFileSource : public ByteSource {
 public:
  HashingFileSource(int fd, const std::string& path) : fd_(fd), path_(path) {}
  std::size_t read(void* into, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, into, n);
      if (got >= 0) {
        hash_.add(into, static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) throw CheckpointFileError("cannot read", path_, errno);
    }
  }
  // Reads and hashes what is left of the first `total` bytes.
  void drain(std::uint64_t total, std::uint64_t taken) {
    std::vector<unsigned char> block(1u << 16);
    while (taken < total) {
      std::size_t want = block.size();
      if (total - taken < want) want = static_cast<std::size_t>(total - taken);
      const std::size_t got = read(block.data(), want);
      if (got == 0) return;
      taken += got;
    }
  }
  std::uint64_t hash() const { return hash_.value(); }

 private:
  int fd_;
  const std::string& path_;
  StreamHash hash_;
};

// Opens an existing regular file for reading, never through a symbolic link
// and without blocking on a FIFO; its size in `size`.
inline FileDescriptor open_checkpoint(const std::string& path, std::uint64_t& size) {
  FileDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_BINARY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT) throw CheckpointFormatError("does not exist");
    if (error == ELOOP) {
      throw CheckpointFormatError("is a symbolic link; give the file it points to");
    }
    throw CheckpointFormatError(std::string("cannot be opened: ") + std::strerror(error));
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    throw CheckpointFormatError(std::string("cannot be read: ") + std::strerror(errno));
  }
  if (S_ISDIR(info.st_mode)) throw CheckpointFormatError("is a directory, not a file");
  if (!S_ISREG(info.st_mode)) throw CheckpointFormatError("is not a regular file");
  size = static_cast<std::uint64_t>(info.st_size);
  return fd;
}

// Reads the checkpoint at `path` into `builder`: the trailer first, then the
// stream, checked as it is read, and its hash. Problems of the file itself
// are CheckpointFormatError; a read that fails is CheckpointFileError. The
// keyed hash's digits, if the file has them, go to `mac`.
template <typename Builder>
void read_checkpoint_file(const std::string& path, int version, Builder& builder,
                          std::string* mac = nullptr) {
  std::uint64_t size = 0;
  FileDescriptor fd = open_checkpoint(path, size);
  if (size <= kTrailerLength) {
    throw CheckpointFormatError(
        "is too short to be a checkpoint: it is truncated or not a checkpoint");
  }
  // The trailer and the bytes before it that may be a keyed hash's line.
  const std::size_t tail_length =
      size >= kTrailerLength + kMacLineLength ? kTrailerLength + kMacLineLength
                                              : kTrailerLength;
  char tail[kTrailerLength + kMacLineLength];
  std::size_t have = 0;
  while (have < tail_length) {
    const ssize_t got = sys::pread(fd.get(), tail + have, tail_length - have,
                                   static_cast<std::int64_t>(size - tail_length + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw CheckpointFileError("cannot read", path, errno);
    if (got == 0) throw CheckpointFormatError("is truncated");
    have += static_cast<std::size_t>(got);
  }
  std::uint64_t expected = 0;
  std::string digits;
  const std::uint64_t body =
      stream_length(size, tail + tail_length - kTrailerLength,
                    tail_length > kTrailerLength ? tail : nullptr, version, expected, digits);
  if (mac != nullptr) *mac = digits;
#ifndef _WIN32
  // The descriptor is a plain file: reads block as usual.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
#endif
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    throw CheckpointFileError("cannot read", path, errno);
  HashingFileSource source(fd.get(), path);
  try {
    read_checkpoint_stream(source, body, builder);
  } catch (const CheckpointFormatError&) {
    // A damaged file is called damaged, whatever its damage looks like.
    const off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
    if (at >= 0) source.drain(body, static_cast<std::uint64_t>(at));
    if (at < 0 || source.hash() != expected) {
      throw CheckpointFormatError("is damaged: its checksum does not match its contents");
    }
    throw;
  }
  if (source.hash() != expected) {
    throw CheckpointFormatError("is damaged: its checksum does not match its contents");
  }
}

// The same for a checkpoint held in memory (`size` bytes at `data`): its hash
// is checked before its stream is read.
template <typename Builder>
void read_checkpoint_memory(const unsigned char* data, std::uint64_t size, int version,
                            Builder& builder, std::string* mac = nullptr) {
  if (size <= kTrailerLength) {
    throw CheckpointFormatError(
        "is too short to be a checkpoint: it is truncated or not a checkpoint");
  }
  const char* text = reinterpret_cast<const char*>(data);
  std::uint64_t expected = 0;
  std::string digits;
  const std::uint64_t body = stream_length(
      size, text + size - kTrailerLength,
      size >= kTrailerLength + kMacLineLength ? text + size - kTrailerLength - kMacLineLength
                                              : nullptr,
      version, expected, digits);
  if (mac != nullptr) *mac = digits;
  StreamHash hash;
  hash.add(data, static_cast<std::size_t>(body));
  if (hash.value() != expected) {
    throw CheckpointFormatError("is damaged: its checksum does not match its contents");
  }
  MemorySource source(data, static_cast<std::size_t>(body));
  read_checkpoint_stream(source, body, builder);
}

// The whole of the checkpoint file `path`, opened as the reader opens it (no
// symbolic link, a regular file), into storage of `allocate(n)`.
template <typename Allocate>
void read_whole_file(const std::string& path, Allocate allocate) {
  std::uint64_t size = 0;
  FileDescriptor fd = open_checkpoint(path, size);
#ifndef _WIN32
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
#endif
  unsigned char* into = allocate(size);
  std::uint64_t have = 0;
  while (have < size) {
    std::uint64_t want = size - have;
    if (want > (1u << 30)) want = 1u << 30;
    const ssize_t got = sys::pread(fd.get(), into + have, static_cast<std::size_t>(want),
                                   static_cast<std::int64_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw CheckpointFileError("cannot read", path, errno);
    if (got == 0) throw CheckpointFormatError("is truncated");
    have += static_cast<std::uint64_t>(got);
  }
}

// ---- Writing ---------------------------------------------------------------

inline std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file beside `target` under a random name, that only this object
// writes and, unless it has been renamed over the target, removes.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) : target_(target), buffer_() {
    buffer_.reserve(kBuffer);
    std::random_device random;
    for (int attempt = 0; fd_.get() < 0; ++attempt) {
      const std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) ^
                                static_cast<std::uint64_t>(random());
      path_ = directory_of(target) + "/." + base_name(target) + "." + hex64(tag) + ".tmp";
      fd_ = FileDescriptor(
          ::open(path_.c_str(),
                 O_WRONLY | O_BINARY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd_.get() >= 0) break;
      const int error = errno;
      if (error != EEXIST || attempt >= 16) {
        path_.clear();
        throw CheckpointFileError("cannot create a temporary file beside", target, error);
      }
    }
  }
  ~TemporaryFile() {
    fd_.close();
    if (!path_.empty() && !renamed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }

  void write(const void* bytes, std::size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    if (buffer_.size() + n > kBuffer) flush();
    if (n >= kBuffer) {
      write_out(p, n);
    } else {
      buffer_.insert(buffer_.end(), p, p + n);
    }
  }

  // Writes what is buffered, syncs the file to disk, checks its size and
  // closes it.
  void finish() {
    flush();
    if (sys::fsync(fd_.get()) != 0)
      throw CheckpointFileError("cannot sync", path_, errno);
    struct stat info;
    if (::fstat(fd_.get(), &info) != 0) {
      throw CheckpointFileError("cannot check", path_, errno);
    }
    if (static_cast<std::uint64_t>(info.st_size) != written_) {
      throw CheckpointFileError("the temporary file " + path_ + " has " +
                                std::to_string(info.st_size) + " bytes where " +
                                std::to_string(written_) + " were written");
    }
    if (fd_.close() != 0) throw CheckpointFileError("cannot close", path_, errno);
  }

  // Renames the finished file over the target and syncs the directory, so
  // that the rename itself survives a crash.
  void replace_target() {
    if (sys::rename(path_.c_str(), target_.c_str()) != 0) {
      throw CheckpointFileError("cannot rename the temporary file over", target_, errno);
    }
    renamed_ = true;
#ifndef _WIN32
    const std::string dir = directory_of(target_);
    FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
    // Some file systems cannot sync a directory; the file is in place.
    if (dir_fd.get() >= 0 && ::fsync(dir_fd.get()) != 0 && errno != EINVAL) {
      throw CheckpointFileError(
          "the checkpoint is written, but cannot sync its directory", dir, errno);
    }
#endif
  }

 private:
  static constexpr std::size_t kBuffer = 1u << 20;

  void flush() {
    if (!buffer_.empty()) write_out(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  void write_out(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t done = ::write(fd_.get(), p, n);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        throw CheckpointFileError("cannot write", path_, done < 0 ? errno : ENOSPC);
      }
      p += done;
      n -= static_cast<std::size_t>(done);
      written_ += static_cast<std::uint64_t>(done);
    }
  }

  std::string target_;
  std::string path_;
  FileDescriptor fd_;
  std::vector<unsigned char> buffer_;
  std::uint64_t written_ = 0;
  bool renamed_ = false;
};

// ---- One writer per path ---------------------------------------------------

// An exclusive advisory lock (flock) on a lock file, held while the object
// lives and released by the system when its process ends, however it ends.
// The holder writes "pid N on HOST" into the file, so that a refusal can say
// who holds it, and removes the file when it lets go.
//
// What the lock path may be: a regular file with one link, owned by this
// user, or nothing (it is then made). A hard link to another file, a symbolic
// link, a FIFO or someone else's file is refused, never opened for writing.
//
// Removing a lock file is safe because whoever takes a lock checks, once it
// holds it, that the path still names the file it locked (device and inode):
// a process that opened the file just before its holder removed it finds the
// path gone (or naming a new file) and tries again. For the same reason the
// holder checks the path before every write (holds()): a lock file that was
// deleted or replaced means another process may now hold the path.
class PathLock {
 public:
  explicit PathLock(const std::string& lock_path) : path_(lock_path) {
#ifdef _WIN32
    (void)lock_path;
#else
    for (int attempt = 0;; ++attempt) {
      if (take()) return;
      if (attempt >= 64) {
        throw CheckpointFileError("the lock file " + path_ +
                                  " keeps being removed or replaced while it is taken");
      }
    }
#endif
  }
  ~PathLock() { release(); }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  // Whether the lock path still names the file this lock holds.
  bool holds() const {
#ifdef _WIN32
    return true;
#else
    if (fd_.get() < 0) return false;
    struct stat now;
    return ::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ &&
           now.st_ino == inode_;
#endif
  }

  // Removes the lock file (when the path still names it) and then closes the
  // descriptor, which releases the lock.
  void release() noexcept {
#ifndef _WIN32
    if (fd_.get() >= 0 && holds()) ::unlink(path_.c_str());
#endif
    fd_.close();
  }

 private:
#ifndef _WIN32
  // Refuses what a lock path must not be; `info` is of the file itself.
  void check_file(const struct stat& info) const {
    if (S_ISLNK(info.st_mode)) {
      throw CheckpointFileError("the lock file " + path_ + " is a symbolic link");
    }
    if (!S_ISREG(info.st_mode)) {
      throw CheckpointFileError("the lock file " + path_ + " is not a regular file");
    }
    if (info.st_nlink != 1) {
      throw CheckpointFileError("the lock file " + path_ + " has " +
                                std::to_string(static_cast<long long>(info.st_nlink)) +
                                " links (a lock file has one)");
    }
    if (info.st_uid != ::geteuid()) {
      throw CheckpointFileError("the lock file " + path_ + " belongs to another user");
    }
  }

  // One attempt: true with the lock held, false when the path changed under
  // it (try again); throws when the path is refused or held.
  bool take() {
    struct stat before;
    if (::lstat(path_.c_str(), &before) == 0) {
      check_file(before);
    } else if (errno != ENOENT) {
      throw CheckpointFileError("cannot check the lock file", path_, errno);
    }
    FileDescriptor fd(::open(path_.c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == ELOOP) {
        throw CheckpointFileError("the lock file " + path_ + " is a symbolic link");
      }
      throw CheckpointFileError("cannot open the lock file", path_, errno);
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
      throw CheckpointFileError("cannot check the lock file", path_, errno);
    }
    check_file(info);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) throw CheckpointLockHeld(owner_of(fd.get()));
      throw CheckpointFileError("cannot lock", path_, errno);
    }
    // Locked: but the file may have been removed by its last holder (or
    // replaced) since it was opened.
    struct stat now;
    if (::lstat(path_.c_str(), &now) != 0 || now.st_dev != info.st_dev ||
        now.st_ino != info.st_ino) {
      return false;
    }
    fd_ = std::move(fd);
    device_ = info.st_dev;
    inode_ = info.st_ino;
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    const std::string owner = "pid " +
                              std::to_string(static_cast<long long>(::getpid())) +
                              " on " + host + "\n";
    // Who holds the lock is a courtesy to whoever is refused: failing to
    // write it does not matter.
    if (::ftruncate(fd_.get(), 0) == 0) {
      ssize_t ignored = ::pwrite(fd_.get(), owner.data(), owner.size(), 0);
      (void)ignored;
    }
    return true;
  }

  static std::string owner_of(int fd) {
    char text[300];
    const ssize_t got = sys::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return std::string();
    std::string owner(text, static_cast<std::size_t>(got));
    const std::size_t end = owner.find('\n');
    if (end != std::string::npos) owner.resize(end);
    for (char& c : owner) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
        c = '?';
    }
    return owner;
  }

  dev_t device_ = 0;
  ino_t inode_ = 0;
#endif
  std::string path_;
  FileDescriptor fd_;
};

}  // namespace core
}  // namespace corvathlib

#endif
