// The inputs' hash, the checkpoint stream reader on hand-made streams, and
// checkpoint files on disk: writes that fail under a file-size limit, reads of
// what is not a regular file, and the lock of a path.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "core/files/checkpoint_file.h"
#include "core/files/checkpoint_stream.h"
#include "core/files/inputs_hash.h"

using namespace corvathlib::core;

namespace {

// CHECK with a message that says what was found.
#define EXPECT(cond, what) \
  ((cond) ? (void)0 : core_test::fail(__FILE__, __LINE__, (what)))

// ---- Streams made by hand, in R's XDR serialization -------------------------

struct Stream {
  std::vector<unsigned char> bytes;

  Stream& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<unsigned char>(v >> s));
    return *this;
  }
  Stream& f64(double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int s = 56; s >= 0; s -= 8) bytes.push_back(static_cast<unsigned char>(v >> s));
    return *this;
  }
  Stream& text(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // flags: type, attributes, tag
  Stream& flags(int type, bool attr = false, int levels = 0, bool object = false,
                bool tag = false) {
    return u32(static_cast<std::uint32_t>(type) | (object ? 1u << 8 : 0) |
               (attr ? 1u << 9 : 0) | (tag ? 1u << 10 : 0) |
               (static_cast<std::uint32_t>(levels) << 12));
  }
  Stream& header() { return text("X\n").u32(2).u32(0x40202).u32(0x20300); }
  Stream& chars(const std::string& s) {
    return flags(9, false, 1 << 6).u32(s.size()).text(s);
  }
  Stream& symbol(const std::string& s) { return flags(1).chars(s); }
  Stream& ints(std::vector<int> v, bool attr = false) {
    flags(13, attr).u32(v.size());
    for (int x : v) u32(static_cast<std::uint32_t>(x));
    return *this;
  }
  Stream& strings(std::vector<std::string> v) {
    flags(16).u32(v.size());
    for (auto& s : v) chars(s);
    return *this;
  }
  // An attribute pairlist node named `name`; its value follows.
  Stream& attribute(const std::string& name) {
    return flags(2, false, 0, false, true).symbol(name);
  }
  Stream& end() { return flags(254); }
};

// Reads `s` and returns "" or the reader's message.
std::string read_error(const Stream& s) {
  MemorySource source(s.bytes.data(), s.bytes.size());
  NullBuilder builder;
  try {
    read_checkpoint_stream(source, s.bytes.size(), builder);
  } catch (const CheckpointFormatError& e) {
    return e.what();
  }
  return "";
}

// list(a = 1:2, m = <2 x 1 double matrix>) as R writes it.
Stream good_stream() {
  Stream s;
  s.header().flags(19, true).u32(2);
  s.ints({1, 2});
  s.flags(14, true).u32(2).f64(0.5).f64(1.5);
  s.attribute("dim").ints({2, 1}).end();
  s.attribute("names").strings({"a", "m"}).end();
  return s;
}

}  // namespace

CORE_TEST(checkpoint_stream_reads_plain_data_and_refuses_truncations) {
  const Stream good = good_stream();
  EXPECT(read_error(good) == "", "a plain list reads: " + read_error(good));

  // Every truncation is refused.
  for (std::size_t n = 0; n < good.bytes.size(); ++n) {
    Stream cut;
    cut.bytes.assign(good.bytes.begin(), good.bytes.begin() + n);
    EXPECT(read_error(cut).find("truncated") != std::string::npos ||
               read_error(cut).find("longer than the file") != std::string::npos ||
               read_error(cut).find("not an XDR") != std::string::npos,
           "a stream cut at byte " + std::to_string(n) + ": " + read_error(cut));
  }
  Stream longer = good;
  longer.u32(0);
  EXPECT(read_error(longer).find("bytes after the end") != std::string::npos,
         "trailing bytes: " + read_error(longer));
}

