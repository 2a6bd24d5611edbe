// The cache probe's checks. It runs the cache and HYP routines under their register
// contracts and reports one "VELMO key= value..." line per step (values in hex) through
// semihosting, and "VELMO end=ok" when it got through; the Python tests judge the values.
#include <stddef.h>
#include <stdint.h>

namespace {

constexpr uint32_t kFlagCountLines = 1;  // measure clean_range_to_memory by instructions
constexpr uint32_t kFlagLowVectors = 2;  // RAM at address 0: put a vector table there
constexpr uint32_t kFlagDisplacementNoCtr = 4;  // clean by displacement as without a CTR
constexpr uint32_t kCanary = 0xc0de0000;
constexpr uint32_t kTableFill = 0x5a5a5a5a;
constexpr uint32_t kTableSize = 0x4000;
constexpr uint32_t kMemTestBytes = 0x10000;
constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kHypUnknownCall = 2;
constexpr uint32_t kHypReadVbar = 0x77;  // any non-zero r0: the probe's table returns HVBAR

struct probe_params_block {
  uint32_t magic;
  uint32_t dest;
  uint32_t run_at;
  uint32_t flags;
};

// r0-r12 in and out, sp after the call and sp as the target saw it.
struct call_frame {
  uint32_t r[13];
  uint32_t sp_after;
  uint32_t sp_before;
};

}  // namespace

extern "C" {
extern const probe_params_block probe_params;
extern const uint32_t probe_start[], probe_vectors[], probe_hyp_vectors[];
extern const uint32_t hyp_monitor_vectors[];
void probe_call(uint32_t target, call_frame* frame);
uint32_t probe_semihost(uint32_t op, const void* arg);
[[noreturn]] void probe_exit(uint32_t code);
uint32_t probe_read_cpsr();
uint32_t probe_read_cntvct();
void probe_set_vbar(uint32_t address);
void probe_install_low_vectors();
void probe_hvc();
void probe_hyp_final_entry();

void start_caching();
void stop_caching();
void clean_range_to_memory();
void flush_by_displacement();
void install_hyp_monitor();
void hyp_call_set_vbar();
[[noreturn]] void hyp_call_continue_at(uint32_t zero, uint32_t address);

#define PROBE_CP15(name)             \
  uint32_t probe_read_##name();      \
  void probe_write_##name(uint32_t);
PROBE_CP15(midr)
PROBE_CP15(ctr)
PROBE_CP15(mpidr)
PROBE_CP15(id_pfr1)
PROBE_CP15(id_mmfr0)
PROBE_CP15(id_mmfr1)
PROBE_CP15(id_isar4)
PROBE_CP15(sctlr)
PROBE_CP15(ttbr0)
PROBE_CP15(ttbcr)
PROBE_CP15(dacr)
PROBE_CP15(pu_region7)
PROBE_CP15(pu_dcacheable)
PROBE_CP15(pu_bufferable)
PROBE_CP15(pu_data_ap)
PROBE_CP15(vpidr)
PROBE_CP15(vmpidr)
PROBE_CP15(hsctlr)
PROBE_CP15(hcr)
PROBE_CP15(hdcr)
PROBE_CP15(hcptr)
PROBE_CP15(hstr)
PROBE_CP15(hvbar)
PROBE_CP15(icc_hsre)
PROBE_CP15(ich_hcr)
#undef PROBE_CP15

void probe_hyp_stage(uint32_t entry_cpsr);
uint32_t probe_main(uint32_t entry_cpsr, uint32_t hyp_entered);
[[noreturn]] void probe_exception(uint32_t kind, uint32_t lr, uint32_t cpsr);
uint32_t probe_hyp_final();
}

namespace {

template <typename F>
uint32_t address_of(F* f) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f));
}

// --- output: one line at a time --------------------------------------------------------
char line_buf[160];
size_t line_len;

void put_char(char c) {
  if (line_len + 1 < sizeof line_buf) line_buf[line_len++] = c;
}

void put_string(const char* s) {
  while (*s) put_char(*s++);
}

void line_begin(const char* key) {
  line_len = 0;
  put_string("VELMO ");
  put_string(key);
  put_char('=');
}

void line_hex(uint32_t v) {
  put_char(' ');
  for (int shift = 28; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(v >> shift) & 0xf]);
}

void line_end() {
  put_char('\n');
  line_buf[line_len] = 0;
  probe_semihost(kSysWrite0, line_buf);
}

void report(const char* key, uint32_t a) {
  line_begin(key);
  line_hex(a);
  line_end();
}

void report(const char* key, uint32_t a, uint32_t b) {
  line_begin(key);
  line_hex(a);
  line_hex(b);
  line_end();
}

