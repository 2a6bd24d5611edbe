// Stopping PCI DMA before the exit from boot services ("efi=disable_early_pci_dma").
#pragma once

#include "efi.h"

// Configuration space as read through the PCI I/O protocol.
constexpr uint32_t PCI_COMMAND = 0x04;
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr uint32_t PCI_CLASS_WORD = 0x0a;  // base class (high byte), sub-class (low byte)
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

// Disconnects the drivers of every PCI device on a bus other than 0 except VGA display
// controllers, then clears the bus-master bit of every PCI-to-PCI bridge. Never fails
// the boot: a failed handle lookup or allocation ends the call after an error message,
// a device that cannot be read is skipped, a failed disconnect is ignored and a failed
// command write is logged.
void quiesce_pci_dma();
