/*
 * Plays a firmware file system from a table of files held in memory. OpenVolume gives a root
 * handle, Open on the root looks a path up in the table, and GetInfo and Read then work on the
 * handle they are given. Requests are recorded and scripted failures returned along the way, so a
 * test can check both what the stub asked for and how it copes. Closed handles are kept until the
 * volume is destroyed, which lets a second close or a later use be noticed.
 */
#include "fake_volume.h"

#include <cstring>

namespace fake {

// Each handle begins with its protocol so that the protocol's `self` leads back to it.
struct fake_volume::handle {
  EFI_FILE_PROTOCOL protocol;
  fake_volume* volume;
  volume_file* file;  // null for the root directory
  std::u16string name;
  uint64_t position = 0;
  bool open = true;
};

struct fake_volume::protocol_block {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
  fake_volume* volume;
};

struct volume_access {
  using handle = fake_volume::handle;

  static fake_volume::handle* of(EFI_FILE_PROTOCOL* self) {
    return reinterpret_cast<fake_volume::handle*>(self);
  }
  static fake_volume* of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self) {
    return reinterpret_cast<fake_volume::protocol_block*>(self)->volume;
  }
  static EFI_FILE_PROTOCOL* new_handle(fake_volume* v, volume_file* file, std::u16string name);

  static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self,
                                       EFI_FILE_PROTOCOL** root) {
    fake_volume* v = of(self);
    // Counted before the scripted status is looked at, so refused attempts count too.
    v->volume_opens++;
    if (v->open_volume_status != EFI_SUCCESS) return v->open_volume_status;
    *root = new_handle(v, nullptr, u"");
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out,
                                const CHAR16* name, UINT64 mode, UINT64) {
    handle* h = of(self);
    fake_volume* v = h->volume;
    std::u16string wanted;
    for (const CHAR16* p = name; *p; p++) wanted.push_back(static_cast<char16_t>(*p));
    v->opens.push_back(wanted);
    v->open_modes.push_back(mode);
    // Files are opened from the root handle alone; a file's handle is refused.
    if (!h->open || h->file != nullptr) return EFI_INVALID_PARAMETER;
    // EDK2's FAT driver refuses an empty name rather than opening the directory again.
    if (wanted.empty()) return EFI_INVALID_PARAMETER;
    // The whole path is one key; no directory is walked.
    auto it = v->files.find(wanted);
    if (it == v->files.end()) return EFI_NOT_FOUND;
    *out = new_handle(v, &it->second, wanted);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL* self) {
    handle* h = of(self);
    if (!h->open) {
      h->volume->bad_closes++;
      return EFI_INVALID_PARAMETER;
    }
    h->open = false;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type,
                                    UINTN* size, VOID* buffer) {
    handle* h = of(self);
    h->volume->info_sizes.push_back(*size);
    if (!h->open || std::memcmp(type, &EFI_FILE_INFO_ID, sizeof(EFI_GUID)) != 0)
      return EFI_UNSUPPORTED;
    if (h->file && h->file->info_status != EFI_SUCCESS) return h->file->info_status;
    // Without a backslash rfind() gives npos, and npos + 1 wraps to 0, so the whole name is taken.
    std::u16string leaf = h->name.substr(h->name.rfind(u'\\') + 1);
    // Two bytes a character plus the terminator: a five-letter leaf needs 12 bytes after the fixed
    // part.
    size_t need = offsetof(EFI_FILE_INFO, FileName) + 2 * (leaf.size() + 1);
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<EFI_FILE_INFO*>(buffer);
    std::memset(info, 0, need);
    info->Size = need;
    bool directory = h->file == nullptr || h->file->directory;
    // `reported_size` lets the stated size differ from the data that Read delivers.
    info->FileSize = h->file ? h->file->reported_size.value_or(h->file->data.size()) : 0;
    info->PhysicalSize = info->FileSize;
    info->Attribute = directory ? EFI_FILE_DIRECTORY : 0;
    std::memcpy(info->FileName, leaf.c_str(), 2 * (leaf.size() + 1));
    *size = need;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer) {
    handle* h = of(self);
    h->volume->read_requests.push_back(*size);
    if (!h->open || h->file == nullptr) return EFI_UNSUPPORTED;
    volume_file& f = *h->file;
    if (f.read_status != EFI_SUCCESS) return f.read_status;
    // At the end this is 0 and the read succeeds with 0 bytes. With 10 bytes of data and a chunk
    // of 4, reads of 8 give 4, 4, 2 and 0; a chunk of 0 sets no limit.
    uint64_t left = f.data.size() - h->position;
    uint64_t n = std::min<uint64_t>(*size, left);
    if (f.chunk) n = std::min<uint64_t>(n, f.chunk);
    std::memcpy(buffer, f.data.data() + h->position, n);
    // Moves by the bytes really copied, even when `over_deliver` reports one more than was
    // requested.
    h->position += n;
    *size = f.over_deliver ? *size + 1 : n;
    return EFI_SUCCESS;
  }
};

EFI_FILE_PROTOCOL* volume_access::new_handle(fake_volume* v, volume_file* file,
                                             std::u16string name) {
  auto h = std::make_unique<fake_volume::handle>();
  // Protocol entries not filled in below stay null.
  std::memset(&h->protocol, 0, sizeof(h->protocol));
  h->protocol.Revision = 0x00010000;
  h->protocol.Open = open;
  h->protocol.Close = close;
  h->protocol.GetInfo = get_info;
  h->protocol.Read = read;
  h->volume = v;
  h->file = file;
  h->name = std::move(name);
  // Remains valid after the move: the vector owns pointers, so its growth does not move the handle
  // itself.
  EFI_FILE_PROTOCOL* p = &h->protocol;
  v->handles_.push_back(std::move(h));
  return p;
}

fake_volume::fake_volume() : block_(std::make_unique<protocol_block>()) {
  block_->protocol.Revision = 0x00010000;
  block_->protocol.OpenVolume = volume_access::open_volume;
  // The block points back at this object, so the volume must stay at its address while the
  // protocol is in use.
  block_->volume = this;
}

// Defined here, where the handle and block types are complete, as deleting them through unique_ptr
// requires.
fake_volume::~fake_volume() = default;

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fake_volume::protocol() { return &block_->protocol; }

int fake_volume::live_handles() const {
  int n = 0;
  for (auto& h : handles_) n += h->open ? 1 : 0;
  return n;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  // The last term keeps the bytes from repeating every 256: with seed 1, byte 0 is 37 and byte 256
  // is 38.
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(seed * 37 + i * 7 + (i >> 8));
  return out;
}

}  // namespace fake
