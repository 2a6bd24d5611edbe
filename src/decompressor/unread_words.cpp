// Two words of the zero-initialised data that address slots 7 and 8 point at and that no
// code of the image reads; they keep their place in the layout (image.ld).
#include <stdint.h>

extern "C" {
uintptr_t unpack_target;
uint32_t machine_number;
}
