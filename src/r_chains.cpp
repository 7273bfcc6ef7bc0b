// The R interface behind corvath_run(): a prepared model held by an external
// pointer, the start of a chain and its sweeps. A chain's state is a plain R
// list that the R side keeps, saves and passes back, so any run can be cut
// into calls, checkpointed and continued without changing a bit. All of a
// chain's randomness comes from its own stream, never from R's generator.
#define R_NO_REMAP
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/files/inputs_hash.h"
#include "core/memory/aligned.h"
#include "core/sampler/chain.h"
#include "core/sampler/kept_sweeps.h"
#include "core/sampler/model.h"
#include "core/sampler/state.h"
#include "core/random/xoshiro256.h"
#include "r_arguments.h"
#include "r_entry.h"
#include "r_objects.h"
#include "r_throw.h"

namespace corvathlib {
namespace {

using core::Index;

// ---- The model -----------------------------------------------------------------

using core::Model;

const char* const kModelTag = "corvath_model";

void finalize_model(SEXP pointer) {
  delete static_cast<Model*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

Preserved make_model(SEXP links, SEXP priors) {
  const Dims link_dims = double_matrix(links, "links");
  const Dims prior_dims = double_matrix(priors, "priors");
  if (link_dims.rows < 1 || link_dims.rows != link_dims.cols) {
    fail_invalid_input("links must be a square matrix with at least one row");
  }
  if (prior_dims.rows != link_dims.rows || prior_dims.cols < 1) {
    fail_invalid_input("priors must have one row per class and at least one column");
  }
  if (prior_dims.cols > INT_MAX)
    fail_too_many_entries("priors' columns", prior_dims.cols);
  const int J = static_cast<int>(link_dims.rows);
  const Index I = prior_dims.cols;

  std::unique_ptr<Model> model(
      new Model(values_of<REALSXP>(links), values_of<REALSXP>(priors), J, I));

  // The pointer owns the model once its finalizer is in place.
  SEXP pointer = r_value<SEXP>(
      [] { return R_MakeExternalPtr(nullptr, Rf_install(kModelTag), R_NilValue); });
  Preserved held(pointer);
  r_call([&] { R_RegisterCFinalizerEx(pointer, finalize_model, TRUE); });
  R_SetExternalPtrAddr(pointer, model.release());
  r_call([&] { Rf_setAttrib(pointer, R_ClassSymbol, Rf_mkString(kModelTag)); });
  return held;
}

const Model& model_of(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP ||
      R_ExternalPtrTag(pointer) != r_value<SEXP>([] { return Rf_install(kModelTag); })) {
    fail_invalid_input("model must be made by corvath_model()");
  }
  const Model* model = static_cast<const Model*>(R_ExternalPtrAddr(pointer));
  if (model == nullptr) {
    fail_invalid_input(
        "model was made in another R session (a model cannot be saved or sent to a "
        "worker): make it again from links and priors");
  }
  return *model;
}

// ---- The chain's state ---------------------------------------------------------

using Stream = core::Xoshiro256;

// A stream state: eight integers, not all zero (the one state xoshiro256++
// cannot leave).
void read_stream(SEXP rng, std::int32_t* ints) {
  if (TYPEOF(rng) != INTSXP || r_length(rng) != Stream::kStateInts) {
    fail_invalid_input("rng must be eight integers, a xoshiro256++ stream state");
  }
  const int* values = values_of<INTSXP>(rng);
  bool all_zero = true;
  for (int i = 0; i < Stream::kStateInts; ++i) {
    ints[i] = values[i];
    all_zero = all_zero && values[i] == 0;
  }
  if (all_zero) fail_invalid_input("rng is not a valid xoshiro256++ stream state");
}

RInteger stream_vector(const Stream& stream) {
  RInteger v = new_integer_vector(Stream::kStateInts);
  stream.to_ints(v.data());
  return v;
}

SEXP list_element(SEXP list, const char* name) {
  return r_value<SEXP>([&] {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    for (R_xlen_t i = 0; i < Rf_xlength(names) && i < Rf_xlength(list); ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
    }
    return R_NilValue;
  });
}

[[noreturn]] void fail_state(const char* what) {
  fail_invalid_input(std::string("state is not a chain state of this model: ") + what);
}

// A chain's state read from its R list and checked against the model, so that
// no list, however damaged, can make the sampler read or write out of bounds.
struct ChainState {
  // Read and written at every visit: on huge pages, so that a large chain's
  // codes take few TLB entries.
  std::vector<std::int32_t, core::HugePageAllocator<std::int32_t>> codes;
  std::vector<double> support;
  const int* order = nullptr;
  std::int32_t rng[Stream::kStateInts];
  double sweeps = 0;
};

ChainState read_state(SEXP state, const Model& model) {
  if (TYPEOF(state) != VECSXP) fail_state("not a list");
  const Index I = model.n_items();
  const int J = model.n_classes();
  SEXP classes = list_element(state, "class");
  SEXP moved = list_element(state, "moved");
  SEXP support = list_element(state, "support");
  SEXP order = list_element(state, "order");
  SEXP rng = list_element(state, "rng");
  SEXP sweeps = list_element(state, "sweeps");
  if (TYPEOF(classes) != INTSXP || r_length(classes) != I) fail_state("class");
  if (TYPEOF(moved) != LGLSXP || r_length(moved) != I) fail_state("moved");
  if (TYPEOF(support) != REALSXP || r_length(support) != J) fail_state("support");
  if (TYPEOF(order) != INTSXP || r_length(order) != I) fail_state("order");
  if (TYPEOF(sweeps) != REALSXP || r_length(sweeps) != 1) fail_state("sweeps");

  ChainState s;
  s.sweeps = values_of<REALSXP>(sweeps)[0];
  if (!(s.sweeps >= 0 && s.sweeps <= 9007199254740992.0) ||
      s.sweeps != std::floor(s.sweeps)) {
    fail_state("sweeps");
  }
  read_stream(rng, s.rng);
  const int* cls = values_of<INTSXP>(classes);
  const int* mov = values_of<LGLSXP>(moved);
  s.codes.resize(I);
  for (Index q = 0; q < I; ++q) {
    if (cls[q] < 1 || cls[q] > J) fail_state("class");
    if (mov[q] == NA_LOGICAL) fail_state("moved");
    s.codes[q] = mov[q] ? cls[q] - 1 : J + cls[q] - 1;
  }
  for (const Index q : model.unusable()) s.codes[q] |= core::kUnusable;
  s.order = values_of<INTSXP>(order);
  std::vector<unsigned char> seen(I, 0);
  for (Index p = 0; p < I; ++p) {
    const int item = s.order[p];
    if (item < 0 || item >= I || seen[item]) fail_state("order");
    seen[item] = 1;
  }
  const double* support_values = values_of<REALSXP>(support);
  s.support.assign(support_values, support_values + J);
  return s;
}

// The R vectors of a state, filled in by the caller.
struct StateVectors {
  RInteger classes, order, rng;
  RLogical moved;
  RNumeric support, sweeps;
};

StateVectors new_state_vectors(const Model& model) {
  StateVectors v;
  // Every item's class, flag and position are written by the caller.
  v.classes = new_unset_integer_vector(model.n_items());
  v.moved = new_unset_vector<LGLSXP>(model.n_items());
  v.support = new_numeric_vector(model.n_classes());
  v.order = new_unset_integer_vector(model.n_items());
  v.rng = new_integer_vector(Stream::kStateInts);
  v.sweeps = new_numeric_vector(1);
  // Mapped in now, in a few steps, rather than a fault at a time as they
  // are written.
  InterruptPoll poll;
  const std::size_t bytes = sizeof(int) * static_cast<std::size_t>(model.n_items());
  core::prefault_for_writing(v.classes.data(), bytes, poll);
  core::prefault_for_writing(v.moved.data(), bytes, poll);
  core::prefault_for_writing(v.order.data(), bytes, poll);
  return v;
}

template <typename Codes>
void write_codes(const Codes& codes, int J, StateVectors& v) {
  for (std::size_t q = 0; q < codes.size(); ++q) {
    const int column = codes[q] & core::kColumnMask;
    v.classes.data()[q] = core::class_of(column, J) + 1;
    v.moved.data()[q] = column < J;
  }
}

SEXP state_list(const StateVectors& v) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 6));
  const char* keys[6] = {"class", "moved", "support", "order", "rng", "sweeps"};
  SEXP values[6] = {v.classes.sexp(), v.moved.sexp(), v.support.sexp(),
                    v.order.sexp(),   v.rng.sexp(),   v.sweeps.sexp()};
  for (int i = 0; i < 6; ++i) {
    SET_VECTOR_ELT(out, i, values[i]);
    SET_STRING_ELT(names, i, Rf_mkChar(keys[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// ---- Start ---------------------------------------------------------------------------

Preserved start_chain(SEXP model_pointer, SEXP rng, SEXP init) {
  const Model& model = model_of(model_pointer);
  const Index I = model.n_items();
  const int J = model.n_classes();
  std::int32_t ints[Stream::kStateInts];
  read_stream(rng, ints);
  Stream stream = Stream::from_ints(ints);
  std::vector<int> initial(I);
  if (init == R_NilValue) {
    for (Index q = 0; q < I; ++q) initial[q] = stream.index(J);
  } else {
    if (TYPEOF(init) != INTSXP || r_length(init) != I) {
      fail_invalid_input("init must be an integer vector with one class per item");
    }
    const int* init_values = values_of<INTSXP>(init);
    for (Index q = 0; q < I; ++q) {
      const int k = init_values[q];
      if (k < 1 || k > J) fail_invalid_input("init must hold class numbers from 1 to J");
      initial[q] = k - 1;
    }
  }
  std::vector<std::int32_t> codes(I);
  core::start_codes(initial.data(), I, J, codes.data());

  StateVectors v = new_state_vectors(model);
  write_codes(codes, J, v);
  core::sum_support(model.columns(), codes.data(), I, v.support.data());
  for (Index q = 0; q < I; ++q) v.order.data()[q] = static_cast<int>(q);
  stream.to_ints(v.rng.data());
  v.sweeps.data()[0] = 0;
  return Preserved(r_value<SEXP>([&] { return state_list(v); }));
}

// ---- Sweeps -----------------------------------------------------------------------

// A new rows x cols matrix, which may be a long vector.
template <typename Vector, typename Make>
Vector new_matrix(Index rows, Index cols, Make make) {
  Vector v = make(rows * cols);
  SEXP object = v.sexp();
  r_call([&] {
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(rows);
    INTEGER(dim)[1] = static_cast<int>(cols);
    Rf_setAttrib(object, R_DimSymbol, dim);
    UNPROTECT(1);
  });
  return v;
}

const char* const kTallyCounts = "counts";

SEXP tally_symbol() {
  return r_value<SEXP>([] { return Rf_install(kTallyCounts); });
}

// The counts a tally (an environment) holds, or R_UnboundValue.
SEXP tally_counts(SEXP tally) {
  return r_value<SEXP>([&] { return Rf_findVarInFrame(tally, tally_symbol()); });
}

// Binds `counts` in `tally`: a binding that exists already is only set, which
// allocates nothing.
void bind_tally(SEXP tally, SEXP counts) {
  r_call([&] { Rf_defineVar(tally_symbol(), counts, tally); });
}

Dims matrix_dims(SEXP x);
SEXP bound_value(SEXP where, SEXP name);

// A trace of `where` (an environment) that the kept sweeps of a call write
// into at their columns, from column `at` + 1 on: the matrix bound to the
// output's name, of its type and rows and wide enough, copied first (the copy
// taking its place) when anything else refers to it. Checked and copied
// before any sweep; the columns past those the caller has taken as done are
// the only ones written.
template <int type>
typename RValues<type>::type* trace_columns(SEXP where, core::Output output, Index rows,
                                            Index at, std::int64_t kept) {
  SEXP name = r_value<SEXP>([&] { return Rf_install(core::kOutputSpecs[output].name); });
  SEXP trace = bound_value(where, name);
  if (trace == R_UnboundValue || TYPEOF(trace) != type) {
    fail_invalid_input(std::string("the ") + core::kOutputSpecs[output].name +
                       " trace must be a matrix of its type");
  }
  const Dims dims = matrix_dims(trace);
  if (dims.rows != rows || at + kept > dims.cols) {
    fail_invalid_input(std::string("the kept sweeps do not fit the ") +
                       core::kOutputSpecs[output].name + " trace at that column");
  }
  if (MAYBE_SHARED(trace)) {
    trace = r_value<SEXP>([&] {
      SEXP copy = PROTECT(Rf_duplicate(trace));
      Rf_defineVar(name, copy, where);
      UNPROTECT(1);
      return copy;
    });
  }
  // The caller's record keeps the trace alive.
  return const_cast<typename RValues<type>::type*>(values_of<type>(trace)) + rows * at;
}

Preserved run_chain(SEXP model_pointer, SEXP state, SEXP nsweeps_arg, SEXP burnin_arg,
                    SEXP thin_arg, SEXP keep_classes_arg, SEXP keep_weights_arg,
                    SEXP counts_arg, SEXP counts_in_place_arg, SEXP record_arg,
                    SEXP at_arg) {
  const Model& model = model_of(model_pointer);
  // A tally: an environment whose `counts` the call adds to, in place when R
  // knows of no other reference to them, else in a copy that takes their
  // place in the tally; either way as the call's last step, so that an
  // interrupt or a failure leaves them as they were. The result's counts are
  // then NULL.
  SEXP tally = R_NilValue;
  if (TYPEOF(counts_arg) == ENVSXP) {
    tally = counts_arg;
    counts_arg = tally_counts(tally);
    if (counts_arg == R_UnboundValue) {
      fail_invalid_input("a tally must hold counts");
    }
  }
  const Index I = model.n_items();
  const int J = model.n_classes();
  ChainState s = read_state(state, model);
  const double nsweeps = whole_number(nsweeps_arg, "nsweeps", 0);
  const std::int64_t burnin =
      static_cast<std::int64_t>(whole_number(burnin_arg, "burnin", 0));
  const std::int64_t thin = static_cast<std::int64_t>(whole_number(thin_arg, "thin", 1));
  const bool keep_classes = flag(keep_classes_arg, "keep_classes");
  const bool keep_weights = flag(keep_weights_arg, "keep_weights");
  if (counts_arg != R_NilValue && (TYPEOF(counts_arg) != INTSXP ||
                                   r_length(counts_arg) != static_cast<Index>(J) * I)) {
    fail_invalid_input("counts must be NULL or a J x I integer matrix");
  }
  const std::int64_t done = static_cast<std::int64_t>(s.sweeps);
  const std::int64_t total = done + static_cast<std::int64_t>(nsweeps);
  const std::int64_t kept =
      core::kept_among(total, burnin, thin) - core::kept_among(done, burnin, thin);
  if (kept > INT_MAX) fail_invalid_input("one call can keep at most 2147483647 sweeps");
  if (counts_arg != R_NilValue && core::kept_among(total, burnin, thin) > INT_MAX) {
    fail_invalid_input("counts would exceed 2147483647 kept sweeps");
  }

  StateVectors v = new_state_vectors(model);
  InterruptPoll poll;
  RInteger classes, counts;
  RNumeric weights;
  // The class sizes of the kept sweeps are always recorded: J per sweep.
  // Every cell of these is written by the kept sweeps.
  const auto rows = [&](core::Output output) { return core::output_rows(output, I, J); };
  // Kept sweeps go into new blocks, or, given a record (an environment),
  // straight into its traces at their columns; the result's traces are then
  // NULL.
  RInteger sizes;
  int* sizes_at = nullptr;
  int* classes_at = nullptr;
  double* weights_at = nullptr;
  if (record_arg != R_NilValue) {
    if (TYPEOF(record_arg) != ENVSXP) {
      fail_invalid_input("the record must be NULL or an environment");
    }
    const Index at = static_cast<Index>(whole_number(at_arg, "at", 0));
    sizes_at = trace_columns<INTSXP>(record_arg, core::kSizesOutput,
                                     rows(core::kSizesOutput), at, kept);
    if (keep_classes) {
      classes_at = trace_columns<INTSXP>(record_arg, core::kClassesOutput,
                                         rows(core::kClassesOutput), at, kept);
    }
    if (keep_weights) {
      weights_at = trace_columns<REALSXP>(record_arg, core::kWeightsOutput,
                                          rows(core::kWeightsOutput), at, kept);
    }
  } else {
    sizes =
        new_matrix<RInteger>(rows(core::kSizesOutput), kept, new_unset_integer_vector);
    sizes_at = sizes.data();
    if (keep_classes) {
      classes = new_matrix<RInteger>(rows(core::kClassesOutput), kept,
                                     new_unset_integer_vector);
      classes_at = classes.data();
    }
    if (keep_weights) {
      weights = new_matrix<RNumeric>(rows(core::kWeightsOutput), kept,
                                     new_unset_numeric_vector);
      weights_at = weights.data();
    }
  }
  // Counts go into a new matrix, or, when the caller says so and R knows of
  // no other reference to `counts`, into that matrix itself: the kept sweeps
  // are counted apart and added only once the last sweep is done, so an
  // interrupt or a failure leaves the caller's matrix as it was. A count
  // that the kept sweeps of this call could push past the integer range is
  // refused before any sweep.
  const bool counts_in_place = (flag(counts_in_place_arg, "counts_in_place") ||
                                tally != R_NilValue) &&
                               counts_arg != R_NilValue && !MAYBE_SHARED(counts_arg);
  // Scratch of many megabytes, new in every call: on huge pages, whose first
  // touch costs a fraction of that of ordinary pages.
  std::vector<int, core::HugePageAllocator<int>> increments;
  int* in_place = nullptr;
  int* counted = nullptr;
  // In place, the kept sweeps' classes are counted once the last sweep is
  // done: from the class trace when it is kept, else from a trace of their
  // own when that is smaller than J x I increments (kept <= J).
  // Written in full by the kept sweeps before it is read: not zeroed.
  struct ScratchFree {
    std::size_t n;
    void operator()(int* p) const { core::HugePageAllocator<int>().deallocate(p, n); }
  };
  std::unique_ptr<int[], ScratchFree> class_scratch(nullptr, ScratchFree{0});
  const int* count_from = nullptr;
  if (counts_arg != R_NilValue) {
    const int* given = values_of<INTSXP>(counts_arg);
    const std::int64_t most = INT_MAX - kept;
    for (Index k = 0; k < static_cast<Index>(J) * I; ++k) {
      if (given[k] < 0 || given[k] > most) {
        fail_invalid_input("counts must hold counts from 0 to " + std::to_string(most) +
                           ", so that the sweeps kept cannot overflow them");
      }
    }
    if (counts_in_place) {
      // Not held by an RVector: preserving it would leave R a second
      // reference to it for good, and the next call would copy it. The
      // argument (or the tally) keeps it alive.
      in_place = const_cast<int*>(given);
      if (keep_classes) {
        count_from = classes_at;
      } else if (kept <= J) {
        const std::size_t cells = static_cast<std::size_t>(I) * kept;
        class_scratch = std::unique_ptr<int[], ScratchFree>(
            core::HugePageAllocator<int>().allocate(cells), ScratchFree{cells});
        count_from = class_scratch.get();
      } else {
        increments.assign(static_cast<std::size_t>(J) * I, 0);
        counted = increments.data();
      }
    } else {
      // Written in full by the copy.
      counts = new_matrix<RInteger>(rows(core::kCountsOutput), I, new_unset_integer_vector);
      std::memcpy(counts.data(), given, sizeof(int) * J * I);
      counted = counts.data();
    }
  }
  std::memcpy(v.order.data(), s.order, sizeof(int) * I);
  // The sweeps update support on a cache-line boundary of its own.
  core::AlignedDoubles support(static_cast<std::size_t>(J));
  std::copy(s.support.begin(), s.support.end(), support.data());
  // The sweeps' own time, apart from the call's work on its state and
  // counts, which grows with I x J rather than with the sweeps. It includes
  // mapping in what the kept sweeps write, which grows with them.
  const auto sweeps_start = std::chrono::steady_clock::now();
  // The kept sweeps write every cell of their columns of the traces, and of
  // the class scratch, in this call, unless an unusable item stops the first
  // sweep. New blocks and the scratch asked for huge pages; a record's traces
  // are on ordinary pages.
  bool quick = true;
  const auto prefault = [&](void* at, core::Output output, std::size_t cell_bytes,
                            bool huge) {
    if (at == nullptr || kept == 0 || !model.unusable().empty()) return;
    const std::size_t cells = static_cast<std::size_t>(rows(output)) * kept;
    const bool came_quickly =
        core::prefault_for_writing(at, cell_bytes * cells, poll, huge && quick);
    if (huge) quick = came_quickly;
  };
  const bool new_blocks = record_arg == R_NilValue;
  prefault(classes_at, core::kClassesOutput, sizeof(int), new_blocks);
  prefault(weights_at, core::kWeightsOutput, sizeof(double), new_blocks);
  prefault(class_scratch.get(), core::kClassesOutput, sizeof(int), true);

  core::KeptSweeps record{I,
                          J,
                          burnin,
                          thin,
                          keep_classes ? classes_at : class_scratch.get(),
                          weights_at,
                          counted,
                          sizes_at};
  Stream stream = Stream::from_ints(s.rng);
  core::ChainSampler<Stream> sampler(
      model.inputs(), core::ChainArrays{s.codes.data(), support.data()}, stream);
  sampler.sweeps(v.order.data(), done, static_cast<Index>(nsweeps), record, poll);
  const double sweep_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sweeps_start)
          .count();
  std::copy(support.data(), support.data() + J, v.support.data());

  write_codes(s.codes, J, v);
  stream.to_ints(v.rng.data());
  v.sweeps.data()[0] = static_cast<double>(total);
  // The state, then the outputs in the order of their table.
  SEXP outputs[core::kOutputs];
  outputs[core::kClassesOutput] = classes.sexp();
  outputs[core::kWeightsOutput] = weights.sexp();
  outputs[core::kCountsOutput] =
      tally != R_NilValue ? R_NilValue : (counts_in_place ? counts_arg : counts.sexp());
  outputs[core::kSizesOutput] = sizes.sexp();
  Preserved result(r_value<SEXP>([&] {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 1 + core::kOutputs));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 1 + core::kOutputs));
    SET_VECTOR_ELT(out, 0, state_list(v));
    SET_STRING_ELT(names, 0, Rf_mkChar("state"));
    for (int i = 0; i < core::kOutputs; ++i) {
      SET_VECTOR_ELT(out, 1 + i, outputs[i]);
      SET_STRING_ELT(names, 1 + i, Rf_mkChar(core::kOutputSpecs[i].name));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    SEXP seconds_symbol = Rf_install("sweep_seconds");
    SEXP seconds = PROTECT(Rf_ScalarReal(sweep_seconds));
    Rf_setAttrib(out, seconds_symbol, seconds);
    UNPROTECT(3);
    return out;
  }));
  // A copy takes the place of the tally's counts before anything is added
  // in place: setting an existing binding cannot fail.
  if (tally != R_NilValue && !counts_in_place) bind_tally(tally, counts.sexp());
  // Nothing can fail from here on: the counts are added last.
  int* into = counts_in_place ? in_place : counts.data();
  if (!increments.empty()) {
    for (std::size_t k = 0; k < increments.size(); ++k) into[k] += increments[k];
  }
  if (count_from) {
    for (std::int64_t col = 0; col < kept; ++col) {
      const int* column = count_from + I * col;
      for (Index q = 0; q < I; ++q) ++into[q * J + column[q] - 1];
    }
  }
  return result;
}

