// The R interface of checkpoint files and of the inputs' hash: R objects in
// and out, the work in core/checkpoint_file.h and core/inputs_hash.h.
#define R_NO_REMAP
#include <Rinternals.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/files/checkpoint_file.h"
#include "core/files/checkpoint_stream.h"
#include "core/files/inputs_hash.h"
#include "r_arguments.h"
#include "r_entry.h"
#include "r_objects.h"
#include "r_throw.h"

namespace corvathlib {
namespace {

// ---- The inputs' hash ------------------------------------------------------

Preserved inputs_hash(SEXP links, SEXP priors) {
  const Dims l = double_matrix(links, "links");
  const Dims p = double_matrix(priors, "priors");
  const auto extent = [](core::Index n) { return static_cast<std::uint64_t>(n); };
  const core::InputsHash h = core::hash_inputs(
      values_of<REALSXP>(links), extent(l.rows), extent(l.cols), values_of<REALSXP>(priors),
      extent(p.rows), extent(p.cols));
  const std::string parts[3] = {core::hex64(h.dimensions), core::hex64(h.links),
                                core::hex64(h.priors)};
  return Preserved(r_value<SEXP>([&] {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    const char* keys[3] = {"dimensions", "links", "priors"};
    for (int i = 0; i < 3; ++i) {
      SET_STRING_ELT(out, i, Rf_mkChar(parts[i].c_str()));
      SET_STRING_ELT(names, i, Rf_mkChar(keys[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
  }));
}

// The hash a checkpoint's trailer holds, of the bytes of a raw vector.
Preserved bytes_hash(SEXP bytes) {
  if (TYPEOF(bytes) != RAWSXP) fail_invalid_input("bytes must be a raw vector");
  const R_xlen_t n = r_length(bytes);
  const unsigned char* values = r_value<unsigned char*>([&] { return RAW(bytes); });
  core::StreamHash hash;
  hash.add(values, static_cast<std::size_t>(n));
  const std::string hex = core::hex64(hash.value());
  return Preserved(r_value<SEXP>([&] { return Rf_mkString(hex.c_str()); }));
}

// ---- Reading ---------------------------------------------------------------

// Builds the R objects of a checked stream (see core::NullBuilder).
class RBuilder {
 public:
  void null() { stack_.emplace_back(); }
  int* logicals(std::uint64_t n) { return LOGICAL(push(LGLSXP, n)); }
  int* integers(std::uint64_t n) { return INTEGER(push(INTSXP, n)); }
  double* doubles(std::uint64_t n) { return REAL(push(REALSXP, n)); }
  unsigned char* raws(std::uint64_t n) { return RAW(push(RAWSXP, n)); }
  void strings(std::uint64_t n) { push(STRSXP, n); }
  void string(std::uint64_t k, const char* text, std::size_t n,
              core::StringEncoding encoding) {
    cetype_t type = CE_NATIVE;
    switch (encoding) {
      case core::StringEncoding::utf8:
        type = CE_UTF8;
        break;
      case core::StringEncoding::latin1:
        type = CE_LATIN1;
        break;
      case core::StringEncoding::bytes:
        type = CE_BYTES;
        break;
      default:
        break;
    }
    SEXP into = top();
    r_call([&] {
      SET_STRING_ELT(into, static_cast<R_xlen_t>(k),
                     Rf_mkCharLenCE(text, static_cast<int>(n), type));
    });
  }
  void na_string(std::uint64_t k) {
    SET_STRING_ELT(top(), static_cast<R_xlen_t>(k), NA_STRING);
  }
  void list(std::uint64_t n) { push(VECSXP, n); }
  void set_element(std::uint64_t k) {
    Preserved element = pop();
    SET_VECTOR_ELT(top(), static_cast<R_xlen_t>(k), element.sexp());
  }
  void set_attribute(const std::string& name) {
    Preserved value = pop();
    SEXP object = top();
    r_call([&] { Rf_setAttrib(object, Rf_install(name.c_str()), value.sexp()); });
  }

  Preserved result() { return pop(); }

 private:
  SEXP push(SEXPTYPE type, std::uint64_t n) {
    SEXP made =
        r_value<SEXP>([&] { return Rf_allocVector(type, static_cast<R_xlen_t>(n)); });
    stack_.emplace_back(made);
    return made;
  }
  SEXP top() const { return stack_.back().sexp(); }
  Preserved pop() {
    Preserved value = std::move(stack_.back());
    stack_.pop_back();
    return value;
  }
  std::vector<Preserved> stack_;
};

Preserved read_checkpoint(SEXP path_arg, SEXP version_arg) {
  const std::string path = string_argument(path_arg, "path");
  const int version = int_argument(version_arg, "version");
  RBuilder builder;
  core::read_checkpoint_file(path, version, builder);
  return builder.result();
}

// ---- Keyed files: read whole, checked in R, then read from memory ---------

Preserved file_bytes(SEXP path_arg) {
  const std::string path = string_argument(path_arg, "path");
  Preserved out;
  core::read_whole_file(path, [&](std::uint64_t n) {
    out = Preserved(
        r_value<SEXP>([&] { return Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n)); }));
    return r_value<unsigned char*>([&] { return RAW(out.sexp()); });
  });
  return out;
}

const unsigned char* raw_bytes(SEXP bytes, std::uint64_t& n) {
  if (TYPEOF(bytes) != RAWSXP) fail_invalid_input("bytes must be a raw vector");
  n = static_cast<std::uint64_t>(r_length(bytes));
  return r_value<unsigned char*>([&] { return RAW(bytes); });
}

// The length of the stream of checkpoint `bytes` and its keyed hash's
// digits ("" when it has none), from its last bytes alone.
Preserved stream_of_bytes(SEXP bytes, SEXP version_arg) {
  const int version = int_argument(version_arg, "version");
  std::uint64_t n = 0;
  const unsigned char* data = raw_bytes(bytes, n);
  if (n <= core::kTrailerLength) {
    throw core::CheckpointFormatError(
        "is too short to be a checkpoint: it is truncated or not a checkpoint");
  }
  const char* text = reinterpret_cast<const char*>(data);
  std::uint64_t expected = 0;
  std::string mac;
  const std::uint64_t body = core::stream_length(
      n, text + n - core::kTrailerLength,
      n >= core::kTrailerLength + core::kMacLineLength
          ? text + n - core::kTrailerLength - core::kMacLineLength
          : nullptr,
      version, expected, mac);
  return Preserved(r_value<SEXP>([&] {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(static_cast<double>(body)));
    SET_VECTOR_ELT(out, 1, Rf_mkString(mac.c_str()));
    UNPROTECT(1);
    return out;
  }));
}

Preserved read_checkpoint_bytes(SEXP bytes, SEXP version_arg) {
  const int version = int_argument(version_arg, "version");
  std::uint64_t n = 0;
  const unsigned char* data = raw_bytes(bytes, n);
  RBuilder builder;
  core::read_checkpoint_memory(data, n, version, builder);
  return builder.result();
}

// ---- Writing ---------------------------------------------------------------

// Where R's serializer puts its bytes. A callback must not throw through R's
// frames, so the first failure is kept and the rest of the bytes are dropped.
struct WriteSink {
  core::TemporaryFile* file;
  core::StreamHash* hash;
  bool failed = false;
  char error[1024] = "";
};

void sink_bytes(R_outpstream_t stream, void* bytes, int n) {
  WriteSink* sink = static_cast<WriteSink*>(stream->data);
  if (sink->failed) return;
  try {
    sink->file->write(bytes, static_cast<std::size_t>(n));
    sink->hash->add(bytes, static_cast<std::size_t>(n));
  } catch (const std::exception& e) {
    sink->failed = true;
    std::snprintf(sink->error, sizeof sink->error, "%s", e.what());
  } catch (...) {
    sink->failed = true;
  }
}

void sink_char(R_outpstream_t stream, int c) {
  unsigned char byte = static_cast<unsigned char>(c);
  sink_bytes(stream, &byte, 1);
}

// Checks the file just written at `file` as a reader would, then renames it
// over its target.
void check_and_replace(core::TemporaryFile& file, int version) {
  core::NullBuilder check;
  try {
    core::read_checkpoint_file(file.path(), version, check);
  } catch (const core::CheckpointFormatError& e) {
    throw core::CheckpointFileError("the file written, " + file.path() +
                                    ", does not read back: it " + e.what());
  }
  file.replace_target();
}

// Writes the stream `body` (R's serialization of a checkpoint), the line of
// its keyed hash `mac` (64 hex digits) and the trailer as the checkpoint
// `path`.
Preserved write_checkpoint_bytes(SEXP body, SEXP mac_arg, SEXP path_arg, SEXP version_arg) {
  const std::string path = string_argument(path_arg, "path");
  const std::string line = core::mac_line(string_argument(mac_arg, "mac"));
  const int version = int_argument(version_arg, "version");
  std::uint64_t n = 0;
  const unsigned char* data = raw_bytes(body, n);
  {
    core::TemporaryFile file(path);
    core::StreamHash hash;
    hash.add(data, static_cast<std::size_t>(n));
    file.write(data, static_cast<std::size_t>(n));
    file.write(line.data(), line.size());
    const std::string trailer = core::checkpoint_trailer(version, hash.value());
    file.write(trailer.data(), trailer.size());
    file.finish();
    check_and_replace(file, version);
  }
  return Preserved(r_value<SEXP>([] { return Rf_ScalarLogical(TRUE); }));
}

Preserved write_checkpoint(SEXP payload, SEXP path_arg, SEXP version_arg) {
  const std::string path = string_argument(path_arg, "path");
  const int version = int_argument(version_arg, "version");
  {
    core::TemporaryFile file(path);
    core::StreamHash hash;
    WriteSink sink{&file, &hash};
    r_call([&] {
      R_outpstream_st stream;
      // Version 2 writes every vector in full, never as an ALTREP wrapper.
      R_InitOutPStream(&stream, static_cast<R_pstream_data_t>(&sink),
                       R_pstream_xdr_format, 2, sink_char, sink_bytes, nullptr,
                       R_NilValue);
      R_Serialize(payload, &stream);
    });
    if (sink.failed) {
      throw core::CheckpointFileError(sink.error[0] ? sink.error : "cannot write");
    }
    const std::string trailer = core::checkpoint_trailer(version, hash.value());
    file.write(trailer.data(), trailer.size());
    file.finish();
    // The file must read back, whole and checkable, before it replaces the
    // last good one.
    check_and_replace(file, version);
  }
  return Preserved(r_value<SEXP>([] { return Rf_ScalarLogical(TRUE); }));
}

// ---- Locks -----------------------------------------------------------------

const char* const kLockTag = "corvath_checkpoint_lock";

void finalize_lock(SEXP pointer) {
  delete static_cast<core::PathLock*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

Preserved lock_path(SEXP path_arg) {
  const std::string path = string_argument(path_arg, "path");
  SEXP pointer = r_value<SEXP>(
      [] { return R_MakeExternalPtr(nullptr, Rf_install(kLockTag), R_NilValue); });
  Preserved held(pointer);
  r_call([&] { R_RegisterCFinalizerEx(pointer, finalize_lock, TRUE); });
  std::unique_ptr<core::PathLock> lock(new core::PathLock(path));
  R_SetExternalPtrAddr(pointer, lock.release());
  return held;
}

core::PathLock* lock_of(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP ||
      R_ExternalPtrTag(pointer) != r_value<SEXP>([] { return Rf_install(kLockTag); })) {
    fail_invalid_input("lock must be made by corvath_checkpoint_lock()");
  }
  return static_cast<core::PathLock*>(R_ExternalPtrAddr(pointer));
}

Preserved unlock_path(SEXP pointer) {
  lock_of(pointer);
  finalize_lock(pointer);
  return Preserved();
}

// Whether the lock file still is the file the lock holds.
Preserved lock_holds(SEXP pointer) {
  const core::PathLock* lock = lock_of(pointer);
  const bool holds = lock != nullptr && lock->holds();
  return Preserved(r_value<SEXP>([&] { return Rf_ScalarLogical(holds ? TRUE : FALSE); }));
}

}  // namespace
}  // namespace corvathlib

// Hashes of the dimensions of links and priors and of their values:
// c(dimensions =, links =, priors =), 16 hex digits each.
extern "C" SEXP corvath_inputs_hash(SEXP links, SEXP priors) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::inputs_hash(links, priors); });
}

