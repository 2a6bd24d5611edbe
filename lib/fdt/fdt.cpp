// Header checks and the walk over the structure block's tags, shared by every call.
#include "fdt_internal.h"

namespace {

// Callers get structure-block offsets as int with negative values reserved for errors, so a blob
// above this size is refused at the header check.
constexpr uint32_t max_blob_size = 0x7fffffffu;  // offsets are ints

// [off, off + size) and [other, other + other_size) share a byte.
bool blocks_overlap(uint32_t off, uint32_t size, uint32_t other, uint32_t other_size) {
  // The sums can't wrap, because the caller has already held both blocks within a total of at most
  // max_blob_size. Blocks that just touch don't overlap: with the first at 0x38 and 0x48 bytes
  // long, a second one at 0x80 fails 0x80 < 0x80.
  return size != 0 && other_size != 0 && off < other + other_size && other < off + size;
}

bool inside_block(uint32_t point, uint32_t off, uint32_t size) {
  // The first test keeps the subtraction from wrapping when point lies below off.
  return point >= off && point - off < size;
}

}  // namespace

extern "C" size_t fdt_header_size_(uint32_t version) {
  if (version <= 1) return FDT_V1_SIZE;
  if (version <= 2) return FDT_V2_SIZE;
  if (version <= 16) return FDT_V3_SIZE;
  return FDT_V17_SIZE;
}

extern "C" size_t fdt_header_size(const void* fdt) { return fdt_header_size_(fdt_version(fdt)); }

int fdt_read_blocks_(const void* fdt, fdt_blocks_* b) {
  if (fdt_magic(fdt) != FDT_MAGIC) return -FDT_ERR_BADMAGIC;
  uint32_t version = fdt_version(fdt);
  uint32_t last_comp = fdt_last_comp_version(fdt);
  // A blob newer than this library is still accepted as long as it declares itself readable by a
  // supported version.
  if (version < FDT_FIRST_SUPPORTED_VERSION || last_comp > FDT_LAST_SUPPORTED_VERSION ||
      version < last_comp)
    return -FDT_ERR_BADVERSION;

  uint32_t header = (uint32_t)fdt_header_size_(version);
  uint32_t total = fdt_totalsize(fdt);
  if (total < header || total > max_blob_size) return -FDT_ERR_TRUNCATED;

  b->totalsize = total;
  b->version = version;
  b->rsv_off = fdt_off_mem_rsvmap(fdt);
  b->struct_off = fdt_off_dt_struct(fdt);
  b->strings_off = fdt_off_dt_strings(fdt);
  // An offset equal to total passes, which leaves a block of zero bytes. These three checks also
  // keep the subtractions from total below from wrapping.
  if (b->rsv_off < header || b->rsv_off > total) return -FDT_ERR_TRUNCATED;
  if (b->struct_off < header || b->struct_off > total) return -FDT_ERR_TRUNCATED;
  if (b->strings_off < header || b->strings_off > total) return -FDT_ERR_TRUNCATED;
  b->struct_size = version >= 17 ? fdt_size_dt_struct(fdt) : total - b->struct_off;
  b->strings_size = version >= 3 ? fdt_size_dt_strings(fdt) : total - b->strings_off;
  if (b->struct_size > total - b->struct_off) return -FDT_ERR_TRUNCATED;
  if (b->strings_size > total - b->strings_off) return -FDT_ERR_TRUNCATED;

  // Blocks whose sizes the header gives must not share bytes, nor hold the reservation
  // map: an edit of one would corrupt the other.
  bool struct_known = version >= 17;
  bool strings_known = version >= 3;
  // A block that runs to the blob's end for lack of a size field would appear to overlap whatever
  // follows it, so such blocks are left out of these tests.
  if (struct_known && strings_known &&
      blocks_overlap(b->struct_off, b->struct_size, b->strings_off, b->strings_size))
    return -FDT_ERR_TRUNCATED;
  if (struct_known && inside_block(b->rsv_off, b->struct_off, b->struct_size))
    return -FDT_ERR_TRUNCATED;
  if (strings_known && inside_block(b->rsv_off, b->strings_off, b->strings_size))
    return -FDT_ERR_TRUNCATED;
  return 0;
}

int fdt_ro_probe_(const void* fdt, fdt_blocks_* b) {
  if (!fdt_is_aligned_(fdt)) return -FDT_ERR_ALIGNMENT;
  return fdt_read_blocks_(fdt, b);
}

extern "C" int fdt_check_header(const void* fdt) {
  fdt_blocks_ b;
  return fdt_ro_probe_(fdt, &b);
}

extern "C" int fdt_move(const void* fdt, void* buf, int bufsize) {
  fdt_blocks_ b;
  int err = fdt_ro_probe_(fdt, &b);
  if (err) return err;
  // The sign is tested before the cast, since -1 would otherwise become 0xffffffff and pass as a
  // huge buffer.
  if (bufsize < 0 || (uint32_t)bufsize < b.totalsize) return -FDT_ERR_NOSPACE;
  // buf may overlap the source, so a blob can be shifted within its own buffer.
  memmove(buf, fdt, b.totalsize);
  return 0;
}

