// Sync crypto figures: sealed-blob seal and open throughput against raw XChaCha20-Poly1305 of
// libsodium on the same buffers, and one Argon2id unlock with the default and the capped costs.
#include <fmt/core.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "secure_storage.hpp"
#include "sync/keys/crypto.hpp"

using Clock = std::chrono::steady_clock;
using namespace tavo::sync;

namespace {

// Divide by this only after real work: it is a fractional count of seconds on the steady clock, so
// changes to the wall clock during a run do not disturb the figure.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// MiB/s of `ours` and of `peer`: rounds of each alternate so that both see the same load on
// the machine; the best round of each counts.
template <class F, class G>
std::pair<double, double> throughput(size_t size, size_t budget, F&& ours, G&& peer) {
  // Enough repetitions to move about `budget` bytes a round: with 64 MiB, a 4 KiB buffer runs
  // 16384 times, 1 MiB runs 64 times and 28 MiB twice. The lower limit of 1 keeps a buffer larger
  // than the budget from giving an empty round.
  const size_t reps = std::max<size_t>(1, budget / size);
  double best_ours = 0, best_peer = 0;
  // Takes the callable by reference, so each round works on the same captured buffers, and
  // whatever the last call wrote stays there for the caller to use.
  auto round = [&](auto& f) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < reps; ++i) f();
    return static_cast<double>(size * reps) / (1 << 20) / seconds_since(t0);
  };
  for (int r = 0; r < 9; ++r) {
    best_ours = std::max(best_ours, round(ours));
    best_peer = std::max(best_peer, round(peer));
  }
  return {best_ours, best_peer};
}

}  // namespace

int main() {
  ensure_crypto();
  Key32 key;
  randombytes_buf(key.data(), key.size());
  const auto aad = PackAad::make("workspace-1", "object-1", "content_pack", "commit-1");
  const std::string aad_json = *canonical_json(aad);

  // The label switches unit at 1 MiB exactly, so these three print as 4KiB, 1MiB and 28MiB.
  for (size_t size : {size_t{4} << 10, size_t{1} << 20, size_t{28} << 20}) {
    const std::string label = size < (1 << 20) ? fmt::format("{}KiB", size >> 10) : fmt::format("{}MiB", size >> 20);
    std::string plain(size, 'x');
    // Overwrites the filler with random bytes; the same plaintext then feeds both sides.
    randombytes_buf(plain.data(), plain.size());
    const size_t budget = size_t{64} << 20;
    std::string nonce(24, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    // The 16 extra bytes hold the Poly1305 tag that libsodium appends to the ciphertext.
    std::vector<unsigned char> raw(size + 16);
    unsigned long long len = 0;
    std::string sealed;

    sealed = *encrypt_blob(key, aad, plain);
    // The raw seal draws its fresh nonce too, as every XChaCha20-Poly1305 seal must.
    const auto [seal, raw_seal] = throughput(size, budget, [&] { sealed = *encrypt_blob(key, aad, plain); }, [&] {
      randombytes_buf(nonce.data(), nonce.size());
      crypto_aead_xchacha20poly1305_ietf_encrypt(raw.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                                 size, reinterpret_cast<const unsigned char*>(aad_json.data()),
                                                 aad_json.size(), nullptr,
                                                 reinterpret_cast<const unsigned char*>(nonce.data()), key.data());
    });
    // Sealed once more outside the timing, with the nonce the last timed round left behind. The
    // raw open below reads that same nonce, so nothing may redraw it between here and there, or
    // the tag check would fail.
    std::string raw_sealed(size + 16, '\0');
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(raw_sealed.data()), &len,
                                               reinterpret_cast<const unsigned char*>(plain.data()), size,
                                               reinterpret_cast<const unsigned char*>(aad_json.data()), aad_json.size(),
                                               nullptr, reinterpret_cast<const unsigned char*>(nonce.data()), key.data());
    std::string opened;
    std::vector<unsigned char> raw_out(size);
    int failures = 0;
    // Opens the blob left in `sealed` by the last timed seal, under the same key and associated
    // data. The result is dereferenced without a check, so this side counts on the seal having
    // succeeded.
    const auto [open, raw_open] = throughput(size, budget, [&] { opened = *decrypt_blob(key, aad, sealed); }, [&] {
      failures += crypto_aead_xchacha20poly1305_ietf_decrypt(raw_out.data(), &len, nullptr,
                                                 reinterpret_cast<const unsigned char*>(raw_sealed.data()),
                                                 raw_sealed.size(),
                                                 reinterpret_cast<const unsigned char*>(aad_json.data()), aad_json.size(),
                                                 reinterpret_cast<const unsigned char*>(nonce.data()), key.data());
    });
    if (failures) fmt::print("raw open failed {} times\n", failures);
    fmt::print("seal {}: {:.0f} MiB/s\n", label, seal);
    fmt::print("raw libsodium seal {}: {:.0f} MiB/s\n", label, raw_seal);
    // A ratio of speeds, so below 1 means slower than libsodium: 900 MiB/s against 1000 MiB/s
    // prints 0.90.
    fmt::print("seal {} ratio to raw: {:.2f} x\n", label, seal / raw_seal);
    fmt::print("open {}: {:.0f} MiB/s\n", label, open);
    fmt::print("raw libsodium open {}: {:.0f} MiB/s\n", label, raw_open);
    fmt::print("open {} ratio to raw: {:.2f} x\n", label, open / raw_open);
  }

  // One derivation, timed once without a median. A failure is reported from inside, before the
  // caller prints its own line, and the time up to that failure is still returned in milliseconds.
  auto unlock = [](uint32_t mem_kib, uint32_t iterations, uint32_t parallelism) {
    Argon2idKdfParams kdf;
    kdf.salt = tavo::secure_storage::base64_encode(std::string(16, 's'));
    kdf.mem_kib = mem_kib;
    kdf.iterations = iterations;
    kdf.parallelism = parallelism;
    const auto t0 = Clock::now();
    auto k = passphrase_kek("correct horse battery staple", kdf);
    const double s = seconds_since(t0);
    if (!k) fmt::print("argon2id failed: {}\n", k.error().message());
    return s * 1000;
  };
  // The memory cost is given in KiB, so 65536 is the 64 MiB of the label.
  fmt::print("argon2id unlock defaults (64 MiB, t=3, p=1): {:.0f} ms\n", unlock(65536, 3, 1));
  // The costs come from the constants but the label spells them out, so a change to the caps needs
  // the text changed with it.
  fmt::print("argon2id unlock at the caps (1 GiB, t=16, p=16): {:.0f} ms\n",
             unlock(kMaxArgonMemKib, kMaxArgonIterations, kMaxArgonParallelism));
  return 0;
}
