// Decoding speed of a kernel-sized payload stream (ARM converter then LZMA2 with a
// 32 MiB dictionary, CRC-32, about 20 MiB of ARM-code-like data): our single-call
// decoder against liblzma's lzma_stream_buffer_decode, in MB/s of output, and the ratio.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstdio>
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

const payload& get_payload() {
  static payload p = [] {
    payload r;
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

void BM_velmo_xz(benchmark::State& state) {
  const payload& p = get_payload();
  xzt::bytes out(p.data.size());
  for (auto _ : state) {
    xz_crc32_init();
    xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
    xz_buf b{p.stream.data(), 0, p.stream.size(), out.data(), 0, SIZE_MAX};
    const xz_ret r = xz_dec_run(s, &b);
    xz_dec_end(s);
    if (r != XZ_STREAM_END) state.SkipWithError("decoder failed");
    benchmark::DoNotOptimize(out.data());
  }
  check_output(state, out, p);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.data.size()));
}

void BM_liblzma(benchmark::State& state) {
  const payload& p = get_payload();
  xzt::bytes out(p.data.size());
  for (auto _ : state) {
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    const lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, p.stream.data(), &in_pos,
                                                 p.stream.size(), out.data(), &out_pos, out.size());
    if (r != LZMA_OK) state.SkipWithError("liblzma failed");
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
    const double mb = static_cast<double>(kPayloadSize) / 1e6;
    // Times are in the benchmarks' unit (ms) per iteration.
    std::printf("velmo_xz %.1f MB/s, liblzma %.1f MB/s, speed ratio velmo/liblzma %.3f\n",
                mb / (ours->second / 1e3), mb / (theirs->second / 1e3),
                theirs->second / ours->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  get_payload();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