CORE_TEST(checkpoint_stream_refuses_unsafe_types_by_name) {
  // Each unsafe type, at the top and inside a list, is refused by name.
  struct Unsafe {
    int type;
    const char* name;
  };
  const Unsafe unsafe[] = {{1, "symbol"},
                           {2, "pairlist"},
                           {3, "closure"},
                           {4, "environment"},
                           {5, "promise"},
                           {6, "language object"},
                           {8, "builtin"},
                           {15, "complex"},
                           {20, "expression"},
                           {21, "bytecode"},
                           {22, "external pointer"},
                           {25, "S4"},
                           {238, "ALTREP"},
                           {240, "language object"},
                           {241, "base environment"},
                           {242, "empty environment"},
                           {244, "bytecode"},
                           {247, "persistent reference"},
                           {248, "package environment"},
                           {249, "namespace"},
                           {250, "base namespace"},
                           {253, "global environment"},
                           {255, "reference"}};
  for (const Unsafe& u : unsafe) {
    Stream top;
    top.header().flags(u.type).u32(0).u32(0).u32(0);
    const std::string at_top = read_error(top);
    EXPECT(at_top.find(u.name) != std::string::npos,
           std::string("type ") + u.name + " at the top: " + at_top);
    Stream nested;
    nested.header().flags(19).u32(1).flags(19).u32(2).ints({1}).flags(u.type).u32(0).u32(
        0);
    const std::string inside = read_error(nested);
    EXPECT(inside.find(u.name) != std::string::npos &&
               inside.find("[[1]][[2]]") != std::string::npos,
           std::string("type ") + u.name + " nested: " + inside);
  }
}

CORE_TEST(checkpoint_stream_refuses_malformed_streams) {
  struct Bad {
    Stream stream;
    const char* expected;
  };
  std::vector<Bad> bad;
  {
    Stream s;  // a classed list
    s.header().flags(19, true, 0, true).u32(0).attribute("class").strings({"x"}).end();
    bad.push_back({s, "classed object"});
  }
  {
    Stream s;  // an S4 bit on a plain vector
    s.header().flags(19, false, 1 << 4).u32(0);
    bad.push_back({s, "S4"});
  }
  {
    Stream s;  // an attribute other than names, dim and dimnames
    s.header().flags(19, true).u32(0).attribute("srcref").ints({1}).end();
    bad.push_back({s, "attribute \"srcref\""});
  }
  {
    Stream s;  // names of the wrong length
    s.header().flags(19, true).u32(2).end().end().attribute("names").strings({"a"}).end();
    bad.push_back({s, "names that do not fit"});
  }
  {
    Stream s;  // dim whose product is not the length
    s.header().flags(19).u32(1).ints({1, 2, 3}, true).attribute("dim").ints({2, 2}).end();
    bad.push_back({s, "does not fit"});
  }
  {
    Stream s;  // dimnames without dim
    s.header().flags(19).u32(1).ints({1}, true).attribute("dimnames");
    s.flags(19).u32(1).end().end();
    bad.push_back({s, "dimnames"});
  }
  {
    Stream s;  // a logical that is neither TRUE, FALSE nor NA
    s.header().flags(19).u32(1).flags(10).u32(1).u32(2);
    bad.push_back({s, "logical value"});
  }
  {
    Stream s;  // a length far beyond the stream
    s.header().flags(19).u32(1).flags(14).u32(0x7fffffff);
    bad.push_back({s, "longer than the file"});
  }
  {
    Stream s;  // a long length beyond the stream
    s.header().flags(19).u32(1).flags(13).u32(0xffffffff).u32(0x10).u32(0);
    bad.push_back({s, "longer than the file"});
  }
  {
    Stream s;  // a reference to a symbol never read
    s.header().flags(19, true).u32(0).flags(2, false, 0, false, true).u32(255 | (3 << 8));
    bad.push_back({s, "reference to nothing"});
  }
  {
    Stream s;  // a string with a nul byte
    s.header().flags(19).u32(1).flags(16).u32(1).flags(9).u32(3).text(
        std::string("a\0b", 3));
    bad.push_back({s, "nul byte"});
  }
  {
    Stream s;  // nested too deeply
    s.header();
    for (int k = 0; k < 100; ++k) s.flags(19).u32(1);
    s.end();
    bad.push_back({s, "nested too deeply"});
  }
  {
    Stream s;  // an ASCII serialization
    s.text("A\n2\n");
    bad.push_back({s, "not an XDR"});
  }
  {
    Stream s;  // a vector at the top
    s.header().ints({1});
    bad.push_back({s, "no list at its top"});
  }
  for (const Bad& b : bad) {
    const std::string message = read_error(b.stream);
    EXPECT(message.find(b.expected) != std::string::npos,
           std::string("expected \"") + b.expected + "\", got \"" + message + "\"");
  }
}