void report(const char* key, uint32_t a, uint32_t b, uint32_t c) {
  line_begin(key);
  line_hex(a);
  line_hex(b);
  line_hex(c);
  line_end();
}

void report_end() {
  line_begin("end");
  put_string("ok");
  line_end();
}

// --- calls under a register contract ---------------------------------------------------
constexpr uint32_t kSpBit = 1u << 13;
constexpr uint32_t kPsrBit = 1u << 14;   // mode, interrupt masks or state changed
constexpr uint32_t kAllRegs = 0x1fff;

void frame_init(call_frame& f) {
  for (uint32_t i = 0; i < 13; ++i) f.r[i] = kCanary | (i << 8) | i;
  f.sp_after = f.sp_before = 0;
}

// Calls target with the frame and returns the set of registers (bit n = rn, kSpBit,
// kPsrBit) among `kept` whose values changed.
uint32_t call_checked(uint32_t target, call_frame& f, uint32_t kept) {
  call_frame before = f;
  uint32_t psr_before = probe_read_cpsr();
  probe_call(target, &f);
  uint32_t changed = 0;
  for (uint32_t i = 0; i < 13; ++i)
    if (f.r[i] != before.r[i]) changed |= 1u << i;
  if (f.sp_after != f.sp_before) changed |= kSpBit;
  if ((probe_read_cpsr() ^ psr_before) & 0x1ff) changed |= kPsrBit;
  return changed & (kept | kSpBit | kPsrBit);
}

template <typename... N>
constexpr uint32_t regs(N... n) {
  return ((1u << n) | ...);
}

constexpr uint32_t kKeptByStart = regs(4, 5, 7, 8);
constexpr uint32_t kKeptByStop = regs(4, 5, 6, 7, 8, 10, 11);
constexpr uint32_t kKeptByClean = regs(4, 5, 6, 7, 8);
constexpr uint32_t kKeptByInstall = kAllRegs & ~regs(4, 7);
constexpr uint32_t kKeptByHypCall = kAllRegs & ~regs(0);

uint32_t arch_field(uint32_t midr) { return (midr >> 16) & 0xf; }

bool cpuid_scheme(uint32_t midr) { return arch_field(midr) == 0xf; }

// VBAR exists on the ARMv7 cores with the security extensions.
bool has_vbar(uint32_t midr) {
  return cpuid_scheme(midr) && (probe_read_id_pfr1() & 0xf0) != 0 &&
         ((probe_read_id_isar4() >> 16) & 0xf) != 0;
}

uint32_t table_address(uint32_t dest) { return (dest - kTableSize) & ~(kTableSize - 1); }

// The table as runs of identity-mapped sections with the same attributes.
void report_table(uint32_t dest) {
  const volatile uint32_t* t =
      reinterpret_cast<const volatile uint32_t*>(static_cast<uintptr_t>(table_address(dest)));
  report("tt", table_address(dest));
  uint32_t untouched = 0;
  for (uint32_t i = 0; i < 4096; ++i)
    if (t[i] == kTableFill) ++untouched;
  if (untouched == 4096) {
    report("tt_none", 0);
    return;
  }
  uint32_t i = 0;
  while (i < 4096) {
    uint32_t e = t[i];
    if ((e >> 20) != i) {
      report("tt_raw", i, e);
      ++i;
      continue;
    }
    uint32_t attr = e & 0xfffff;
    uint32_t j = i;
    while (j + 1 < 4096 && t[j + 1] == (((j + 1) << 20) | attr)) ++j;
    report("tt_run", i, j, attr);
    i = j + 1;
  }
}

uint32_t memory_pattern(uint32_t i) { return i * 0x9e3779b9u ^ 0xa5a5a5a5u; }

uint32_t memory_write_check(uint32_t base, bool write) {
  volatile uint32_t* p = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(base));
  if (write)
    for (uint32_t i = 0; i < kMemTestBytes / 4; ++i) p[i] = memory_pattern(i);
  uint32_t bad = 0;
  for (uint32_t i = 0; i < kMemTestBytes / 4; ++i)
    if (p[i] != memory_pattern(i)) ++bad;
  return bad;
}

// Ranges for the instruction-count measurement of the by-address clean.
struct clean_case {
  uint32_t start;
  uint32_t end;
  uint32_t deferred;
};
constexpr clean_case kCleanCases[] = {
    {0x00001000, 0x00001001, 0},  // one line
    {0x0000103f, 0x00001041, 0},  // two lines across a line boundary
    {0x00001000, 0x00001040, 0},  // exactly one line: the end is exclusive
    {0x7ff00000, 0x80100000, 0},  // 2 MiB across 0x80000000
    {0xffffff00, 0x00000000, 0},  // up to the top of the address space
    {0x00002000, 0x00002000, 0},  // empty
    {0x00002040, 0x00002000, 0},  // start above end
    {0x00001000, 0x00001001, 1},  // deferred: no data-cache work at all
    {0x7ff00000, 0x80100000, 1},
};

