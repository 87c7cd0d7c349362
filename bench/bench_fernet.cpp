// Fernet throughput for conversation-sized messages: one encrypt plus one decrypt of a 1 KiB
// text per iteration, the unit that bench/peers/fernet_rate.py times for Python's
// `cryptography` package. The Base64 cases show the codec's share on its own.
#include <benchmark/benchmark.h>

#include <string>

#include "core/crypto.hpp"
#include "core/fernet.hpp"

namespace {

using vantrel::Fernet;

const Fernet& bench_key() {
  static const Fernet fernet = *Fernet::from_key(Fernet::generate_key());
  return fernet;
}

void BM_FernetRoundTrip1KiB(benchmark::State& state) {
  const Fernet& fernet = bench_key();
  const std::string message(1024, 'm');
  for (auto _ : state) {
    auto token = fernet.encrypt(message);
    auto plain = fernet.decrypt(*token.value);
    if (!plain || plain.value->size() != message.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(message.size()));
}
BENCHMARK(BM_FernetRoundTrip1KiB);

void BM_Base64UrlEncode1KiB(benchmark::State& state) {
  const std::string data(1024 + 57, '\x5a');  // about a 1 KiB message's token
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::base64url_encode(data));
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(data.size()));
}
BENCHMARK(BM_Base64UrlEncode1KiB);

void BM_Base64UrlDecode1KiB(benchmark::State& state) {
  const std::string text = vantrel::base64url_encode(std::string(1024 + 57, '\x5a'));
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::base64url_decode(text));
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(text.size()));
}
BENCHMARK(BM_Base64UrlDecode1KiB);

}  // namespace
