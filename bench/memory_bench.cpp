// Resident memory of the engine after many registration-options requests
// that are never verified (the pending store fills up to its cap), and after
// as many complete authentication ceremonies (options, then a verified
// assertion), in one process.
//
//   qrv_bench_memory [--pending N,N,...] [--ceremonies N,N,...]
//
// Prints, at every checkpoint, the count, the resident set size, the growth
// per request since the start of the phase, the store's size (records and
// markers of used ceremonies) and the time the last stretch took; then the
// bytes per pending ceremony (below the store's cap) and, for the
// ceremonies, the resident set at each later checkpoint against the first.
// "live heap" is what the allocator has handed out and not had back: the
// difference to the resident set is the allocator's free blocks, code and
// stacks.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace qrv;
using namespace qrv::bench;

namespace {

std::vector<long> ParseList(const char* aText) {
  std::vector<long> list;
  std::stringstream in(aText);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) list.push_back(std::stol(item));
  return list;
}

// Bytes the allocator has handed out and not had back (its own overhead and
// free blocks not counted), to tell live data from what the heap keeps.
long LiveHeapKiB() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Prints one checkpoint; returns the resident set size, KiB.
long Checkpoint(const char* aPhase, long aCount, long aStartKiB, const TqrvWebAuthn_PendingStore& aStore,
                double aSeconds) {
  const long rss = ResidentKiB();
  std::printf("%-11s %8ld  RSS %8ld KiB  growth %7.0f bytes/request  live heap %8ld KiB  store %7d  markers %7zu  "
              "stretch %6.1f s\n",
              aPhase, aCount, rss, aCount ? (rss - aStartKiB) * 1024.0 / static_cast<double>(aCount) : 0.0,
              LiveHeapKiB(), aStore.Count(), aStore.FinishedCount(), aSeconds);
  std::fflush(stdout);
  return rss;
}

void PendingPhase(const std::vector<long>& aCheckpoints) {
  TBenchEngine env(TinyBlob());
  env.RegistrationOptions();  // stores created, first-use costs paid
  const TqrvWebAuthn_PendingStore& store = env.Engine.GetRegistrations();
  const long start = ResidentKiB();
  const long startHeap = LiveHeapKiB();
  Checkpoint("pending", 0, start, store, 0);
  long done = 0;
  for (long target : aCheckpoints) {
    const auto t0 = std::chrono::steady_clock::now();
    for (; done < target; ++done) env.RegistrationOptions();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long rss = Checkpoint("pending", done, start, store, s);
    // Below the store's cap every request is one more record.
    if (static_cast<std::size_t>(store.Count()) == static_cast<std::size_t>(done) + 1)
      std::printf("pending: %.0f bytes per pending ceremony (target < 1024), live heap %.0f bytes\n",
                  (rss - start) * 1024.0 / static_cast<double>(done),
                  (LiveHeapKiB() - startHeap) * 1024.0 / static_cast<double>(done));
  }
}

void CeremonyPhase(const std::vector<long>& aCheckpoints) {
  TBenchEngine env(TinyBlob());
  softauth::SoftAuthenticator authenticator(-7);
  const TqrvWebAuthn_CredentialRecord record = env.Enrol(authenticator);
  softauth::AssertionSpec spec;
  spec.UserHandle = record.UserId;
  std::uint32_t counter = 0;
  std::string result;
  const TqrvWebAuthn_PendingStore& store = env.Engine.GetAuthentications();
  const long start = ResidentKiB();
  Checkpoint("ceremonies", 0, start, store, 0);
  long done = 0;
  long first = 0;
  long firstCount = 0;
  for (long target : aCheckpoints) {
    const auto t0 = std::chrono::steady_clock::now();
    for (; done < target; ++done) {
      const std::string challenge = TBenchEngine::Challenge(env.AuthenticationOptions());
      spec.SignCount = ++counter;
      env.Engine.ValidateAuthenticationOptions(authenticator.AssertionResponse(challenge, spec), result);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long rss = Checkpoint("ceremonies", done, start, store, s);
    if (!first) {
      first = rss;
      firstCount = done;
    } else {
      std::printf("ceremonies: RSS after %ld / after %ld logins in one burst: %.3f (target <= 1.10)\n", done,
                  firstCount, static_cast<double>(rss) / static_cast<double>(first));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> pending{10000, 200000}, ceremonies{10000, 200000};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--pending") {
      pending = ParseList(argv[i + 1]);
    } else if (name == "--ceremonies") {
      ceremonies = ParseList(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--pending N,N,...] [--ceremonies N,N,...]\n", argv[0]);
      return 2;
    }
  }
  std::printf("start: RSS %ld KiB\n", ResidentKiB());
  if (!pending.empty()) PendingPhase(pending);
  if (!ceremonies.empty()) CeremonyPhase(ceremonies);
  return 0;
}
