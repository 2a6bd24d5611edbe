// Changes that overwrite bytes of a value in place and move nothing.
#include "fdt_internal.h"

extern "C" int fdt_setprop_inplace_namelen_partial(void* fdt, int nodeoffset,
                                                   const char* name, int namelen,
                                                   uint32_t idx, const void* val, int len) {
  int proplen;
  void* value = (void*)(uintptr_t)fdt_getprop_namelen(fdt, nodeoffset, name, namelen, &proplen);
  // On a null result proplen holds the negative error code, not a length.
  if (!value) return proplen;
  // Testing idx first keeps the subtraction from wrapping: with an 8-byte value, idx 6 leaves 2,
  // so len 4 fails.
  if (len < 0 || idx > (uint32_t)proplen || (uint32_t)len > (uint32_t)proplen - idx)
    return -FDT_ERR_NOSPACE;
  if (len > 0) memcpy((uint8_t*)value + idx, val, (size_t)len);
  return 0;
}

extern "C" int fdt_setprop_inplace(void* fdt, int nodeoffset, const char* name, const void* val,
                                   int len) {
  int proplen;
  void* value = (void*)(uintptr_t)fdt_getprop(fdt, nodeoffset, name, &proplen);
  if (!value) return proplen;
  // A shorter value is refused too, because the record's stored length is not rewritten here.
  if (proplen != len) return -FDT_ERR_NOSPACE;
  // With len 0, val is never read and may be null.
  if (len > 0) memcpy(value, val, (size_t)len);
  return 0;
}