void count_clean_lines(uint32_t dest) {
  for (uint32_t i = 0; i < sizeof kCleanCases / sizeof kCleanCases[0]; ++i) {
    const clean_case& c = kCleanCases[i];
    call_frame f;
    frame_init(f);
    f.r[0] = c.start;
    f.r[1] = c.end;
    f.r[4] = dest | c.deferred;
    uint32_t t0 = probe_read_cntvct();
    probe_call(address_of(&clean_range_to_memory), &f);
    uint32_t t1 = probe_read_cntvct();
    line_begin("count");
    line_hex(c.start);
    line_hex(c.end);
    line_hex(c.deferred);
    line_hex(t1 - t0);
    line_end();
  }
}

void report_protection_unit() {
  line_begin("pu");
  line_hex(probe_read_pu_region7());
  line_hex(probe_read_pu_dcacheable());
  line_hex(probe_read_pu_bufferable());
  line_hex(probe_read_pu_data_ap());
  line_end();
}

void hyp_calls_from_svc() {
  call_frame f;
  frame_init(f);
  f.r[0] = kHypUnknownCall;
  uint32_t changed = call_checked(address_of(&probe_hvc), f, kKeptByHypCall);
  report("hyp_unknown", f.r[0], changed);

  frame_init(f);
  f.r[1] = address_of(probe_hyp_vectors);
  changed = call_checked(address_of(&hyp_call_set_vbar), f, kKeptByHypCall);
  report("hyp_set_vbar", f.r[0], changed);

  // Outside HYP mode the installer must leave HVBAR (now the probe's table) alone.
  frame_init(f);
  changed = call_checked(address_of(&install_hyp_monitor), f, kKeptByInstall);
  report("hyp_install_svc", changed);

  frame_init(f);
  f.r[0] = kHypReadVbar;
  probe_call(address_of(&probe_hvc), &f);
  report("hyp_vbar_now", f.r[0], address_of(probe_hyp_vectors));

  frame_init(f);  // the probe's table puts the monitor back
  f.r[0] = 0;
  f.r[1] = address_of(hyp_monitor_vectors);
  probe_call(address_of(&probe_hvc), &f);
  frame_init(f);
  f.r[0] = kHypReadVbar;
  probe_call(address_of(&probe_hvc), &f);
  report("hyp_restored", f.r[0]);
}

}  // namespace

// In HYP mode at entry: make the HYP configuration dirty, install the monitor, report.
extern "C" void probe_hyp_stage(uint32_t entry_cpsr) {
  line_begin("hyp_entry");
  line_hex(entry_cpsr);
  line_hex(probe_read_hsctlr());
  line_hex(probe_read_hcr());
  line_hex(probe_read_hdcr());
  line_end();

  probe_write_hcr((1u << 22) | (1u << 20));       // trap set/way and IMPDEF ops
  probe_write_hcptr((1u << 20) | (3u << 10));     // trap trace and FP at PL1
  probe_write_hstr(1u << 15);                     // trap c15 at PL1
  probe_write_hsctlr(1u << 12);                   // HYP instruction cache
  probe_write_hdcr(probe_read_hdcr() | 0x60);     // trap PMU accesses
  probe_write_sctlr((probe_read_sctlr() & ~0x20u) | 0x00180180u);
  probe_write_vpidr(0x12345678);
  probe_write_vmpidr(0x80000055);
  const uint32_t pfr1 = probe_read_id_pfr1();
  const bool gic_sysregs = (pfr1 >> 28) != 0;
  if (gic_sysregs) {
    probe_write_ich_hcr(1u << 3);  // NPIE; harmless while the interface is off
    report("hyp_gic_dirty", probe_read_icc_hsre(), probe_read_ich_hcr());
  }
  uint32_t hdcr_before = probe_read_hdcr();
  uint32_t sctlr_before = probe_read_sctlr();
  line_begin("hyp_dirty");
  line_hex(probe_read_hcr());
  line_hex(probe_read_hcptr());
  line_hex(probe_read_hstr());
  line_hex(probe_read_hsctlr());
  line_hex(probe_read_vpidr());
  line_hex(probe_read_vmpidr());
  line_end();

  call_frame f;
  frame_init(f);
  report("hyp_install", call_checked(address_of(&install_hyp_monitor), f, kKeptByInstall));

  line_begin("hyp_regs");
  line_hex(probe_read_hsctlr());
  line_hex(probe_read_hcr());
  line_hex(probe_read_hcptr());
  line_hex(probe_read_hstr());
  line_hex(probe_read_hvbar());
  line_hex(address_of(hyp_monitor_vectors));
  line_end();
  report("hyp_hdcr", hdcr_before, probe_read_hdcr());
  report("hyp_sctlr", sctlr_before, probe_read_sctlr());
  line_begin("hyp_ids");
  line_hex(probe_read_midr());
  line_hex(probe_read_vpidr());
  line_hex(probe_read_mpidr());
  line_hex(probe_read_vmpidr());
  line_end();
  if (gic_sysregs)
    report("hyp_gic", pfr1, probe_read_icc_hsre(), probe_read_ich_hcr());
  else
    report("hyp_gic", pfr1);
}

