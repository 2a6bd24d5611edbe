// Decoding speed of kernel-sized payload streams (ARM converter then LZMA2 with a
// 32 MiB dictionary, CRC-32): our single-call decoder against liblzma's
// lzma_stream_buffer_decode, in MB/s of output. The streams are the corpora of
// tools/bench_corpus.py when VELMO_BENCH_CORPUS names its directory (the names listed in
// its file "corpora", each NAME.bin and NAME.xz), else about 20 MiB of generated
// ARM-like data.
// After the benchmarks, a paired run per corpus alternates the two decoders and sets the
// fastest decode of each against the other, which load on the machine disturbs least;
// its ratio is also appended to the file VELMO_BENCH_FIGURES names, as
// "CORPUS host_time_ratio OURS/LIBLZMA".
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "xz.h"
#include "xz_test_data.h"

extern "C" void* xz_alloc(size_t size) { return std::malloc(size); }
extern "C" void xz_free(void* ptr) { std::free(ptr); }

namespace {

constexpr size_t kPayloadSize = 20u << 20;

struct payload {
  std::string name;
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

payload generated_payload() {
  payload r;
  r.name = "generated";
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
  return r;
}

std::vector<payload> load_payloads() {
  std::vector<payload> out;
  const char* dir = std::getenv("VELMO_BENCH_CORPUS");
  if (!dir) {
    out.push_back(generated_payload());
    return out;
  }
  std::ifstream names(std::string(dir) + "/corpora");
  for (std::string name; names >> name;) {
    payload r;
    r.name = name;
    r.data = read_file(std::string(dir) + "/" + name + ".bin");
    r.stream = read_file(std::string(dir) + "/" + name + ".xz");
    out.push_back(std::move(r));
  }
  if (out.empty()) {
    std::fprintf(stderr, "no corpora listed in %s/corpora\n", dir);
    std::exit(1);
  }
  return out;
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

using decoder = bool (*)(const payload&, xzt::bytes&);

void bench_decode(benchmark::State& state, const payload* p, decoder decode) {
  xzt::bytes out(p->data.size());
  for (auto _ : state) {
    if (!decode(*p, out)) state.SkipWithError("decoder failed");
    benchmark::DoNotOptimize(out.data());
  }
  check_output(state, out, *p);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->data.size()));
}

// Rounds of one decode each, alternating; the fastest of each decoder counts. Returns
// the time ratio ours / liblzma.
double paired_run(const payload& p, int rounds) {
  xzt::bytes out(p.data.size());
  double best[2] = {1e30, 1e30};
  for (int i = 0; i < 2 * rounds; ++i) {
    const int which = i & 1;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = which == 0 ? decode_velmo(p, out) : decode_liblzma(p, out);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok || std::memcmp(out.data(), p.data.data(), p.data.size()) != 0) {
      std::fprintf(stderr, "paired run on %s: wrong output\n", p.name.c_str());
      std::exit(1);
    }
    if (t < best[which]) best[which] = t;
  }
  const double mb = static_cast<double>(p.data.size()) / 1e6;
  std::printf("host %s paired run (%d rounds, fastest of each): velmo_xz %.1f MB/s, liblzma "
              "%.1f MB/s, time ours/liblzma %.3f\n",
              p.name.c_str(), rounds, mb / best[0], mb / best[1], best[0] / best[1]);
  return best[0] / best[1];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::vector<payload> payloads = load_payloads();
  std::printf("host liblzma %s\n", lzma_version_string());
  for (const payload& p : payloads) {
    std::printf("payload %s: %zu bytes -> %zu bytes\n", p.name.c_str(), p.data.size(),
                p.stream.size());
    benchmark::RegisterBenchmark(("velmo_xz/" + p.name).c_str(), bench_decode, &p, decode_velmo)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(("liblzma/" + p.name).c_str(), bench_decode, &p, decode_liblzma)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  const char* figures = std::getenv("VELMO_BENCH_FIGURES");
  std::FILE* f = figures ? std::fopen(figures, "a") : nullptr;
  for (const payload& p : payloads) {
    const double ratio = paired_run(p, 15);
    if (f) std::fprintf(f, "%s host_time_ratio %.3f\n", p.name.c_str(), ratio);
  }
  if (f) std::fclose(f);
  benchmark::Shutdown();
  return 0;
}