// ---- The inputs' hash -------------------------------------------------------

CORE_TEST(inputs_hash_is_xxh3_of_little_endian_bytes) {
  // XXH3-64 of nothing, as the reference implementation's tests give it.
  EXPECT(XXH3_64bits("", 0) == 0x2D06800538D394C2ULL, "XXH3 of no bytes");
  // The bytes of 1.0 in little-endian order, whatever the machine.
  const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0xf0, 0x3f};
  const double values[1] = {1.0};
  EXPECT(hash_doubles(values, 1) == XXH3_64bits(one, 8), "doubles hashed little-endian");

  const double links[4] = {0, 1, 2, 3};
  const double priors[6] = {1, 2, 3, 4, 5, 6};
  const InputsHash h = hash_inputs(links, 2, 2, priors, 2, 3);
  const double swapped[6] = {3, 4, 1, 2, 5, 6};  // items 1 and 2 swapped
  const InputsHash s = hash_inputs(links, 2, 2, swapped, 2, 3);
  EXPECT(s.priors != h.priors && s.links == h.links && s.dimensions == h.dimensions,
         "two swapped items change the priors' hash alone");
  const InputsHash t = hash_inputs(links, 2, 2, priors, 3, 2);
  EXPECT(t.dimensions != h.dimensions && t.priors == h.priors,
         "the same bytes in another shape change the dimensions' hash");
  EXPECT(hex64(0x0123456789abcdefULL) == "0123456789abcdef", "hex digits");
}

// ---- Files ----------------------------------------------------------------