extern "C" uint32_t probe_main(uint32_t entry_cpsr, uint32_t hyp_entered) {
  const uint32_t base = address_of(probe_start);
  const uint32_t midr = probe_read_midr();
  if (probe_params.flags & kFlagLowVectors) probe_install_low_vectors();
  if (has_vbar(midr)) probe_set_vbar(address_of(probe_vectors));

  const uint32_t dest = probe_params.dest;
  report("base", base, dest, probe_params.flags);
  report("midr", midr, probe_read_ctr());
  report("entry", entry_cpsr, probe_read_cpsr(), probe_read_sctlr());
  if (cpuid_scheme(midr))
    report("cpuid", probe_read_id_mmfr0(), probe_read_id_mmfr1(), probe_read_id_isar4());

  call_frame f;
  if (hyp_entered) {
    hyp_calls_from_svc();
  } else {
    uint32_t sctlr_before = probe_read_sctlr();
    frame_init(f);
    uint32_t changed = call_checked(address_of(&install_hyp_monitor), f, kKeptByInstall);
    report("hyp_outside", changed, sctlr_before, probe_read_sctlr());
  }

  volatile uint32_t* table =
      reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(table_address(dest)));
  for (uint32_t i = 0; i < 4096; ++i) table[i] = kTableFill;

  // Deferred clean while caching is still off.
  frame_init(f);
  f.r[0] = dest;
  f.r[1] = dest + kMemTestBytes;
  f.r[4] = dest | 1;
  uint32_t changed = call_checked(address_of(&clean_range_to_memory), f, kKeptByClean);
  report("clean_deferred", changed, probe_read_sctlr());

  frame_init(f);
  f.r[4] = dest;
  changed = call_checked(address_of(&start_caching), f, kKeptByStart);
  uint32_t sctlr = probe_read_sctlr();
  report("start", changed, sctlr);
  bool region_unit = (midr & 0xff00ff00) == 0x41009400;
  if (region_unit)
    report_protection_unit();
  else if (sctlr & 1)
    report("mmu", probe_read_ttbr0(), probe_read_dacr(),
           cpuid_scheme(midr) ? probe_read_ttbcr() : 0);

  report("mem", memory_write_check(dest, true));

  frame_init(f);
  f.r[0] = dest;
  f.r[1] = dest + kMemTestBytes;
  f.r[4] = dest;
  changed = call_checked(address_of(&clean_range_to_memory), f, kKeptByClean);
  report("clean", changed, probe_read_sctlr());

  if (probe_params.flags & kFlagCountLines) count_clean_lines(dest);

  if (probe_params.flags & kFlagDisplacementNoCtr) {
    // A core without a cache type register reads the main ID there: hand the routine the
    // cache type register's value as the main ID.
    frame_init(f);
    f.r[4] = dest;
    f.r[9] = probe_read_ctr();
    changed = call_checked(address_of(&flush_by_displacement), f, kKeptByClean);
    report("displacement_no_ctr", changed);
  }

  report_table(dest);

  frame_init(f);
  f.r[4] = dest;
  changed = call_checked(address_of(&stop_caching), f, kKeptByStop);
  report("stop", changed, probe_read_sctlr());
  report("mem_after", memory_write_check(dest, false));
  report("cpsr_end", probe_read_cpsr());

  if (hyp_entered) {
    report("hyp_continue", address_of(&probe_hyp_final_entry));
    hyp_call_continue_at(1, address_of(&probe_hyp_final_entry));
  }
  report_end();
  return 0;
}

// Reached in HYP mode through hyp_call_continue_at.
extern "C" uint32_t probe_hyp_final() {
  report("hyp_final", probe_read_cpsr());
  report_end();
  return 0;
}

extern "C" void probe_exception(uint32_t kind, uint32_t lr, uint32_t cpsr) {
  report("exception", kind, lr, cpsr);
  probe_exit(1);
}
