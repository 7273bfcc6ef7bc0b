// Sweeps of more than 16 classes against a plain visit written here: every
// visit makes the exact draw and updates support at once, fed the same
// stream. The core's visit defers the support update into the next visit and
// forms the kept weights in groups of visits; on every build of its kernels
// it must leave the same bits: classes, kept weights, counts and sizes, the
// chain's vectors, the order, the stream, and the state each poll sees.
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "check.h"
#include "core/random/xoshiro256.h"
#include "core/sampler/chain.h"
#include "core/sampler/exact.h"
#include "core/sampler/kept_sweeps.h"
#include "core/sampler/kernels.h"
#include "core/sampler/model.h"
#include "core/sampler/state.h"

namespace core = corvathlib::core;

namespace {

using core_test::bits;

// The visits between polls, as the sweeps count their work.
core::Index visits_between_polls(int J) {
  const std::int64_t work = std::int64_t{1} << 21;
  const std::int64_t per_visit = 5 * static_cast<std::int64_t>(J) + 16;
  return static_cast<core::Index>((work + per_visit - 1) / per_visit);
}

struct SweepCase {
  int J, I, nsweeps, burnin, thin;
  bool last_exact;  // the last visit's item has a prior the search cannot use
  std::uint64_t seed;
};

// The item the last visit of the last sweep takes: the order depends on the
// stream only (I draws at the start, I - 1 per shuffle, one per visit).
int last_item(const SweepCase& t) {
  core::Xoshiro256 stream = core::Xoshiro256::from_seed(t.seed);
  for (int q = 0; q < t.I; ++q) stream.index(t.J);
  std::vector<int> order(t.I);
  for (int q = 0; q < t.I; ++q) order[q] = q;
  for (int s = 0; s < t.nsweeps; ++s) {
    for (int k = 1; k < t.I; ++k) std::swap(order[k], order[stream.index(k + 1)]);
    for (int q = 0; q < t.I; ++q) stream.uniform();
  }
  return order[t.I - 1];
}

// Whole link weights from 0 to 3 (many zeros and equal terms); priors with
// zeros, and on every fifth item (and on the last visit's item when the case
// says so) one entry below zero: a product below zero, which sends every
// visit of that item to the exact draw.
struct Inputs {
  std::vector<double> links, priors;
};

Inputs inputs_of(const SweepCase& t) {
  const int J = t.J, I = t.I;
  std::mt19937_64 gen(t.seed * 7919 + J);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Inputs in;
  in.links.resize(static_cast<std::size_t>(J) * J);
  for (double& x : in.links) x = std::floor(unit(gen) * 4.0);
  in.priors.resize(static_cast<std::size_t>(J) * I);
  for (std::size_t k = 0; k < in.priors.size(); ++k) {
    in.priors[k] = k % J != 0 && gen() % 7 == 0 ? 0.0 : 0.1 + unit(gen);
  }
  const int last = last_item(t);
  for (int q = 0; q < I; ++q) {
    const bool exact = q == last ? t.last_exact : q % 5 == 2;
    if (!exact) continue;
    in.priors[static_cast<std::size_t>(J) * q + 1 + q % (J - 1)] = -0.01;
  }
  return in;
}

// What a poll sees: classes, support and the weights buffer.
struct Snapshot {
  std::vector<int> classes;
  std::vector<double> support, weights;
};

// Everything the sweeps leave, from the core or from the plain visit.
struct Swept {
  std::vector<std::int32_t> codes;
  std::vector<int> classes, counts, sizes, order;
  std::vector<double> weights, support, betaM, Prob;
  int l2 = -1, oldval = -1, pos = -1;
  std::int32_t stream[8] = {};
  std::vector<Snapshot> polls;
};

Snapshot snapshot(const std::int32_t* codes, int I, int J, const double* support,
                  const std::vector<double>& weights) {
  Snapshot s;
  for (int q = 0; q < I; ++q) s.classes.push_back(core::class_of(codes[q], J));
  s.support.assign(support, support + J);
  s.weights = weights;
  return s;
}

// The visit done the simple way: betaM = support - own column, P = betaM + 1,
// Prob = P / (its sum in class order), the prior column scaled by its sum,
// weights = Prob x prior scaled by their sum when it is above zero, the first
// class whose running sum passes u, support updated at once on a move.
Swept plain_sweeps(const SweepCase& t, const Inputs& in) {
  const int J = t.J, I = t.I;
  const std::size_t j = J;
  std::vector<double> links = in.links;
  for (int r = 0; r < J; ++r) links[r] = 0.0;  // column 0 is never used
  core::Xoshiro256 stream = core::Xoshiro256::from_seed(t.seed);
  std::vector<int> start(I), cls(I);
  std::vector<bool> moved(I, false);
  for (int q = 0; q < I; ++q) cls[q] = start[q] = stream.index(J);
  std::vector<double> support(j, 0.0);
  for (int q = 0; q < I; ++q) {
    for (int r = 0; r < J; ++r) support[r] += links[r + j * cls[q]] + 0.0;
  }
  const int kept = static_cast<int>(core::kept_among(t.nsweeps, t.burnin, t.thin));
  Swept out;
  out.weights.assign(static_cast<std::size_t>(I) * kept, 0.0);
  out.classes.assign(static_cast<std::size_t>(I) * kept, 0);
  out.counts.assign(j * I, 0);
  out.sizes.assign(j * kept, 0);
  out.order.resize(I);
  for (int q = 0; q < I; ++q) out.order[q] = q;
  std::vector<double> betaM(j), P(j), Prob(j), n(j), w(j);
  const core::Index between_polls = visits_between_polls(J);
  core::Index visits = 0;
  int column = 0;
  for (int s = 0; s < t.nsweeps; ++s) {
    const std::int64_t k = s + 1;
    const bool keep = k > t.burnin && (k - t.burnin - 1) % t.thin == 0;
    for (int a = 1; a < I; ++a) std::swap(out.order[a], out.order[stream.index(a + 1)]);
    for (int position = 0; position < I; ++position) {
      const int q = out.order[position];
      const double* own = &links[j * cls[q]];
      double link_sum = 0.0;
      for (int r = 0; r < J; ++r) {
        betaM[r] = support[r] - (moved[q] ? own[r] : own[r] + 0.0);
        P[r] = betaM[r] + 1.0;
        link_sum += P[r];
      }
      const double u = stream.uniform();
      const double* column_q = &in.priors[j * q];
      double prior_sum = 0.0;
      for (int r = 0; r < J; ++r) prior_sum += column_q[r];
      double sum = 0.0;
      for (int r = 0; r < J; ++r) {
        Prob[r] = P[r] / link_sum;
        n[r] = column_q[r] / prior_sum;
        w[r] = core::opaque(Prob[r] * n[r]);
        sum += w[r];
      }
      if (sum > 0.0) {
        for (int r = 0; r < J; ++r) w[r] /= sum;
      }
      double running = 0.0;
      int pos = -1;
      for (int r = 0; r < J && pos < 0; ++r) {
        running += w[r];
        if (running > u) pos = r;
      }
      CHECK(pos >= 0);
      if (pos < 0) pos = cls[q];
      out.oldval = cls[q];
      if (pos != cls[q]) {
        for (int r = 0; r < J; ++r) support[r] = betaM[r] + links[r + j * pos];
        cls[q] = pos;
        moved[q] = true;
      }
      if (keep) out.weights[static_cast<std::size_t>(I) * column + q] = w[pos];
      out.l2 = q;
      out.pos = pos;
      if (++visits % between_polls == 0) {
        std::vector<std::int32_t> codes(I);
        for (int i = 0; i < I; ++i) codes[i] = cls[i];
        out.polls.push_back(snapshot(codes.data(), I, J, support.data(), out.weights));
      }
    }
    if (keep) {
      for (int q = 0; q < I; ++q) {
        out.classes[static_cast<std::size_t>(I) * column + q] = cls[q] + 1;
        ++out.counts[j * q + cls[q]];
        ++out.sizes[j * column + cls[q]];
      }
      ++column;
    }
  }
  out.codes.resize(I);
  for (int q = 0; q < I; ++q) out.codes[q] = moved[q] ? cls[q] : J + start[q];
  out.support = support;
  out.betaM = betaM;
  // Prob as the core leaves it: scaled when the last visit's weight was
  // formed, which the exact draw always does and a kept sweep always asks.
  const bool last_kept = core::kept_among(t.nsweeps, t.burnin, t.thin) >
                         core::kept_among(t.nsweeps - 1, t.burnin, t.thin);
  out.Prob = last_kept || t.last_exact ? Prob : P;
  stream.to_ints(out.stream);
  return out;
}

// The same sweeps by the core, under the given cap on its kernels.
Swept core_sweeps(const SweepCase& t, const Inputs& in, core::Kernels cap) {
  core::kernel_cap() = static_cast<int>(cap);
  const int J = t.J, I = t.I;
  core::Model model(in.links.data(), in.priors.data(), J, I);
  CHECK(model.unusable().empty());
  core::Xoshiro256 stream = core::Xoshiro256::from_seed(t.seed);
  std::vector<int> start(I);
  for (int q = 0; q < I; ++q) start[q] = stream.index(J);
  Swept out;
  out.codes.resize(I);
  core::start_codes(start.data(), I, J, out.codes.data());
  std::vector<double> support(J);
  core::sum_support(model.columns(), out.codes.data(), I, support.data());
  out.order.resize(I);
  for (int q = 0; q < I; ++q) out.order[q] = q;
  const std::size_t kept = core::kept_among(t.nsweeps, t.burnin, t.thin);
  out.weights.assign(I * kept, 0.0);
  out.classes.assign(I * kept, 0);
  out.counts.assign(static_cast<std::size_t>(J) * I, 0);
  out.sizes.assign(J * kept, 0);
  core::KeptSweeps record{I,
                          J,
                          t.burnin,
                          t.thin,
                          out.classes.data(),
                          out.weights.data(),
                          out.counts.data(),
                          out.sizes.data()};
  core::ChainSampler<core::Xoshiro256> sampler(
      model.inputs(), core::ChainArrays{out.codes.data(), support.data()}, stream);
  struct Poll {
    Swept& out;
    const double* support;
    int I, J;
    void operator()() {
      out.polls.push_back(snapshot(out.codes.data(), I, J, support, out.weights));
    }
  } poll{out, support.data(), I, J};
  sampler.sweeps(out.order.data(), 0, t.nsweeps, record, poll);
  core::kernel_cap() = static_cast<int>(core::Kernels::avx512);
  const core::Chain& c = sampler.chain();
  out.support = support;
  out.betaM.assign(c.betaM, c.betaM + J);
  out.Prob.assign(c.Prob, c.Prob + J);
  out.l2 = c.l2;
  out.oldval = c.oldval;
  out.pos = c.pos;
  stream.to_ints(out.stream);
  return out;
}

// The number of entries of a and b whose bits differ (both the same length).
std::size_t differing(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return a.size() + b.size();
  std::size_t count = 0;
  for (std::size_t k = 0; k < a.size(); ++k) count += bits(a[k]) != bits(b[k]);
  return count;
}

void check_same(const Swept& got, const Swept& want) {
  CHECK(got.codes == want.codes);
  CHECK(got.classes == want.classes);
  CHECK(got.counts == want.counts);
  CHECK(got.sizes == want.sizes);
  CHECK(got.order == want.order);
  CHECK_EQ(differing(got.weights, want.weights), 0u);
  CHECK_EQ(differing(got.support, want.support), 0u);
  CHECK_EQ(differing(got.betaM, want.betaM), 0u);
  CHECK_EQ(differing(got.Prob, want.Prob), 0u);
  CHECK_EQ(got.l2, want.l2);
  CHECK_EQ(got.oldval, want.oldval);
  CHECK_EQ(got.pos, want.pos);
  for (int i = 0; i < 8; ++i) CHECK_EQ(got.stream[i], want.stream[i]);
  CHECK_EQ(got.polls.size(), want.polls.size());
  for (std::size_t p = 0; p < got.polls.size() && p < want.polls.size(); ++p) {
    CHECK(got.polls[p].classes == want.polls[p].classes);
    CHECK_EQ(differing(got.polls[p].support, want.polls[p].support), 0u);
    CHECK_EQ(differing(got.polls[p].weights, want.polls[p].weights), 0u);
  }
}

}  // namespace

