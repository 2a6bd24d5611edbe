// PCI DMA quiescing against devices of the test firmware: which drivers are disconnected
// (by bus and class), which bridges lose bus mastering, and the lookups that end the
// call early.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "pci_quiesce.h"

namespace {

using fake::fake_firmware;
using fake::service;

// A PCI function behind the PCI I/O protocol: the class word and command register, with
// failures to inject.
struct fake_pci {
  EFI_PCI_IO_PROTOCOL protocol;  // first: the stub passes this address back as self
  const char* name = "";
  UINTN bus = 0;
  uint16_t class_word = 0;
  uint16_t command = 0;
  // Each flag makes one kind of access fail while the others go on working, so a row can show
  // which access a step depends on.
  bool location_fails = false;
  bool class_read_fails = false;
  bool command_read_fails = false;
  bool write_fails = false;
  // Holds the values of successful writes only; a failed write leaves it unchanged.
  std::vector<uint16_t> command_writes;
  size_t disconnects_before_write = 0;  // how many disconnects had happened at the write
  EFI_HANDLE handle = nullptr;
};

// The cast is right only while protocol sits at offset 0; a field placed before it would make the
// callbacks read the wrong memory.
fake_pci* self_of(EFI_PCI_IO_PROTOCOL* p) { return reinterpret_cast<fake_pci*>(p); }

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                           UINT32 offset, UINTN count, VOID* buffer) {
  fake_pci* d = self_of(self);
  // Only a single 16-bit access is answered, so a read with another width or count gets an error
  // and its device is left out of the results.
  if (width != EfiPciIoWidthUint16 || count != 1) return EFI_INVALID_PARAMETER;
  auto* out = static_cast<uint16_t*>(buffer);
  // The class word has the base class in its high byte and the subclass in its low byte: 0x0604 is
  // a PCI-to-PCI bridge, 0x0300 a VGA display, 0x0200 an Ethernet controller.
  if (offset == PCI_CLASS_WORD && !d->class_read_fails) {
    *out = d->class_word;
    return EFI_SUCCESS;
  }
  if (offset == PCI_COMMAND && !d->command_read_fails) {
    *out = d->command;
    return EFI_SUCCESS;
  }
  // Reached by an injected failure and by an offset other than the two above; the buffer is left
  // untouched.
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                            UINT32 offset, UINTN count, VOID* buffer) {
  fake_pci* d = self_of(self);
  // The command register is the one place that may be written.
  if (width != EfiPciIoWidthUint16 || count != 1 || offset != PCI_COMMAND)
    return EFI_INVALID_PARAMETER;
  // Noted before the failure test, so a failing write records it too. The callback is a free
  // function without access to the fixture, hence the lookup through fake::active().
  d->disconnects_before_write = fake::active().disconnected.size();
  if (d->write_fails) return EFI_DEVICE_ERROR;
  // The register keeps the new value, so a later read would see bus mastering already off.
  d->command = *static_cast<uint16_t*>(buffer);
  d->command_writes.push_back(d->command);
  return EFI_SUCCESS;
}

// Only the bus number varies between devices. On failure the outputs stay unset, so a caller must
// check the status before using them.
EFI_STATUS EFIAPI pci_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus,
                               UINTN* device, UINTN* function) {
  fake_pci* d = self_of(self);
  if (d->location_fails) return EFI_DEVICE_ERROR;
  *segment = 0;
  *bus = d->bus;
  *device = 3;
  *function = 0;
  return EFI_SUCCESS;
}

class PciQuiesce : public ::testing::Test {
 protected:
  // Each device gets its own heap block, because the firmware keeps the address given to
  // add_protocol and that address must not move when the vector grows. The callbacks are set on
  // this copy, so the devices in the tables need not have them.
  fake_pci* add(fake_pci d) {
    devices.push_back(std::make_unique<fake_pci>(d));
    fake_pci* p = devices.back().get();
    p->protocol.Pci.Read = pci_read;
    p->protocol.Pci.Write = pci_write;
    p->protocol.GetLocation = pci_location;
    p->handle = fw.add_handle();
    fw.add_protocol(p->handle, EFI_PCI_IO_PROTOCOL_GUID, p);
    return p;
  }
  // Matches by handle, the one thing the firmware records about a disconnect.
  bool disconnected(const fake_pci* d) const {
    return std::count(fw.disconnected.begin(), fw.disconnected.end(), d->handle) != 0;
  }