// ---- Tallies and traces that the R side fills -----------------------------------

// Makes environment `tally` a tally of J x I zero counts (see run_chain()),
// bound there only. Ordinary pages: a table made once per round and written
// in one pass was slower on huge pages, whose compaction the kernel then
// does in the fault.
Preserved new_tally(SEXP tally, SEXP J_arg, SEXP I_arg) {
  if (TYPEOF(tally) != ENVSXP) fail_invalid_input("tally must be an environment");
  const int J = int_at_least(J_arg, "J", 1, "a single positive integer");
  const int I = int_at_least(I_arg, "I", 1, "a single positive integer");
  SEXP symbol = tally_symbol();
  // Made and bound in one step, never preserved (which would leave R a second
  // reference to it), so that the sweeps can add to it in place.
  r_call([&] {
    SEXP counts = PROTECT(Rf_allocMatrix(INTSXP, J, I));
    const std::size_t bytes = sizeof(int) * static_cast<std::size_t>(J) * I;
    std::memset(INTEGER(counts), 0, bytes);
    Rf_defineVar(symbol, counts, tally);
    UNPROTECT(1);
  });
  return Preserved(tally);
}

// The attributes of an integer vector are its "dim" alone.
bool dim_only(SEXP x) {
  return r_value<bool>([&] {
    SEXP a = ATTRIB(x);
    return a != R_NilValue && TAG(a) == R_DimSymbol && CDR(a) == R_NilValue;
  });
}

