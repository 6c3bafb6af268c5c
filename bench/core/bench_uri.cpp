// CPU time per text for parsing a mixed corpus of device URIs (every scheme)
// and for device-ID look-ups, next to copying and lower-casing the same texts
// in the same run. The "x100" variants make every variable part of each text
// 100 times longer: their time per text should be about 100 times as much,
// or the parser does more than linear work somewhere.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ADMDevice.h"
#include "ADMServiceURI.h"
#include "zktext.h"

namespace {

// Joins n copies of s end to end; n of zero gives an empty string.
std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> uriCorpus(int scale) {
  std::string name = rep("Brevix", scale), hex = rep("ab12", scale), host = rep("office", scale);
  return {
      "usb://ZK/" + name + "%20Pro?serial=" + hex,
      "mdns://" + host + "._pdl-datastream._tcp.local./",
      "dnssd://" + host + ".desk._printer._tcp.local./",
      "bluetooth://" + hex + "?vendor=ZK&product=" + name,
      "socket://" + host + ":80/?bidi",
      "socket://[fe80::1%25" + host + "]:80",
      "ipp://10.0.0.7:631/?product=" + name,
      "lpd://" + host + "/",
      "zkip://10.0.0.7?model=" + name + "&mac=0011223344AA&ifid=1",
      "dravik://10.0.0.7:" + name + "/1%3a00.11.22.33.44.AA",
  };
}

// The padding is 8 bytes per unit of scale, so 800 at scale 100. In the last two texts it stands
// before the model, under both the long and the short key names.
std::vector<std::string> idCorpus(int scale) {
  std::string name = rep("Brevix", scale), pad = rep("x", 8 * scale);
  return {
      "MFG:ZK;MDL:" + name + ";DES:" + name + " desk scanner;SN:AB12;",
      "MANUFACTURER:ZK;COMMAND SET:" + pad + ";MODEL:" + name + ";",
      "CMD:" + pad + ";CLS:SCANNER;DES:" + name + ";MFG:ZK;MDL:" + name + ";",
  };
}

// Call this after the timing loop, when the iteration count is final; texts and bytes are the
// totals of one pass over the corpus. The inverted rate turns texts per second into seconds per
// text: 1000 passes over 10 texts in 0.01 CPU seconds give 1 microsecond.
void perText(benchmark::State& state, size_t texts, size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // CPU seconds per text (shown with its unit).
  state.counters["per_text"] = benchmark::Counter(static_cast<double>(state.iterations() * texts),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

size_t totalBytes(const std::vector<std::string>& c) {
  size_t n = 0;
  for (auto& s : c) n += s.size();
  return n;
}

void BM_URIParse(benchmark::State& state) {
  auto corpus = uriCorpus(static_cast<int>(state.range(0)));
  // One parser, made outside the timed loop, serves every text, so its construction is not in the
  // figure.
  auto parser = ADMServiceURIParser::initWithURI(std::nullopt);
  for (auto _ : state)
    for (auto& u : corpus) benchmark::DoNotOptimize(parser->parseURI(u));
  perText(state, corpus.size(), totalBytes(corpus));
}

void BM_URICopy(benchmark::State& state) {
  auto corpus = uriCorpus(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (auto& u : corpus) {
      // A text as short as 13 bytes usually fits inside the string object, so at scale 1 some
      // copies need no heap allocation, while at 100 each one does.
      std::string c = u;
      benchmark::DoNotOptimize(c.data());
    }
  perText(state, corpus.size(), totalBytes(corpus));
}

void BM_URILower(benchmark::State& state) {
  auto corpus = uriCorpus(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (auto& u : corpus) benchmark::DoNotOptimize(zk::ns::text::lower(u));
  perText(state, corpus.size(), totalBytes(corpus));
}

// Both look-ups run on each ID but count as one text, so per_text is their sum.
void BM_DeviceIDLookup(benchmark::State& state) {
  auto corpus = idCorpus(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (auto& id : corpus) {
      // Fresh outputs for each ID keep one text's results from reaching the next.
      OptString m, f, d;
      benchmark::DoNotOptimize(ParseDeviceStatusCFString(id, &m, &f, &d));
      benchmark::DoNotOptimize(CheckBiDiChannelExists(id.c_str(), 7));
    }
  perText(state, corpus.size(), totalBytes(corpus));
}

void BM_DeviceIDCopy(benchmark::State& state) {
  auto corpus = idCorpus(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (auto& id : corpus) {
      std::string c = id;
      benchmark::DoNotOptimize(c.data());
    }
  perText(state, corpus.size(), totalBytes(corpus));
}

// Uses the same corpus and scale as the look-ups, so the per-text figures compare directly.
void BM_DeviceIDLower(benchmark::State& state) {
  auto corpus = idCorpus(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (auto& id : corpus) benchmark::DoNotOptimize(zk::ns::text::lower(id));
  perText(state, corpus.size(), totalBytes(corpus));
}

}  // namespace

BENCHMARK(BM_URIParse)->Arg(1)->Arg(100);
BENCHMARK(BM_URICopy)->Arg(1)->Arg(100);
BENCHMARK(BM_URILower)->Arg(1)->Arg(100);
BENCHMARK(BM_DeviceIDLookup)->Arg(1)->Arg(100);
BENCHMARK(BM_DeviceIDCopy)->Arg(1)->Arg(100);
BENCHMARK(BM_DeviceIDLower)->Arg(1)->Arg(100);
BENCHMARK_MAIN();
