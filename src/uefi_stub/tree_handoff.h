// The device tree handed to the kernel and the exit from boot services: a new 2 MiB
// tree with the hand-off properties in "/chosen", the final memory map written into it,
// ExitBootServices with one retry on a stale map key, then the runtime virtual map.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "memory_services.h"

constexpr uint32_t NEW_TREE_SIZE = 0x200000;      // 2 MiB, the buffer and the build size
constexpr uint32_t NEW_TREE_LIMIT = 0xffffffff;   // below 4 GiB

// What final_map_hook needs beside the request. The list is the pool buffer of the
// first memory-map fetch; its room and descriptor size are kept from that fetch.
struct exit_hook_context {
  EFI_MEMORY_DESCRIPTOR* runtime_descriptor_list;
  uint32_t* runtime_count;
  void* tree;
  uint32_t list_capacity;  // bytes
  uint32_t desc_size;      // a final map walked with another size fails the hand-off
};

typedef EFI_STATUS (*exit_map_hook)(const memory_map_request& request,
                                    exit_hook_context* context);

// Builds the new tree from the source tree (tree_size 0: trust its header) or an empty
// one, exits boot services and installs the runtime virtual map. 0: boot services are
// gone and *new_tree holds the tree. Otherwise EFI_LOAD_ERROR or the first fetch's
// status, with boot services still running (though ExitBootServices may have been
// called once: see firmware_exit_attempted) and the tree and both map buffers released,
// except the final map when ExitBootServices itself failed. The source is only read.
EFI_STATUS finish_tree_and_exit_firmware(EFI_HANDLE image, uint32_t* new_tree,
                                         uint64_t initrd_addr, uint64_t initrd_size,
                                         const char* command_line, uint32_t tree_addr,
                                         uint32_t tree_size);

// Fetches the final map into a new buffer (*request.map), runs the hook and calls
// ExitBootServices; when the firmware rejects the map key, fetches the map again into
// the same buffer, runs the hook again and calls ExitBootServices once more. Every
// status is passed on unchanged; the final map is released only when the first hook
// run fails. request.map_key must be set.
EFI_STATUS leave_boot_services(EFI_HANDLE image, const memory_map_request& request,
                               exit_hook_context* context, exit_map_hook hook);

// Gives the runtime regions of the final map their virtual addresses, collects them in
// the list, and writes the map's address, size, descriptor size and version into the
// tree's "/chosen" placeholders without moving anything. 0 or EFI_LOAD_ERROR; no
// firmware call, no allocation, no message, so the map key stays valid.
EFI_STATUS final_map_hook(const memory_map_request& request, exit_hook_context* context);

// The firmware's own device tree with its total size in *size, or null (size untouched)
// when there is none or its header is not valid.
void* firmware_tree_lookup(uint32_t* size);

// Set once ExitBootServices has been called in this boot. From then on UEFI allows only
// the memory services and the map/exit pair, so failure paths print nothing.
extern "C" uint8_t firmware_exit_attempted;