// Adds the counts `add` to the counts of `tally`, as `tally$counts + add`
// would: in place when R knows of no other reference to them, else into a
// new matrix that takes their place. TRUE when done; FALSE,
// with the tally as it was, where R's `+` is needed (other attributes, an NA,
// a sum past the integer range).
Preserved add_to_tally(SEXP tally, SEXP add) {
  if (TYPEOF(tally) != ENVSXP) fail_invalid_input("tally must be an environment");
  SEXP counts = tally_counts(tally);
  const auto answer = [](bool done) {
    return Preserved(r_value<SEXP>([&] { return Rf_ScalarLogical(done); }));
  };
  if (counts == R_UnboundValue || TYPEOF(counts) != INTSXP || TYPEOF(add) != INTSXP ||
      r_length(counts) != r_length(add) || !dim_only(counts) || !dim_only(add)) {
    return answer(false);
  }
  SEXP dim_a = r_value<SEXP>([&] { return Rf_getAttrib(counts, R_DimSymbol); });
  SEXP dim_b = r_value<SEXP>([&] { return Rf_getAttrib(add, R_DimSymbol); });
  if (r_length(dim_a) != 2 || r_length(dim_b) != 2 ||
      std::memcmp(values_of<INTSXP>(dim_a), values_of<INTSXP>(dim_b), 2 * sizeof(int))) {
    return answer(false);
  }
  const Index n = r_length(counts);
  const int* a = values_of<INTSXP>(counts);
  const int* b = values_of<INTSXP>(add);
  // One pass; a cell past the range (or NA) undoes the cells before it.
  const auto add_into = [&](int* into, bool undo) {
    for (Index k = 0; k < n; ++k) {
      const std::int64_t s = static_cast<std::int64_t>(a[k]) + b[k];
      if (a[k] == NA_INTEGER || b[k] == NA_INTEGER || s > INT_MAX) {
        if (undo) {
          for (Index r = 0; r < k; ++r) into[r] -= b[r];
        }
        return false;
      }
      into[k] = static_cast<int>(s);
    }
    return true;
  };
  if (!MAYBE_SHARED(counts)) return answer(add_into(const_cast<int*>(a), true));
  // A new matrix, made, filled and bound in one step and never preserved, so
  // that the next addition is in place.
  const int rows = INTEGER(dim_a)[0];
  const int cols = INTEGER(dim_a)[1];
  SEXP symbol = tally_symbol();
  const bool done = r_value<bool>([&] {
    SEXP sum = PROTECT(Rf_allocMatrix(INTSXP, rows, cols));
    const bool added = add_into(INTEGER(sum), false);
    if (added) Rf_defineVar(symbol, sum, tally);
    UNPROTECT(1);
    return added;
  });
  return answer(done);
}

