// What the option globals and the display request hold, for comparing a whole outcome.
#pragma once

#include <cstdint>
#include <ostream>

#include "stub_globals.h"

// The defaults are the values after reset_stub_globals(), so an expected {} means that nothing
// changed; a changed reset value has to be changed here too. Of the display request only the kind
// and its first number are held, so the other fields take no part in the comparison.
struct option_state {
  int32_t log_threshold = 7;
  uint8_t no_layout_randomization = 1;
  uint8_t spare_efi_flag = 0;
  uint8_t skip_initrd = 0;
  uint8_t unchunked_file_reads = 0;
  uint8_t keep_physical_runtime_map = 0;
  uint8_t quiesce_pci_before_exit = 0;
  uint32_t display_kind = 0;
  uint32_t display_mode_or_width = 0;

  static option_state current() {
    option_state s;
    // Inside the struct the plain name means the member; the leading :: picks the global.
    s.log_threshold = ::log_threshold;
    s.no_layout_randomization = ::no_layout_randomization;
    s.spare_efi_flag = ::spare_efi_flag;
    s.skip_initrd = ::skip_initrd;
    s.unchunked_file_reads = ::unchunked_file_reads;
    s.keep_physical_runtime_map = ::keep_physical_runtime_map;
    s.quiesce_pci_before_exit = ::quiesce_pci_before_exit;
    s.display_kind = ::display_request.kind;
    s.display_mode_or_width = ::display_request.mode_or_width;
    return s;
  }
  bool operator==(const option_state&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const option_state& s) {
  // The unary + turns the uint8_t flags into int, so they print as numbers and not as characters.
  return os << "{threshold " << s.log_threshold << ", nokaslr " << +s.no_layout_randomization
            << ", spare " << +s.spare_efi_flag << ", noinitrd " << +s.skip_initrd
            << ", nochunk " << +s.unchunked_file_reads << ", novamap "
            << +s.keep_physical_runtime_map << ", pci " << +s.quiesce_pci_before_exit
            << ", video " << s.display_kind << "/" << s.display_mode_or_width << "}";
}
