// The PCI functions the kernel finds in configuration space (ECAM), as the firmware and
// the boot image left them.
#pragma once

// For each function present on the buses of the tree's PCI host (the node whose
// "device_type" is "pci", its "reg" giving the ECAM window):
//   pci.<bus>.<device>.<function>=0xCCCCMMMM  class word (base, sub-class) and command
// and pci_ecam=<base> once; pci_ecam=none when the tree has no such host.
void report_pci_functions(const void* fdt);