// Offset and length are compared by subtraction so that a large checklen can't wrap the sum. An
// offset at the very end of the block passes when checklen is 0.
extern "C" const void* fdt_offset_ptr(const void* fdt, int offset, unsigned int checklen) {
  fdt_blocks_ b;
  if (fdt_read_blocks_(fdt, &b) || offset < 0 || (uint32_t)offset > b.struct_size ||
      checklen > b.struct_size - (uint32_t)offset)
    return nullptr;
  return fdt_struct_at_(fdt, b, offset);
}

uint32_t fdt_prop_value_offset_(const fdt_blocks_& b, int offset, uint32_t len) {
  uint32_t value = (uint32_t)offset + sizeof(fdt_property);
  // Tags sit on 4-byte offsets, so value is at most 4 bytes short of an 8-byte boundary. A long
  // property at offset 8 has its value at 8 + 12 = 20, moved to 24; one at offset 4 has it at 16
  // and stays.
  if (b.version < 16 && len >= 8 && (value & 7u) != 0) value += 4;
  return value;
}

// The error stored first stands for each early return that finds a record running past the block.
// Since FDT_END is also a real tag, callers tell the block's proper end from damage by the sign of
// *next.
uint32_t fdt_next_tag_(const void* fdt, const fdt_blocks_& b, int offset, int* next) {
  *next = -FDT_ERR_TRUNCATED;
  if (offset < 0 || (offset & 3) != 0) {
    *next = -FDT_ERR_BADOFFSET;
    return FDT_END;
  }
  uint32_t pos = (uint32_t)offset;
  if (pos > b.struct_size || b.struct_size - pos < FDT_TAGSIZE) return FDT_END;
  const uint8_t* block = fdt_struct_at_(fdt, b, 0);
  uint32_t tag = fdt32_ld((const fdt32_t*)(block + pos));
  uint32_t end = pos + FDT_TAGSIZE;
  switch (tag) {
    case FDT_BEGIN_NODE: {
      // The search stops at the block's end, so a name without its NUL counts as truncated. For
      // "cpus" at offset 0 the NUL is at 8, end becomes 9 and the next tag is at 12.
      const void* nul = memchr(block + end, 0, b.struct_size - end);
      if (!nul) return FDT_END;
      end = (uint32_t)((const uint8_t*)nul - block) + 1;
      break;
    }
    case FDT_PROP: {
      if (b.struct_size - end < 8) return FDT_END;
      uint32_t len = fdt32_ld((const fdt32_t*)(block + end));
      end = fdt_prop_value_offset_(b, offset, len);
      // The padding of old versions can push end past the block, so that is tested before the
      // subtraction. In a version-17 blob, a property at 12 with 5 bytes of value gives 24 + 5 =
      // 29, and the next tag is at 32.
      if (end > b.struct_size || len > b.struct_size - end) return FDT_END;
      end += len;
      break;
    }
    case FDT_END_NODE:
    case FDT_NOP:
    case FDT_END:
      break;
    default:
      *next = -FDT_ERR_BADSTRUCTURE;
      return FDT_END;
  }
  *next = (int)fdt_align4_(end);
  return tag;
}

extern "C" uint32_t fdt_next_tag(const void* fdt, int offset, int* nextoffset) {
  fdt_blocks_ b;
  int err = fdt_read_blocks_(fdt, &b);
  if (err) {
    *nextoffset = err;
    return FDT_END;
  }
  return fdt_next_tag_(fdt, b, offset, nextoffset);
}

// Damage at the offset is reported as a bad offset too, because fdt_next_tag_ then returns FDT_END
// instead of the wanted tag.
int fdt_check_node_offset_(const void* fdt, const fdt_blocks_& b, int offset) {
  int next;
  if (offset < 0 || (offset & 3) != 0 || fdt_next_tag_(fdt, b, offset, &next) != FDT_BEGIN_NODE)
    return -FDT_ERR_BADOFFSET;
  return next;
}

int fdt_check_prop_offset_(const void* fdt, const fdt_blocks_& b, int offset) {
  int next;
  if (offset < 0 || (offset & 3) != 0 || fdt_next_tag_(fdt, b, offset, &next) != FDT_PROP)
    return -FDT_ERR_BADOFFSET;
  return next;
}

// A negative offset starts the walk at the block's beginning and so finds the first node. With
// depth given, entering a node adds one and leaving one subtracts one.
int fdt_next_node_(const void* fdt, const fdt_blocks_& b, int offset, int* depth) {
  int next = 0;
  if (offset >= 0) {
    next = fdt_check_node_offset_(fdt, b, offset);
    if (next < 0) return next;
  }
  for (;;) {
    offset = next;
    uint32_t tag = fdt_next_tag_(fdt, b, offset, &next);
    switch (tag) {
      case FDT_PROP:
      case FDT_NOP:
        break;
      case FDT_BEGIN_NODE:
        if (depth) ++*depth;
        return offset;
      case FDT_END_NODE:
        // The walk has left the node where depth was 0. The value returned is then the offset
        // after that end tag and not a node, so the caller has to look at depth before using it.
        if (depth && --*depth < 0) return next;
        break;
      default:  // FDT_END, or damage
        return next >= 0 ? -FDT_ERR_NOTFOUND : next;
    }
  }
}

extern "C" int fdt_next_node(const void* fdt, int offset, int* depth) {
  fdt_blocks_ b;
  int err = fdt_read_blocks_(fdt, &b);
  if (err) return err;
  return fdt_next_node_(fdt, b, offset, depth);
}