// The dimensions of a matrix of any type.
Dims matrix_dims(SEXP x) {
  SEXP dim = r_value<SEXP>([&] { return Rf_getAttrib(x, R_DimSymbol); });
  if (TYPEOF(dim) != INTSXP || r_length(dim) != 2) fail_invalid_input("not a matrix");
  const int* extent = values_of<INTSXP>(dim);
  return Dims{extent[0], extent[1]};
}

// The first byte of the values of an integer or double vector.
char* bytes_of(SEXP x) {
  return TYPEOF(x) == INTSXP ? reinterpret_cast<char*>(INTEGER(x))
                             : reinterpret_cast<char*>(REAL(x));
}

// The value of `name` in environment `where`, or R_UnboundValue.
SEXP bound_value(SEXP where, SEXP name) {
  return r_value<SEXP>([&] { return Rf_findVarInFrame(where, name); });
}

SEXP symbol_of(SEXP name_arg) {
  if (TYPEOF(name_arg) != STRSXP || r_length(name_arg) != 1) {
    fail_invalid_input("name must be a single string");
  }
  return r_value<SEXP>([&] { return Rf_installChar(STRING_ELT(name_arg, 0)); });
}

// Binds to `name` in environment `where` a new rows x cols matrix of `type`
// ("integer" or "double") whose cells are left for the caller to write. Made
// and bound in one step and never preserved, so that R knows of the binding
// as its only reference. Ordinary pages, as for a tally: a whole trace is
// made once per run and written once.
Preserved bind_unset_matrix(SEXP where, SEXP name_arg, SEXP type_arg, SEXP rows_arg,
                            SEXP cols_arg) {
  if (TYPEOF(where) != ENVSXP) fail_invalid_input("where must be an environment");
  SEXP name = symbol_of(name_arg);
  const int rows = int_at_least(rows_arg, "rows", 0, "a single non-negative integer");
  const int cols = int_at_least(cols_arg, "cols", 0, "a single non-negative integer");
  if (TYPEOF(type_arg) != STRSXP || r_length(type_arg) != 1) {
    fail_invalid_input("type must be a single string");
  }
  const std::string type =
      r_value<const char*>([&] { return CHAR(STRING_ELT(type_arg, 0)); });
  if (type != "integer" && type != "double") {
    fail_invalid_input("type must be \"integer\" or \"double\"");
  }
  const SEXPTYPE sexptype = type == "integer" ? INTSXP : REALSXP;
  r_call([&] {
    SEXP m = PROTECT(Rf_allocMatrix(sexptype, rows, cols));
    Rf_defineVar(name, m, where);
    UNPROTECT(1);
  });
  return Preserved();
}

