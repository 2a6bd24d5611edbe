// Blobs for the device-tree tests: loaded trees, and copies that end exactly where
// their heap allocation ends, so that AddressSanitizer reports any read past them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

std::vector<uint8_t> load_tree(const std::string& name);

class Blob {
 public:
  // A copy of bytes at shift bytes into an allocation of shift + size bytes, where size
  // is at least bytes.size(); the rest is filled with 0xa5.
  Blob(const std::vector<uint8_t>& bytes, size_t size = 0, size_t shift = 0);
  uint8_t* data() { return mem_.get() + shift_; }
  const uint8_t* data() const { return mem_.get() + shift_; }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> mem_;
  size_t size_;
  size_t shift_;
};

// Big-endian word access for building and damaging blobs.
uint32_t be32(const uint8_t* p);
void put_be32(uint8_t* p, uint32_t v);
void put_be32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v);
uint32_t be32(const std::vector<uint8_t>& bytes, size_t offset);

// Header field offsets.
enum HeaderField : size_t {
  kMagic = 0, kTotalSize = 4, kOffStruct = 8, kOffStrings = 12, kOffRsv = 16,
  kVersion = 20, kLastComp = 24, kBootCpu = 28, kSizeStrings = 32, kSizeStruct = 36,
};

// The same version-17 tree with its strings block moved in front of its structure
// block, and the total size cut to the end of the data.
std::vector<uint8_t> strings_before_struct(const std::vector<uint8_t>& tree);
