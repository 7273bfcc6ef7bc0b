// A reader of R's XDR serialization that accepts only what a checkpoint holds:
// NULL, lists, and logical, integer, double, character and raw vectors, with
// "names", "dim" and "dimnames" attributes. Everything else is refused before
// anything is built from it: environments, closures, promises, calls,
// symbols as values, pairlists, external pointers, bytecode, S4 objects,
// classed objects, ALTREP wrappers and references to namespaces or packages,
// which are the parts of a stream whose reading loads or runs code.
//
// The reader builds what it reads through a Builder (see NullBuilder for the
// calls it makes), so that the bytes are read once, in one pass, and checked
// before they are used. Every length is checked against the bytes that are
// left, and what the builder is asked to allocate is counted as R stores it
// (a header of kObjectBytes per vector and per string, plus its values):
// a file of n bytes builds at most kMemoryPerByte * n + kMemorySlack bytes of
// objects, however it is made (many empty vectors, many short strings).
#ifndef CORVATH_CORE_CHECKPOINT_STREAM_H
#define CORVATH_CORE_CHECKPOINT_STREAM_H

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace corvathlib {
namespace core {

// A stream that is not a checkpoint's; what() says what was found and where.
class CheckpointFormatError : public std::exception {
 public:
  explicit CheckpointFormatError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Where the bytes come from: read() returns how many it gave, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(void* into, std::size_t n) = 0;
};

// Bytes held in memory.
class MemorySource : public ByteSource {
 public:
  MemorySource(const void* bytes, std::size_t n)
      : bytes_(static_cast<const unsigned char*>(bytes)), left_(n) {}
  std::size_t read(void* into, std::size_t n) override {
    const std::size_t m = n < left_ ? n : left_;
    std::memcpy(into, bytes_, m);
    bytes_ += m;
    left_ -= m;
    return m;
  }

 private:
  const unsigned char* bytes_;
  std::size_t left_;
};

enum class StringEncoding { native, utf8, latin1, bytes, ascii };

// The builder that builds nothing: a check of the stream alone. A builder
// keeps a stack of values. Each item read pushes one value; a list's
// elements and an object's attributes are popped into it as they end.
struct NullBuilder {
  void null() {}
  // Storage for n values that the reader fills, or null to have them skipped.
  int* logicals(std::uint64_t) { return nullptr; }
  int* integers(std::uint64_t) { return nullptr; }
  double* doubles(std::uint64_t) { return nullptr; }
  unsigned char* raws(std::uint64_t) { return nullptr; }
  void strings(std::uint64_t) {}
  void string(std::uint64_t, const char*, std::size_t, StringEncoding) {}
  void na_string(std::uint64_t) {}
  void list(std::uint64_t) {}
  void set_element(std::uint64_t) {}
  void set_attribute(const std::string&) {}
};

namespace stream_detail {

// Types as R's serialization numbers them.
enum : int {
  kNil = 0,
  kSymbol = 1,
  kPairlist = 2,
  kChar = 9,
  kLogical = 10,
  kInteger = 13,
  kDouble = 14,
  kString = 16,
  kList = 19,
  kRaw = 24,
  kNilValue = 254,
  kRef = 255
};

inline std::string type_name(int type) {
  switch (type) {
    case 1:
      return "a symbol";
    case 2:
    case 239:
      return "a pairlist";
    case 3:
      return "a closure (function)";
    case 4:
      return "an environment";
    case 5:
      return "a promise";
    case 6:
    case 240:
      return "a language object (call)";
    case 7:
    case 8:
      return "a builtin function";
    case 9:
      return "a bare string";
    case 10:
      return "a logical vector";
    case 13:
      return "an integer vector";
    case 14:
      return "a double vector";
    case 16:
      return "a character vector";
    case 19:
      return "a list";
    case 24:
      return "a raw vector";
    case 15:
      return "a complex vector";
    case 17:
      return "a dot-dot-dot object";
    case 20:
      return "an expression vector";
    case 21:
    case 243:
    case 244:
      return "bytecode";
    case 22:
      return "an external pointer";
    case 23:
      return "a weak reference";
    case 25:
      return "an S4 object";
    case 238:
      return "an ALTREP wrapper";
    case 241:
      return "the base environment";
    case 242:
      return "the empty environment";
    case 245:
    case 246:
      return "a class reference";
    case 247:
      return "a persistent reference";
    case 248:
      return "a package environment reference";
    case 249:
      return "a namespace reference";
    case 250:
      return "the base namespace";
    case 251:
      return "a missing argument";
    case 252:
      return "an unbound value";
    case 253:
      return "the global environment";
    case 255:
      return "a reference to an earlier object";
    default:
      return "an object of unknown type " + std::to_string(type);
  }
}

// What the reader keeps of an item to check the attributes of its parent.
struct ItemInfo {
  int type = kNilValue;
  std::uint64_t length = 0;
  std::vector<std::int64_t> ints;  // an integer vector's values, when short
  std::vector<ItemInfo> elements;  // a list's elements, when short
};

constexpr std::uint64_t kShort = 16;
constexpr int kMaxDepth = 64;
constexpr int kS4Bit = 1 << 4;

// A name or text as a message shows it: at most 60 bytes, with every byte
// that is not printable ASCII (a nul, a newline, any non-ASCII byte) as \xNN.
inline std::string shown(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (k == 60) return out + "...";
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Whether `n` bytes at `s` are UTF-8 as R's validUTF8() takes it: no
// overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t k = 0;
  while (k < n) {
    const unsigned char c = s[k];
    std::size_t more = 0;
    std::uint32_t low = 0, code = 0;
    if (c < 0x80) {
      ++k;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1, low = 0x80, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, low = 0x800, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, low = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (n - k <= more) return false;
    for (std::size_t j = 1; j <= more; ++j) {
      if ((s[k + j] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[k + j] & 0x3F);
    }
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    k += more + 1;
  }
  return true;
}

}  // namespace stream_detail

// What R takes to store a vector or a string beyond its values (its header,
// rounded up to its allocator's smallest block), and the bound on what a
// file of n bytes may build: kMemoryPerByte * n + kMemorySlack bytes.
constexpr std::uint64_t kObjectBytes = 64;
constexpr std::uint64_t kMemoryPerByte = 8;
constexpr std::uint64_t kMemorySlack = 1u << 20;

template <typename Builder>
class StreamReader {
 public:
  // `size` is the number of bytes the stream has in all.
  StreamReader(ByteSource& source, std::uint64_t size, Builder& builder)
      : source_(source),
        size_(size),
        budget_(size > (UINT64_MAX - kMemorySlack) / kMemoryPerByte
                    ? UINT64_MAX
                    : kMemoryPerByte * size + kMemorySlack),
        builder_(builder),
        buffer_(1u << 16) {}

  // Reads the header and one object, which must be a list, and checks that
  // nothing follows it.
  void read() {
    read_header();
    const stream_detail::ItemInfo top = read_item(0);
    if (top.type != stream_detail::kList) fail("holds no list at its top");
    if (consumed() != size_) fail("has bytes after the end of its contents");
  }

 private:
  using Info = stream_detail::ItemInfo;

  [[noreturn]] void fail(const std::string& what) const {
    throw CheckpointFormatError(what + where());
  }

  std::string where() const {
    std::string at = " (at byte " + std::to_string(consumed());
    if (!path_.empty()) {
      at += ", in element ";
      for (const std::uint64_t k : path_) at += "[[" + std::to_string(k + 1) + "]]";
    }
    return at + ")";
  }

  std::uint64_t consumed() const { return taken_ - (end_ - at_); }

  // Counts an object of `bytes` bytes of values against the bound on what
  // the file may build. Lengths are checked against the bytes left first,
  // so the sum cannot overflow.
  void charge(std::uint64_t bytes) {
    built_ += kObjectBytes + bytes;
    if (built_ > budget_) {
      fail("would take more than " + std::to_string(kMemoryPerByte) +
           " times its size in memory (its objects need more than " +
           std::to_string(built_) + " bytes)");
    }
  }
  std::uint64_t left() const { return size_ - consumed(); }

  // At least n bytes in the buffer (n at most its size), or a truncation.
  void need(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) >= n) return;
    const std::size_t kept = end_ - at_;
    std::memmove(buffer_.data(), buffer_.data() + at_, kept);
    at_ = 0;
    end_ = kept;
    while (end_ < n) {
      const std::uint64_t wanted_total = size_ - taken_;
      std::size_t room = buffer_.size() - end_;
      if (room > wanted_total) room = static_cast<std::size_t>(wanted_total);
      const std::size_t got = room ? source_.read(buffer_.data() + end_, room) : 0;
      if (got == 0) fail("is truncated");
      end_ += got;
      taken_ += got;
    }
  }

  std::uint32_t u32() {
    need(4);
    const unsigned char* b = buffer_.data() + at_;
    at_ += 4;
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
           (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }

  // Copies n bytes to `into` (or skips them when it is null).
  void bytes(unsigned char* into, std::uint64_t n) {
    while (n > 0) {
      need(1);
      std::size_t m = end_ - at_;
      if (m > n) m = static_cast<std::size_t>(n);
      if (into) {
        std::memcpy(into, buffer_.data() + at_, m);
        into += m;
      }
      at_ += m;
      n -= m;
    }
  }

  // n big-endian values of `width` bytes into `into` (or skipped).
  template <typename T>
  void values(T* into, std::uint64_t n) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "4- or 8-byte values");
    const std::size_t width = sizeof(T);
    while (n > 0) {
      need(width);
      std::size_t m = (end_ - at_) / width;
      if (m > n) m = static_cast<std::size_t>(n);
      if (into) {
        const unsigned char* b = buffer_.data() + at_;
        for (std::size_t k = 0; k < m; ++k, b += width) {
          std::uint64_t v = 0;
          for (std::size_t j = 0; j < width; ++j) v = (v << 8) | b[j];
          if (width == 4) {
            const std::uint32_t w = static_cast<std::uint32_t>(v);
            std::memcpy(into + k, &w, 4);
          } else {
            std::memcpy(into + k, &v, 8);
          }
        }
        into += m;
      }
      at_ += m * width;
      n -= m;
    }
  }

  // Logical values are TRUE, FALSE or NA and nothing else.
  void logical_values(int* into, std::uint64_t n) {
    std::int32_t block[1024];
    while (n > 0) {
      const std::uint64_t m = n < 1024 ? n : 1024;
      values(block, m);
      for (std::uint64_t k = 0; k < m; ++k) {
        if (block[k] != 0 && block[k] != 1 && block[k] != INT32_MIN) {
          fail("has a logical value that is not TRUE, FALSE or NA");
        }
      }
      if (into) {
        std::memcpy(into, block, m * 4);
        into += m;
      }
      n -= m;
    }
  }

  void read_header() {
    need(2);
    const unsigned char* b = buffer_.data() + at_;
    if (b[0] != 'X' || b[1] != '\n') fail("is not an XDR serialization");
    at_ += 2;
    const std::int32_t version = i32();
    i32();  // the version of R that wrote it
    i32();  // the oldest version of R that reads it
    if (version == 3) {
      const std::int32_t n = i32();
      if (n < 0 || n > 64) fail("has a malformed header");
      bytes(nullptr, static_cast<std::uint64_t>(n));
    } else if (version != 2) {
      fail("is of serialization version " + std::to_string(version));
    }
  }

  std::uint64_t length(std::uint64_t min_bytes_each) {
    const std::int32_t n = i32();
    std::uint64_t len = 0;
    if (n == -1) {
      const std::uint64_t upper = u32();
      const std::uint64_t lower = u32();
      if (upper > 0x7FFFFFFFu) fail("has a malformed vector length");
      len = (upper << 32) | lower;
    } else if (n < 0) {
      fail("has a negative vector length");
    } else {
      len = static_cast<std::uint64_t>(n);
    }
    if (len > left() / min_bytes_each) fail("has a vector longer than the file");
    return len;
  }

  std::string symbol_name(std::int32_t flags) {
    using namespace stream_detail;
    const int type = flags & 0xFF;
    if (type == kRef) {
      std::uint32_t index = static_cast<std::uint32_t>(flags) >> 8;
      if (index == 0) index = u32();
      if (index == 0 || index > symbols_.size()) fail("has a reference to nothing");
      return symbols_[index - 1];
    }
    if (type != kSymbol) fail("has an attribute named by " + type_name(type));
    if (symbols_.size() >= 3) fail("has an attribute name defined twice");
    const std::int32_t char_flags = i32();
    if ((char_flags & 0xFF) != kChar) fail("has a malformed symbol");
    const std::int32_t n = i32();
    if (n < 0) fail("has a malformed symbol");
    if (static_cast<std::uint64_t>(n) > left()) fail("is truncated");
    std::string name(static_cast<std::size_t>(n), '\0');
    bytes(reinterpret_cast<unsigned char*>(&name[0]), name.size());
    if (name.find('\0') != std::string::npos) {
      fail("has an attribute name with a nul byte (\"" + shown(name) + "\")");
    }
    if (name != "names" && name != "dim" && name != "dimnames") {
      fail("has an attribute \"" + shown(name) + "\"; only names, dim and dimnames are read");
    }
    symbols_.push_back(name);
    return name;
  }

  void check_attribute(const std::string& name, const Info& value, const Info& object,
                       const std::vector<std::string>& seen,
                       std::vector<std::int64_t>& dim) {
    using namespace stream_detail;
    for (const std::string& s : seen) {
      if (s == name) fail("has the attribute \"" + shown(name) + "\" twice");
    }
    if (name == "names") {
      if (value.type != kString || value.length != object.length) {
        fail("has names that do not fit their object");
      }
    } else if (name == "dim") {
      if (value.type != kInteger || value.length < 1 ||
          value.ints.size() != value.length) {
        fail("has a malformed \"dim\" attribute");
      }
      std::uint64_t cells = 1;
      for (const std::int64_t d : value.ints) {
        if (d < 0 || (d > 0 && cells > UINT64_MAX / static_cast<std::uint64_t>(d))) {
          fail("has a malformed \"dim\" attribute");
        }
        cells *= static_cast<std::uint64_t>(d);
      }
      if (cells != object.length) fail("has a \"dim\" attribute that does not fit");
      dim = value.ints;
    } else if (name == "dimnames") {
      bool has_dim = false;
      for (const std::string& s : seen) has_dim = has_dim || s == "dim";
      if (!has_dim || value.type != kList || value.length != dim.size() ||
          value.elements.size() != value.length) {
        fail("has a \"dimnames\" attribute that does not fit");
      }
      for (std::size_t k = 0; k < dim.size(); ++k) {
        const Info& e = value.elements[k];
        if (e.type == kNilValue) continue;
        if (e.type != kString || e.length != static_cast<std::uint64_t>(dim[k])) {
          fail("has a \"dimnames\" attribute that does not fit");
        }
      }
    } else {
      fail("has an attribute \"" + shown(name) + "\"; only names, dim and dimnames are read");
    }
  }

  void read_attributes(const Info& object, int depth) {
    using namespace stream_detail;
    std::vector<std::string> seen;
    std::vector<std::int64_t> dim;
    for (;;) {
      const std::int32_t flags = i32();
      const int type = flags & 0xFF;
      if (type == kNilValue) break;
      if (type != kPairlist || (flags & (1 << 9)) || !(flags & (1 << 10))) {
        fail("has malformed attributes");
      }
      const std::string name = symbol_name(i32());
      const Info value = read_item(depth + 1);
      check_attribute(name, value, object, seen, dim);
      builder_.set_attribute(name);
      seen.push_back(name);
    }
  }

  Info read_item(int depth) {
    using namespace stream_detail;
    if (depth > kMaxDepth) fail("is nested too deeply");
    const std::int32_t flags = i32();
    const int type = flags & 0xFF;
    const int levels = static_cast<std::uint32_t>(flags) >> 12;
    const bool is_object = flags & (1 << 8);
    const bool has_attributes = flags & (1 << 9);
    const bool has_tag = flags & (1 << 10);
    Info info;
    info.type = type;
    if (type == kNilValue) {
      builder_.null();
      return info;
    }
    if (is_object) fail("holds a classed object");
    if (levels & kS4Bit) fail("holds " + type_name(25));
    if (has_tag) {
      if (type == kLogical || type == kInteger || type == kDouble || type == kString ||
          type == kList || type == kRaw) {
        fail("holds " + type_name(type) + " flagged as having a tag, which no vector has");
      }
      fail("holds " + type_name(type));
    }
    switch (type) {
      case kLogical: {
        info.length = length(4);
        charge(4 * info.length);
        logical_values(builder_.logicals(info.length), info.length);
        break;
      }
      case kInteger: {
        info.length = length(4);
        charge(4 * info.length);
        int* into = builder_.integers(info.length);
        if (info.length <= kShort) {
          std::int32_t small[kShort];
          values(small, info.length);
          if (into) std::memcpy(into, small, info.length * 4);
          info.ints.assign(small, small + info.length);
        } else {
          values(into, info.length);
        }
        break;
      }
      case kDouble: {
        info.length = length(8);
        charge(8 * info.length);
        values(builder_.doubles(info.length), info.length);
        break;
      }
      case kRaw: {
        info.length = length(1);
        charge(info.length);
        bytes(builder_.raws(info.length), info.length);
        break;
      }
      case kString: {
        info.length = length(8);
        charge(8 * info.length);
        builder_.strings(info.length);
        for (std::uint64_t k = 0; k < info.length; ++k) read_string(k);
        break;
      }
      case kList: {
        info.length = length(4);
        charge(8 * info.length);
        builder_.list(info.length);
        for (std::uint64_t k = 0; k < info.length; ++k) {
          path_.push_back(k);
          Info element = read_item(depth + 1);
          path_.pop_back();
          builder_.set_element(k);
          if (info.length <= kShort) {
            element.elements.clear();
            element.ints.clear();
            info.elements.push_back(element);
          }
        }
        break;
      }
      default:
        fail("holds " + type_name(type));
    }
    if (has_attributes) read_attributes(info, depth);
    return info;
  }

  void read_string(std::uint64_t k) {
    using namespace stream_detail;
    const std::int32_t flags = i32();
    if ((flags & 0xFF) != kChar || (flags & (1 << 9))) fail("has a malformed string");
    const int levels = static_cast<std::uint32_t>(flags) >> 12;
    const std::int32_t n = i32();
    if (n == -1) {
      builder_.na_string(k);
      return;
    }
    if (n < 0) fail("has a malformed string");
    if (static_cast<std::uint64_t>(n) > left()) fail("is truncated");
    text_.resize(static_cast<std::size_t>(n));
    bytes(reinterpret_cast<unsigned char*>(&text_[0]), text_.size());
    if (text_.find('\0') != std::string::npos) fail("has a string with a nul byte");
    charge(text_.size());
    StringEncoding encoding = StringEncoding::native;
    if (levels & (1 << 3)) {
      encoding = StringEncoding::utf8;
    } else if (levels & (1 << 2)) {
      encoding = StringEncoding::latin1;
    } else if (levels & (1 << 1)) {
      encoding = StringEncoding::bytes;
    } else if (levels & (1 << 6)) {
      encoding = StringEncoding::ascii;
    }
    if (encoding == StringEncoding::utf8 &&
        !valid_utf8(reinterpret_cast<const unsigned char*>(text_.data()), text_.size())) {
      fail("has a string marked as UTF-8 that is not valid UTF-8 (\"" + shown(text_) + "\")");
    }
    builder_.string(k, text_.data(), text_.size(), encoding);
  }

  ByteSource& source_;
  const std::uint64_t size_;
  const std::uint64_t budget_;
  std::uint64_t built_ = 0;
  Builder& builder_;
  std::vector<unsigned char> buffer_;
  std::size_t at_ = 0, end_ = 0;
  std::uint64_t taken_ = 0;
  std::vector<std::string> symbols_;
  std::vector<std::uint64_t> path_;
  std::string text_;
};

// Checks a stream of `size` bytes from `source` and builds it with `builder`.
template <typename Builder>
void read_checkpoint_stream(ByteSource& source, std::uint64_t size, Builder& builder) {
  StreamReader<Builder> reader(source, size, builder);
  reader.read();
}

}  // namespace core
}  // namespace corvathlib

#endif