// Writes the columns of matrix `block` into the matrix bound to `name` in
// environment `where`, from its column `at` + 1 on: in place when R knows of
// no other reference to that matrix, else into a copy that takes its place.
Preserved write_columns(SEXP where, SEXP name_arg, SEXP at_arg, SEXP block) {
  if (TYPEOF(where) != ENVSXP) fail_invalid_input("where must be an environment");
  SEXP name = symbol_of(name_arg);
  const Index at = static_cast<Index>(whole_number(at_arg, "at", 0));
  SEXP trace = bound_value(where, name);
  if (trace == R_UnboundValue || (TYPEOF(trace) != INTSXP && TYPEOF(trace) != REALSXP) ||
      TYPEOF(block) != TYPEOF(trace)) {
    fail_invalid_input("the trace and the block must be matrices of one type");
  }
  const Dims trace_dims = matrix_dims(trace);
  const Dims block_dims = matrix_dims(block);
  if (block_dims.rows != trace_dims.rows || at + block_dims.cols > trace_dims.cols) {
    fail_invalid_input("the block does not fit the trace at that column");
  }
  const std::size_t size = TYPEOF(trace) == INTSXP ? sizeof(int) : sizeof(double);
  const std::size_t bytes = size * static_cast<std::size_t>(block_dims.rows) * block_dims.cols;
  const std::size_t offset = size * static_cast<std::size_t>(trace_dims.rows) * at;
  r_call([&] {
    SEXP into = trace;
    if (MAYBE_SHARED(trace)) {
      into = PROTECT(Rf_duplicate(trace));
      Rf_defineVar(name, into, where);
      UNPROTECT(1);
    }
    if (bytes > 0) {
      std::memcpy(bytes_of(into) + offset, bytes_of(block), bytes);
    }
  });
  return Preserved();
}