namespace {

std::string scratch_dir() {
  char name[] = "/tmp/corvath-core-XXXXXX";
  const char* made = mkdtemp(name);
  return made ? made : "/tmp";
}

void write_file(const std::string& path, const Stream& s, int version = 2) {
  TemporaryFile file(path);
  StreamHash hash;
  hash.add(s.bytes.data(), s.bytes.size());
  file.write(s.bytes.data(), s.bytes.size());
  const std::string trailer = checkpoint_trailer(version, hash.value());
  file.write(trailer.data(), trailer.size());
  file.finish();
  file.replace_target();
}

std::string read_file_error(const std::string& path) {
  NullBuilder builder;
  try {
    read_checkpoint_file(path, 2, builder);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

int entries(const std::string& dir) {
  const std::string command = "ls -A " + dir + " | wc -l";
  FILE* p = popen(command.c_str(), "r");
  int n = -1;
  if (p && std::fscanf(p, "%d", &n) != 1) n = -1;
  if (p) pclose(p);
  return n;
}

}  // namespace

CORE_TEST(checkpoint_file_writes_reads_and_locks) {
  const std::string dir = scratch_dir();
  const std::string target = dir + "/run.rds";
  const Stream good = good_stream();
  write_file(target, good);
  EXPECT(read_file_error(target) == "",
         "a written file reads back: " + read_file_error(target));
  EXPECT(entries(dir) == 1, "no temporary is left after a write");
  EXPECT(checkpoint_trailer(2, 1).size() == kTrailerLength, "the trailer's length");

  // A rewrite under a file-size limit, with SIGXFSZ ignored, fails with the
  // old file whole and no temporary left.
  Stream big = good_stream();
  big.bytes.resize(big.bytes.size() + 200000, 0);
  {
    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 100000;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string message;
    try {
      write_file(target, big);
    } catch (const CheckpointFileError& e) {
      message = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT(message.find("cannot write") != std::string::npos,
           "a write over the limit fails: " + message);
    EXPECT(read_file_error(target) == "", "the old file is whole after a failed write");
    EXPECT(entries(dir) == 1, "the failed write removed its temporary");
  }

  // Damage, truncation, a wrong version, a directory, a symbolic link, a FIFO.
  std::FILE* f = std::fopen(target.c_str(), "r+b");
  std::fseek(f, 30, SEEK_SET);
  std::fputc(0x55, f);
  std::fclose(f);
  EXPECT(read_file_error(target).find("damaged") != std::string::npos,
         "a changed byte is damage: " + read_file_error(target));
  write_file(target, good, 7);
  EXPECT(read_file_error(target).find("format version 7") != std::string::npos,
         "another version: " + read_file_error(target));
  write_file(target, good);
  EXPECT(truncate(target.c_str(), 60) == 0, "truncate");
  EXPECT(read_file_error(target).find("does not end in a checkpoint trailer") !=
             std::string::npos,
         "a truncated file: " + read_file_error(target));
  EXPECT(read_file_error(dir).find("is a directory") != std::string::npos,
         "a directory: " + read_file_error(dir));
  const std::string link = dir + "/link.rds";
  EXPECT(symlink(target.c_str(), link.c_str()) == 0, "symlink");
  EXPECT(read_file_error(link).find("symbolic link") != std::string::npos,
         "a symbolic link: " + read_file_error(link));
  const std::string fifo = dir + "/fifo.rds";
  EXPECT(mkfifo(fifo.c_str(), 0600) == 0, "mkfifo");
  EXPECT(read_file_error(fifo).find("not a regular file") != std::string::npos,
         "a FIFO: " + read_file_error(fifo));
  EXPECT(read_file_error(dir + "/none.rds").find("does not exist") != std::string::npos,
         "a missing file");

  // One lock per path: a second taker is refused with the owner's pid.
  {
    const std::string lock_file = target + ".lock";
    PathLock lock(lock_file);
    std::string owner = "none";
    try {
      PathLock second(lock_file);
    } catch (const CheckpointLockHeld& e) {
      owner = e.owner();
    }
    EXPECT(owner.find("pid " + std::to_string(getpid())) == 0,
           "the lock names its owner: " + owner);
    lock.release();
    bool taken = true;
    try {
      PathLock again(lock_file);
    } catch (const std::exception&) {
      taken = false;
    }
    EXPECT(taken, "a released lock can be taken again");
  }
  std::string command = "rm -rf " + dir;
  EXPECT(std::system(command.c_str()) == 0, "clean up");
}

// Streams with random bytes changed or cut off: each one is read or refused
// with CheckpointFormatError, never anything else (run under a sanitizer,
// never read out of bounds).
CORE_TEST(checkpoint_stream_reads_or_refuses_mutated_streams) {
  const Stream good = good_stream();
  std::mt19937 random(1);
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<unsigned char> bytes = good.bytes;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes && !bytes.empty(); ++c) {
      const std::size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0:
          bytes[at] ^= static_cast<unsigned char>(1u << (random() % 8));
          break;
        case 1:
          bytes[at] = static_cast<unsigned char>(random());
          break;
        default:
          bytes.resize(at);
          break;
      }
    }
    MemorySource source(bytes.data(), bytes.size());
    NullBuilder builder;
    try {
      read_checkpoint_stream(source, bytes.size(), builder);
    } catch (const CheckpointFormatError&) {
      ++refused;
    }
  }
  CHECK(refused > 10000);
}
