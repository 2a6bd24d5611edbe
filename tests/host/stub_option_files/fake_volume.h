// A simple-file-system protocol for tests of the option-file loader: a flat table of
// paths (as the root directory's Open receives them) with their bytes, and a record of
// every call, open handle and fault.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi.h"

namespace fake {

struct volume_file {
  std::vector<uint8_t> data;
  bool directory = false;
  std::optional<uint64_t> reported_size;  // FileSize in GetInfo; default: data.size()
  uint32_t chunk = 0;                     // at most this many bytes per Read (0: all asked)
  bool over_deliver = false;              // Read reports one byte more than asked
  EFI_STATUS read_status = EFI_SUCCESS;   // returned by every Read when set
  EFI_STATUS info_status = EFI_SUCCESS;   // returned by GetInfo when set
};

class fake_volume {
 public:
  fake_volume();
  ~fake_volume();

  // The protocol to install on the image's device handle.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol();

  void add_file(const std::u16string& path, volume_file file) { files[path] = std::move(file); }
  void add_file(const std::u16string& path, std::vector<uint8_t> data) {
    volume_file f;
    f.data = std::move(data);
    files[path] = std::move(f);
  }

  std::map<std::u16string, volume_file> files;  // Open refuses "" (EFI_INVALID_PARAMETER)
  EFI_STATUS open_volume_status = EFI_SUCCESS;

  // Records.
  int volume_opens = 0;
  std::vector<std::u16string> opens;        // names passed to Open, in order
  std::vector<uint64_t> open_modes;
  std::vector<uint64_t> info_sizes;         // buffer sizes passed to GetInfo
  std::vector<uint64_t> read_requests;      // byte counts asked by Read
  int live_handles() const;                 // opened and not closed (root included)
  int bad_closes = 0;                       // Close of a closed handle

  struct handle;

 private:
  struct protocol_block;
  std::unique_ptr<protocol_block> block_;
  std::vector<std::unique_ptr<handle>> handles_;

  friend struct volume_access;
};

// Bytes 0..n-1 of a pattern that differs per `seed`, so that misplaced bytes show.
std::vector<uint8_t> pattern(size_t n, uint8_t seed);

}  // namespace fake