// ---- The hash of a state ------------------------------------------------------

// XXH3 of the bytes of `values` (doubles), as 16 hex digits: the same hash as
// that of a matrix's values in the inputs' hash.
Preserved hash_doubles(SEXP values) {
  if (TYPEOF(values) != REALSXP) fail_invalid_input("values must be a double vector");
  const std::string hex = core::hex64(core::hash_doubles(
      values_of<REALSXP>(values), static_cast<std::uint64_t>(r_length(values))));
  return Preserved(r_value<SEXP>([&] { return Rf_mkString(hex.c_str()); }));
}

// ---- Small R objects ------------------------------------------------------------

// A list of the given R objects, in order.
Preserved list_of(const std::vector<SEXP>& values) {
  return Preserved(r_value<SEXP>([&] {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
      SET_VECTOR_ELT(out, static_cast<R_xlen_t>(i), values[i]);
    }
    UNPROTECT(1);
    return out;
  }));
}

// Names the elements of `object`.
void set_names(SEXP object, std::initializer_list<const char*> keys) {
  r_call([&] {
    SEXP names = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(keys.size())));
    R_xlen_t i = 0;
    for (const char* key : keys) SET_STRING_ELT(names, i++, Rf_mkChar(key));
    Rf_setAttrib(object, R_NamesSymbol, names);
    UNPROTECT(1);
  });
}