extern "C" SEXP corvath_bytes_hash(SEXP bytes) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::bytes_hash(bytes); });
}

// The checked contents of the checkpoint file `path`, of format `version`.
extern "C" SEXP corvath_checkpoint_read(SEXP path, SEXP version) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::read_checkpoint(path, version); });
}

// A keyed checkpoint: its bytes, their stream's length and keyed hash, the
// checked contents of those bytes, and the write of a stream with its hash.
extern "C" SEXP corvath_checkpoint_file_bytes(SEXP path) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::file_bytes(path); });
}

extern "C" SEXP corvath_checkpoint_stream_of(SEXP bytes, SEXP version) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::stream_of_bytes(bytes, version); });
}

extern "C" SEXP corvath_checkpoint_read_bytes(SEXP bytes, SEXP version) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::read_checkpoint_bytes(bytes, version); });
}

extern "C" SEXP corvath_checkpoint_write_bytes(SEXP body, SEXP mac, SEXP path,
                                               SEXP version) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::write_checkpoint_bytes(body, mac, path, version); });
}

// Writes `payload` as the checkpoint `path`; TRUE, or an error that leaves the
// old file as it was.
extern "C" SEXP corvath_checkpoint_write(SEXP payload, SEXP path, SEXP version) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::write_checkpoint(payload, path, version); });
}

// Takes the lock file `path` for this process, or fails with the owner.
extern "C" SEXP corvath_checkpoint_lock(SEXP path) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::lock_path(path); });
}

extern "C" SEXP corvath_checkpoint_lock_holds(SEXP lock) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::lock_holds(lock); });
}

extern "C" SEXP corvath_checkpoint_unlock(SEXP lock) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::unlock_path(lock); });
}