  fake_firmware fw;
  std::vector<std::unique_ptr<fake_pci>> devices;
};

struct device_case {
  fake_pci device;
  bool disconnected;
  std::vector<uint16_t> command_writes;
};

// The {} clears the protocol's function pointers and the failure flags before the named fields are
// set.
fake_pci dev(const char* name, UINTN bus, uint16_t class_word, uint16_t command) {
  fake_pci d{};
  d.name = name;
  d.bus = bus;
  d.class_word = class_word;
  d.command = command;
  return d;
}

// Takes the device by value and returns the changed copy, so a failure can be injected inside a
// table row.
template <typename F>
fake_pci with(fake_pci d, F change) {
  change(d);
  return d;
}

TEST_F(PciQuiesce, DriversOffSecondaryBusesThenBridgeMastersOff) {
  // The first pass disconnects devices off bus 0 unless they are VGA; the second clears bit 2, bus
  // mastering, on bridges whatever their bus. So 0x0147 becomes 0x0143 and 0x0006 becomes 0x0002,
  // while 0x0003 has the bit clear already and gets no write. An empty list means no write at all.
  const device_case cases[] = {
      {dev("network on bus 2", 2, 0x0200, 0x0007), true, {}},
      {dev("network on bus 0", 0, 0x0200, 0x0007), false, {}},
      {dev("VGA on bus 1", 1, 0x0300, 0x0007), false, {}},
      {dev("other display on bus 1", 1, 0x0380, 0x0007), true, {}},
      // A bridge on a secondary bus is disconnected and, in the second pass, still
      // loses bus mastering; only bit 2 changes.
      {dev("bridge on bus 1", 1, 0x0604, 0x0147), true, {0x0143}},
      {dev("bridge on bus 0", 0, 0x0604, 0x0006), false, {0x0002}},
      {dev("bridge already quiet", 0, 0x0604, 0x0003), false, {}},
      {with(dev("no location", 4, 0x0200, 0x0007), [](fake_pci& d) { d.location_fails = true; }),
       false, {}},
      {with(dev("class unreadable", 4, 0x0604, 0x0007),
            [](fake_pci& d) { d.class_read_fails = true; }),
       false, {}},
      // The second pass does not need the location.
      {with(dev("bridge without location", 4, 0x0604, 0x0004),
            [](fake_pci& d) { d.location_fails = true; }),
       false, {0x0000}},
      {with(dev("bridge command unreadable", 0, 0x0604, 0x0007),
            [](fake_pci& d) { d.command_read_fails = true; }),
       false, {}},
  };
  // Added in table order, so devices[i] belongs to cases[i] below.
  for (const device_case& c : cases) add(c.device);

  quiesce_pci_dma();

  size_t expected_disconnects = 0;
  for (size_t i = 0; i < std::size(cases); i++) {
    const device_case& c = cases[i];
    const fake_pci* d = devices[i].get();
    SCOPED_TRACE(d->name);
    EXPECT_EQ(disconnected(d), c.disconnected);
    EXPECT_EQ(d->command_writes, c.command_writes);
    // The bool adds 1 for each row that expects a disconnect.
    expected_disconnects += c.disconnected;
  }
  // The total catches what the checks per device cannot: a handle disconnected twice or one that
  // belongs to no row.
  EXPECT_EQ(fw.disconnected.size(), expected_disconnects);
  // Every write came after the whole first pass.
  for (auto& d : devices)
    if (!d->command_writes.empty()) EXPECT_EQ(d->disconnects_before_write, expected_disconnects);
  EXPECT_EQ(fw.console_utf8(), "");
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  // One allocation serves the whole call, so the handle list is not fetched anew for the second
  // pass.
  ASSERT_EQ(fw.pool_requests.size(), 1u);
  EXPECT_EQ(fw.pool_requests[0].memory_type, EfiLoaderData);
}