// ---- Streams ---------------------------------------------------------------------

// The streams of chains 1 .. chains for `seed`: the state of four splitmix64
// outputs from the seed (as a 64-bit two's-complement integer), moved on by
// one jump for chain 1 and by one more for each chain after it.
Preserved chain_streams(SEXP seed_arg, SEXP chains_arg) {
  const std::int64_t seed = int_argument(seed_arg, "seed");
  const int chains = int_at_least(chains_arg, "chains", 0, "a single non-negative integer");
  Stream stream = Stream::from_seed(static_cast<std::uint64_t>(seed));
  std::vector<RInteger> states;
  std::vector<SEXP> values;
  for (int k = 0; k < chains; ++k) {
    stream.jump();
    states.push_back(stream_vector(stream));
    values.push_back(states.back().sexp());
  }
  return list_of(values);
}

// For the tests: draws from stream state `rng` and the state after them, as
// list(values, rng). kind "bits": the next n outputs as a 2 x n matrix of
// their high and low 32-bit halves; "uniform": n doubles; "index": one
// integer from 0 to n[k] - 1 for each entry of n; "jump": one jump, no values.
Preserved stream_draws(SEXP rng, SEXP kind_arg, SEXP n_arg) {
  std::int32_t ints[Stream::kStateInts];
  read_stream(rng, ints);
  Stream stream = Stream::from_ints(ints);
  if (TYPEOF(kind_arg) != STRSXP || r_length(kind_arg) != 1) {
    fail_invalid_input("kind must be a single string");
  }
  const std::string kind =
      r_value<const char*>([&] { return CHAR(STRING_ELT(kind_arg, 0)); });
  if (TYPEOF(n_arg) != INTSXP || r_length(n_arg) < 1) {
    fail_invalid_input("n must be integers");
  }
  const int* n = values_of<INTSXP>(n_arg);
  const Index count = kind == "index" ? r_length(n_arg) : n[0];
  if (count < 0) fail_invalid_input("n must not be negative");
  RNumeric doubles;
  RInteger integers;
  SEXP values = R_NilValue;
  if (kind == "bits") {
    doubles = new_matrix<RNumeric>(2, count, new_numeric_vector);
    for (Index i = 0; i < count; ++i) {
      const std::uint64_t x = stream.next();
      doubles.data()[2 * i] = static_cast<double>(x >> 32);
      doubles.data()[2 * i + 1] = static_cast<double>(x & 0xffffffffULL);
    }
    values = doubles.sexp();
  } else if (kind == "uniform") {
    doubles = new_numeric_vector(count);
    for (Index i = 0; i < count; ++i) doubles.data()[i] = stream.uniform();
    values = doubles.sexp();
  } else if (kind == "index") {
    integers = new_integer_vector(count);
    for (Index i = 0; i < count; ++i) {
      if (n[i] < 1) fail_invalid_input("every bound must be at least 1");
      integers.data()[i] = stream.index(n[i]);
    }
    values = integers.sexp();
  } else if (kind == "jump") {
    stream.jump();
  } else {
    fail_invalid_input("kind must be \"bits\", \"uniform\", \"index\" or \"jump\"");
  }
  RInteger state = stream_vector(stream);
  Preserved out = list_of({values, state.sexp()});
  set_names(out.sexp(), {"values", "rng"});
  return out;
}

// ---- A scan of an input matrix --------------------------------------------------