// 17 to 64 classes on 37 and 300 items: burn-in and thinning mix kept and
// unkept sweeps (the last one kept or not), polls fall inside sweeps, and
// some visits fall to the exact draw between visits whose weights wait in
// groups (the last visit too, in three cases), on every build of the kernels
// this machine runs.
CORE_TEST(many_class_sweeps_match_the_plain_visit) {
  const SweepCase cases[] = {
      // J,  I, nsweeps, burnin, thin, last_exact, seed
      {17, 37, 1130, 3, 3, true, 103},  // last sweep not kept
      {20, 300, 131, 2, 2, false, 102},
      {33, 37, 700, 1, 4, true, 104},  // last sweep not kept
      {64, 300, 45, 2, 1, true, 105},
      {64, 37, 400, 1, 2, false, 107},
  };
  const int widest = static_cast<int>(core::kernels_available());
  for (const SweepCase& t : cases) {
    // Each case polls at least once inside a kept sweep.
    const core::Index between = visits_between_polls(t.J);
    bool inside_kept = false;
    for (core::Index v = between; v <= static_cast<core::Index>(t.I) * t.nsweeps;
         v += between) {
      const std::int64_t k = (v - 1) / t.I + 1;
      inside_kept = inside_kept ||
                    (v % t.I != 0 && k > t.burnin && (k - t.burnin - 1) % t.thin == 0);
    }
    CHECK(inside_kept);
    const Inputs in = inputs_of(t);
    const Swept want = plain_sweeps(t, in);
    // A last exact draw leaves Prob scaled, and these seeds give one that
    // does not sum to 1 in order: scaling it again would show.
    if (t.last_exact) {
      double sum = 0.0;
      for (const double x : want.Prob) sum += x;
      std::vector<double> again = want.Prob;
      for (double& x : again) x /= sum;
      CHECK(differing(again, want.Prob) > 0);
    }
    for (int cap = 0; cap <= widest; ++cap) {
      const int failures = core_test::failures();
      check_same(core_sweeps(t, in, static_cast<core::Kernels>(cap)), want);
      if (core_test::failures() != failures) {
        std::fprintf(stderr, "  in the case J = %d, I = %d, kernels %d\n", t.J, t.I, cap);
      }
    }
  }
}