TEST_F(PciQuiesce, FailedBridgeWriteIsLoggedAndThePassGoesOn) {
  fake_pci* first = add(with(dev("first", 0, 0x0604, 0x0004), [](fake_pci& d) { d.write_fails = true; }));
  fake_pci* second = add(dev("second", 0, 0x0604, 0x0004));
  fw.fail_always(service::DisconnectController, EFI_DEVICE_ERROR);  // ignored
  quiesce_pci_dma();
  // The failing write returned before it was recorded, so the list is empty although a write was
  // tried.
  EXPECT_TRUE(first->command_writes.empty());
  // 0x0004 with bit 2 cleared is 0. This write shows that the loop went on to the next bridge
  // after the error.
  EXPECT_EQ(second->command_writes, std::vector<uint16_t>{0});
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  EXPECT_TRUE(fw.ledger_empty());
}

// The lookups run a, b in the first pass and a, b again in the second. The script fails calls one
// and three and lets the others through, so a is passed over both times and b is handled in full,
// without a message.
TEST_F(PciQuiesce, HandleWithoutItsProtocolIsSkipped) {
  fake_pci* a = add(dev("a", 2, 0x0604, 0x0004));
  fake_pci* b = add(dev("b", 2, 0x0604, 0x0004));
  // The first lookup of each pass fails.
  fw.script(service::HandleProtocol, {EFI_UNSUPPORTED, fake::PASS, EFI_UNSUPPORTED, fake::PASS});
  quiesce_pci_dma();
  EXPECT_FALSE(disconnected(a));
  EXPECT_TRUE(disconnected(b));
  EXPECT_TRUE(a->command_writes.empty());
  EXPECT_EQ(b->command_writes, std::vector<uint16_t>{0});
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST(PciQuiesceLookup, FailuresEndTheCall) {
  const char* const locate_message = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
  // Rows follow the order of the steps: a lookup that probes for the size, the allocation, then
  // the lookup that fills the list. pool_requests shows how far the call got: 0 when it ends at
  // the probe, 1 from the allocation on, even if the allocation itself fails.
  const struct {
    const char* name;
    bool devices;
    std::vector<EFI_STATUS> locate;
    bool alloc_fails;
    std::string console;
    int pool_requests;
  } cases[] = {
      {"no PCI I/O handle", false, {}, false, "", 0},
      {"probe fails", true, {EFI_DEVICE_ERROR}, false, locate_message, 0},
      {"probe answers success", true, {EFI_SUCCESS}, false, "", 0},
      {"allocation fails", true, {}, true,
       "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n", 1},
      {"second lookup fails", true, {fake::PASS, EFI_DEVICE_ERROR}, false, locate_message, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new firmware for each row, so that scripted answers, console text and counters do not
    // carry over.
    fake_firmware local;
    // A bridge on bus 1 would be both disconnected and written to if the call went on, which gives
    // the last two checks their meaning.
    fake_pci device = dev("bridge", 1, 0x0604, 0x0004);
    device.protocol.Pci.Read = pci_read;
    device.protocol.Pci.Write = pci_write;
    device.protocol.GetLocation = pci_location;
    if (c.devices) local.add_protocol(local.add_handle(), EFI_PCI_IO_PROTOCOL_GUID, &device);
    // An empty list leaves the lookup unscripted. {fake::PASS, EFI_DEVICE_ERROR} lets the probe
    // through and fails the second lookup, after the block was allocated.
    if (!c.locate.empty()) local.script(service::LocateHandle, c.locate);
    if (c.alloc_fails) local.fail_always(service::AllocatePool, EFI_OUT_OF_RESOURCES);
    quiesce_pci_dma();
    EXPECT_EQ(local.console_utf8(), c.console);
    EXPECT_EQ(static_cast<int>(local.pool_requests.size()), c.pool_requests);
    // For the row whose second lookup fails, this checks that the block taken before the failure
    // is given back.
    EXPECT_TRUE(local.ledger_empty()) << local.ledger_report();
    EXPECT_TRUE(local.disconnected.empty());
    EXPECT_TRUE(device.command_writes.empty());
  }
}

}  // namespace