// One pass over a double matrix for the checks of corvath_run()'s inputs:
// list(range = c(smallest, largest), or NA when any entry is NA or NaN;
// empty_columns = the (1-based) columns without a positive entry;
// empty_rows = the rows without one in columns skip + 1 and on).
Preserved matrix_scan(SEXP x, SEXP skip_arg) {
  const Dims dims = double_matrix(x, "x");
  // The rows are judged on the columns from this one on.
  const Index skip = int_at_least(skip_arg, "skip", 0, "a single non-negative integer");
  const double* v = values_of<REALSXP>(x);
  double lo = INFINITY, hi = -INFINITY;
  bool any_nan = false;
  std::vector<int> empty;
  // The largest entry of each row so far: with no entry negative or NaN, a
  // row has a positive entry when its largest is above zero.
  std::vector<double> row_max(static_cast<std::size_t>(dims.rows), 0.0);
  double* rows_seen = row_max.data();
#if defined(__SSE2__)
  __m128d lo2 = _mm_set1_pd(INFINITY), hi2 = _mm_set1_pd(-INFINITY);
  __m128d nan2 = _mm_setzero_pd();
  const __m128d zero = _mm_setzero_pd();
#endif
  for (Index q = 0; q < dims.cols; ++q) {
    const double* column = v + dims.rows * q;
    const bool tally = q >= skip;
    bool positive = false;
    Index r = 0;
#if defined(__SSE2__)
    __m128d positive2 = _mm_setzero_pd();
    for (; r + 1 < dims.rows; r += 2) {
      const __m128d x = _mm_loadu_pd(column + r);
      lo2 = _mm_min_pd(lo2, x);
      hi2 = _mm_max_pd(hi2, x);
      nan2 = _mm_or_pd(nan2, _mm_cmpunord_pd(x, x));
      positive2 = _mm_or_pd(positive2, _mm_cmpgt_pd(x, zero));
      if (tally) _mm_storeu_pd(rows_seen + r, _mm_max_pd(_mm_loadu_pd(rows_seen + r), x));
    }
    positive = _mm_movemask_pd(positive2) != 0;
#endif
    for (; r < dims.rows; ++r) {
      const double value = column[r];
      any_nan = any_nan | (value != value);
      lo = value < lo ? value : lo;
      hi = value > hi ? value : hi;
      positive = positive | (value > 0.0);
      if (tally) rows_seen[r] = value > rows_seen[r] ? value : rows_seen[r];
    }
    if (!positive) empty.push_back(static_cast<int>(q + 1));
  }
#if defined(__SSE2__)
  // With a NaN in either lane the range is NA anyway.
  any_nan = any_nan || _mm_movemask_pd(nan2) != 0;
  lo = std::min(lo, std::min(core::low(lo2), core::high(lo2)));
  hi = std::max(hi, std::max(core::low(hi2), core::high(hi2)));
#endif
  RNumeric range = new_numeric_vector(2);
  range.data()[0] = any_nan ? NA_REAL : lo;
  range.data()[1] = any_nan ? NA_REAL : hi;
  RInteger columns = new_integer_vector(static_cast<Index>(empty.size()));
  std::copy(empty.begin(), empty.end(), columns.data());
  std::vector<int> empty_rows;
  for (Index k = 0; k < dims.rows; ++k) {
    if (!(row_max[k] > 0.0)) empty_rows.push_back(static_cast<int>(k + 1));
  }
  RInteger rows = new_integer_vector(static_cast<Index>(empty_rows.size()));
  std::copy(empty_rows.begin(), empty_rows.end(), rows.data());
  Preserved out = list_of({range.sexp(), columns.sexp(), rows.sexp()});
  set_names(out.sexp(), {"range", "empty_columns", "empty_rows"});
  return out;
}

}  // namespace
}  // namespace corvathlib

// Prepares links and priors for the chains of one R process.
extern "C" SEXP corvath_model(SEXP links, SEXP priors) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::make_model(links, priors); });
}

// The state of a new chain, from its stream (and initial classes, if given).
extern "C" SEXP corvath_chain_start(SEXP model, SEXP rng, SEXP init) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::start_chain(model, rng, init); });
}

// Further sweeps of a chain, from its state.
extern "C" SEXP corvath_chain_sweeps(SEXP model, SEXP state, SEXP nsweeps, SEXP burnin,
                                     SEXP thin, SEXP keep_classes, SEXP keep_weights,
                                     SEXP counts, SEXP counts_in_place) {
  return corvathlib::entry<corvathlib::NoScope>([&] {
    return corvathlib::run_chain(model, state, nsweeps, burnin, thin, keep_classes,
                                 keep_weights, counts, counts_in_place, R_NilValue,
                                 R_NilValue);
  });
}

// The same, writing the kept sweeps into the traces of a record.
extern "C" SEXP corvath_chain_sweeps_into(SEXP model, SEXP state, SEXP nsweeps,
                                          SEXP burnin, SEXP thin, SEXP keep_classes,
                                          SEXP keep_weights, SEXP counts,
                                          SEXP counts_in_place, SEXP into, SEXP at) {
  return corvathlib::entry<corvathlib::NoScope>([&] {
    return corvathlib::run_chain(model, state, nsweeps, burnin, thin, keep_classes,
                                 keep_weights, counts, counts_in_place, into, at);
  });
}

// A tally of zero counts for a chain's sweeps to add to.
extern "C" SEXP corvath_tally(SEXP tally, SEXP J, SEXP I) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::new_tally(tally, J, I); });
}

// Adds counts to a tally's, where that can be done without R's `+`.
extern "C" SEXP corvath_add_to_tally(SEXP tally, SEXP add) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::add_to_tally(tally, add); });
}

// A matrix whose cells the caller writes, bound in an environment.
extern "C" SEXP corvath_bind_unset_matrix(SEXP where, SEXP name, SEXP type, SEXP rows,
                                          SEXP cols) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::bind_unset_matrix(where, name, type, rows, cols); });
}

// Writes a block of columns into a matrix bound in an environment.
extern "C" SEXP corvath_write_columns(SEXP where, SEXP name, SEXP at, SEXP block) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::write_columns(where, name, at, block); });
}

// The hash of a vector of doubles (a chain's state, laid out by the R side).
extern "C" SEXP corvath_hash_doubles(SEXP values) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::hash_doubles(values); });
}

// The random streams of a run's chains, from its seed.
extern "C" SEXP corvath_chain_streams(SEXP seed, SEXP chains) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::chain_streams(seed, chains); });
}

// For the tests only: draws from a chain's stream, which the plain R model of
// a chain takes its random numbers from.
extern "C" SEXP corvath_stream_draws(SEXP rng, SEXP kind, SEXP n) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::stream_draws(rng, kind, n); });
}

// One pass over an input matrix for its checks: its range, its empty columns
// and rows.
extern "C" SEXP corvath_matrix_scan(SEXP x, SEXP skip) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::matrix_scan(x, skip); });
}
