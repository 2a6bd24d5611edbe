// PCI DMA quiescing: device drivers off the secondary buses first, so that nothing
// behind a bridge starts new transfers, then bus mastering off at every bridge.
#include "pci_quiesce.h"

#include "log.h"
#include "memory_services.h"
#include "stub_globals.h"
#include "firmware.h"

namespace {


// Null when the handle does not yield the protocol; both passes then skip it.
EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
  void* interface = nullptr;
  if (EFI_ERROR(boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface)))
    return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
}

bool read_config16(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* value) {
  return !EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value));
}

void disconnect_secondary_devices(EFI_HANDLE* handles, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;
    UINTN segment, bus, device, function;
    if (EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0)
      continue;
    uint16_t class_word;
    // Both class bytes arrive as one word with the base class high, so base class 3, sub-class 0
    // compares as 0x0300.
    if (!read_config16(pci, PCI_CLASS_WORD, &class_word) || class_word == PCI_CLASS_DISPLAY_VGA)
      continue;
    // With no driver and no child named, the request covers all drivers managing the controller.
    // The status is dropped so that one refusal does not keep the remaining handles from being
    // tried.
    boot_services()->DisconnectController(handles[i], nullptr, nullptr);
  }
}

// A bridge without the bus-master bit does not pass memory requests from its secondary side
// upstream, which holds back devices behind it even where a disconnect failed. The protocol is
// looked up again here instead of being kept from the first pass.
void stop_bridge_bus_masters(EFI_HANDLE* handles, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;
    uint16_t class_word;
    if (!read_config16(pci, PCI_CLASS_WORD, &class_word) || class_word != PCI_CLASS_BRIDGE_PCI)
      continue;
    uint16_t command;
    if (!read_config16(pci, PCI_COMMAND, &command) || (command & PCI_COMMAND_BUS_MASTER) == 0)
      continue;
    // Clears bit 2 alone and writes the rest back as read: 0x0007 becomes 0x0003.
    command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER);
    if (EFI_ERROR(pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND, 1, &command)))
      stub_log(LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void quiesce_pci_dma() {
  UINTN size = 0;
  // Without a buffer this call only asks for the size, so EFI_BUFFER_TOO_SMALL is the answer that
  // lets the work go on.
  EFI_STATUS status =
      boot_services()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_log(LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }

  void* block = nullptr;
  uint32_t capacity = static_cast<uint32_t>(size);
  if (EFI_ERROR(pool_alloc(capacity, &block))) {
    stub_log(LOG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  EFI_HANDLE* pci_handle = static_cast<EFI_HANDLE*>(block);
  // The size is input and output. Should the handles have outgrown the block since the first call,
  // this one fails and the block is freed.
  size = capacity;
  status = boot_services()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size,
                                         pci_handle);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
    pool_free(block);
    return;
  }

  // Only handles the firmware wrote into the block are walked.
  uint32_t filled = size < capacity ? static_cast<uint32_t>(size) : capacity;
  uint32_t count = filled / sizeof(EFI_HANDLE);
  disconnect_secondary_devices(pci_handle, count);
  stop_bridge_bus_masters(pci_handle, count);
  pool_free(block);
}
