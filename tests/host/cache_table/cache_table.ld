/* Links cache.S alone so the host tests can read the table with its branches resolved:
   the enable section first, then the operations section, as in the image. */
SECTIONS
{
  . = 0x8000;
  .text : {
    _code_start = .;
    *(.text.cache_enable)
    *(.text.cache_ops)
    _text_end = .;
  }
  /DISCARD/ : { *(.ARM.attributes) }
}
