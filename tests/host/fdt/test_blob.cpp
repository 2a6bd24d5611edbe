/*
 * Supplies the device-tree tests with input: trees read from the test directory, heap copies with
 * a chosen size and offset, and big-endian access to header words. strings_before_struct builds on
 * the word access to rearrange a loaded tree.
 */
#include "test_blob.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

std::vector<uint8_t> load_tree(const std::string& name) {
  std::string path = std::string(FDT_TEST_TREES) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Blob::Blob(const std::vector<uint8_t>& bytes, size_t size, size_t shift)
    : size_(size < bytes.size() ? bytes.size() : size), shift_(shift) {
  // Allocated here and not in the initializer list, because mem_ is declared before size_ and
  // shift_ and so is initialized before them.
  mem_.reset(new uint8_t[shift_ + size_]);
  memset(mem_.get(), 0xa5, shift_ + size_);
  if (!bytes.empty()) memcpy(data(), bytes.data(), bytes.size());
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
// at() checks the last of the four bytes and throws if the vector is too short; subtracting 3
// returns to the first.
void put_be32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v) { put_be32(&bytes.at(offset + 3) - 3, v); }
uint32_t be32(const std::vector<uint8_t>& bytes, size_t offset) { return be32(&bytes.at(offset + 3) - 3); }

std::vector<uint8_t> strings_before_struct(const std::vector<uint8_t>& tree) {
  uint32_t rsv = be32(tree, kOffRsv), st = be32(tree, kOffStruct), str = be32(tree, kOffStrings);
  uint32_t st_size = be32(tree, kSizeStruct), str_size = be32(tree, kSizeStrings);
  std::vector<uint8_t> out(tree.begin(), tree.begin() + st);  // header and reservations
  (void)rsv;
  uint32_t new_str = (uint32_t)out.size();
  out.insert(out.end(), tree.begin() + str, tree.begin() + str + str_size);
  while (out.size() % 4) out.push_back(0);
  uint32_t new_st = (uint32_t)out.size();
  out.insert(out.end(), tree.begin() + st, tree.begin() + st + st_size);
  // The block sizes stay valid, so only the two offsets and the total need patching.
  put_be32(out, kOffStrings, new_str);
  put_be32(out, kOffStruct, new_st);
  put_be32(out, kTotalSize, (uint32_t)out.size());
  return out;
}
