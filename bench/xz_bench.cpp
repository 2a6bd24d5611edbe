// Decoding speed of a kernel-sized payload stream (ARM converter then LZMA2 with a
// 32 MiB dictionary, CRC-32): our single-call decoder against liblzma's
// lzma_stream_buffer_decode, in MB/s of output, and the ratio of the two. The stream is
// the corpus of tools/bench_corpus.py when VELMO_BENCH_CORPUS names its directory
// (corpus.xz and corpus.bin), else about 20 MiB of generated ARM-like data.
// After the benchmarks, a paired run alternates the two decoders and sets the fastest
// decode of each against the other, which load on the machine disturbs least.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "xz.h"
#include "xz_test_data.h"

extern "C" void* xz_alloc(size_t size) { return std::malloc(size); }
extern "C" void xz_free(void* ptr) { std::free(ptr); }

namespace {

constexpr size_t kPayloadSize = 20u << 20;

struct payload {
  xzt::bytes data;
  xzt::bytes stream;
};

// Code with some text and zero-filled data mixed in, like a kernel image.
xzt::bytes kernel_like(size_t size) {
  xzt::bytes out;
  out.reserve(size);
  for (uint32_t part = 0; out.size() < size; ++part) {
    xzt::bytes piece = part % 8 == 7   ? xzt::text(256u << 10, part)
                       : part % 8 == 3 ? xzt::bytes(64u << 10, 0)
                                       : xzt::arm_code(1u << 20, part);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  out.resize(size);
  return out;
}

xzt::bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return xzt::bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const payload& get_payload() {
  static payload p = [] {
    payload r;
    if (const char* dir = std::getenv("VELMO_BENCH_CORPUS")) {
      r.data = read_file(std::string(dir) + "/corpus.bin");
      r.stream = read_file(std::string(dir) + "/corpus.xz");
      std::printf("payload: corpus %s, %zu bytes -> %zu bytes\n", dir, r.data.size(),
                  r.stream.size());
      return r;
    }
    r.data = kernel_like(kPayloadSize);
    lzma_options_lzma lzma;
    lzma_lzma_preset(&lzma, 6);
    lzma.dict_size = 32u << 20;
    lzma_filter filters[] = {{LZMA_FILTER_ARM, nullptr},
                             {LZMA_FILTER_LZMA2, &lzma},
                             {LZMA_VLI_UNKNOWN, nullptr}};
    r.stream.resize(lzma_stream_buffer_bound(r.data.size()));
    size_t pos = 0;
    if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, r.data.data(), r.data.size(),
                                  r.stream.data(), &pos, r.stream.size()) != LZMA_OK) {
      std::fprintf(stderr, "encoding failed\n");
      std::exit(1);
    }
    r.stream.resize(pos);
    std::printf("payload: %zu bytes -> %zu bytes (ratio %.2f)\n", r.data.size(), r.stream.size(),
                static_cast<double>(r.data.size()) / static_cast<double>(r.stream.size()));
    return r;
  }();
  return p;
}

void check_output(benchmark::State& state, const xzt::bytes& out, const payload& p) {
  if (std::memcmp(out.data(), p.data.data(), p.data.size()) != 0) state.SkipWithError("wrong output");
}

bool decode_velmo(const payload& p, xzt::bytes& out) {
  xz_crc32_init();
  xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
  xz_buf b{p.stream.data(), 0, p.stream.size(), out.data(), 0, SIZE_MAX};
  const xz_ret r = xz_dec_run(s, &b);
  xz_dec_end(s);
  return r == XZ_STREAM_END;
}

bool decode_liblzma(const payload& p, xzt::bytes& out) {
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  return lzma_stream_buffer_decode(&memlimit, 0, nullptr, p.stream.data(), &in_pos,
                                   p.stream.size(), out.data(), &out_pos,
                                   out.size()) == LZMA_OK;
}

void BM_velmo_xz(benchmark::State& state) {
  const payload& p = get_payload();
  xzt::bytes out(p.data.size());
  for (auto _ : state) {
    if (!decode_velmo(p, out)) state.SkipWithError("decoder failed");
    benchmark::DoNotOptimize(out.data());
  }
  check_output(state, out, p);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.data.size()));
}

void BM_liblzma(benchmark::State& state) {
  const payload& p = get_payload();
  xzt::bytes out(p.data.size());
  for (auto _ : state) {
    if (!decode_liblzma(p, out)) state.SkipWithError("liblzma failed");
    benchmark::DoNotOptimize(out.data());
  }
  check_output(state, out, p);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.data.size()));
}

BENCHMARK(BM_velmo_xz)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_liblzma)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Console output plus the speed ratio at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void print_ratio() const {
    const auto ours = seconds_.find("BM_velmo_xz"), theirs = seconds_.find("BM_liblzma");
    if (ours == seconds_.end() || theirs == seconds_.end()) return;
    const double mb = static_cast<double>(get_payload().data.size()) / 1e6;
    // Times are in the benchmarks' unit (ms) per iteration.
    std::printf("velmo_xz %.1f MB/s, liblzma %.1f MB/s, speed ratio velmo/liblzma %.3f\n",
                mb / (ours->second / 1e3), mb / (theirs->second / 1e3),
                theirs->second / ours->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

// Rounds of one decode each, alternating; the fastest of each decoder counts.
void paired_run(int rounds) {
  const payload& p = get_payload();
  xzt::bytes out(p.data.size());
  double best[2] = {1e30, 1e30};
  for (int i = 0; i < 2 * rounds; ++i) {
    const int which = i & 1;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = which == 0 ? decode_velmo(p, out) : decode_liblzma(p, out);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok || std::memcmp(out.data(), p.data.data(), p.data.size()) != 0) {
      std::fprintf(stderr, "paired run: wrong output\n");
      std::exit(1);
    }
    if (t < best[which]) best[which] = t;
  }
  const double mb = static_cast<double>(p.data.size()) / 1e6;
  std::printf("paired run (%d rounds, fastest of each): velmo_xz %.1f MB/s, liblzma %.1f MB/s, "
              "speed ratio velmo/liblzma %.3f\n",
              rounds, mb / best[0], mb / best[1], best[1] / best[0]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  get_payload();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  paired_run(15);
  benchmark::Shutdown();
  return 0;
}
