/*
 * Turns the kernel command line into settings in the option globals. Splitting writes NULs into
 * the text, so apply_boot_options works on a pool copy and apply_option_text walks that copy one
 * token at a time. Where two options set the same global, the later one wins. Names and values
 * point into the copy and die when it is freed.
 */
#include "boot_options.h"

#include "char_class.h"
#include "display_request.h"
#include "load_options.h"
#include "memory_services.h"
#include "stub_globals.h"
#include "support.h"

namespace {

// stub_log drops a message whose level digit is at or above the threshold, so 4 lets levels 0 to 3
// through.
constexpr int32_t QUIET_LOG_THRESHOLD = 4;  // errors only
constexpr int32_t DEBUG_LOG_THRESHOLD = 10; // every level

constexpr char VIDEO_DEVICE_PREFIX[] = "efifb:";
constexpr size_t VIDEO_DEVICE_PREFIX_LEN = sizeof(VIDEO_DEVICE_PREFIX) - 1;

bool is_blank(char c) { return is_blank_byte(static_cast<uint8_t>(c)); }

// Every "efi" option with a value re-assigns the first three; the rest change only when
// their word is present.
void apply_efi_list(const char* list) {
  unchunked_file_reads = list_has_word(list, "nochunk") ? 1 : 0;
  keep_physical_runtime_map = list_has_word(list, "novamap") ? 1 : 0;
  spare_efi_flag = 0;
  if (list_has_word(list, "disable_early_pci_dma")) quiesce_pci_before_exit = 1;
  // Tested second, so this word wins when a list holds both, whatever their order.
  if (list_has_word(list, "no_disable_early_pci_dma")) quiesce_pci_before_exit = 0;
  if (list_has_word(list, "debug")) log_threshold = DEBUG_LOG_THRESHOLD;
}

}  // namespace

const char* first_non_blank(const char* text) {
  while (is_blank(*text)) ++text;
  return text;
}

char* split_next_param(char* text, char** name, char** value) {
  bool quoted = false;
  bool in_quotes = false;
  if (*text == '"') {
    ++text;
    quoted = in_quotes = true;
  }
  char* s = text;
  size_t split = 0;  // index of the first '=' after index 0; 0 for none
  size_t i = 0;
  for (; s[i]; ++i) {
    if (is_blank(s[i]) && !in_quotes) break;
    // A '=' at index 0 leaves split at 0 and stays in the name: "=a=b" gives name "=a" and value
    // "b".
    if (!split && s[i] == '=') {
      split = i;
    } else if (s[i] == '"') {
      in_quotes = !in_quotes;
    }
  }
  // i is the stop: the line's NUL or a blank outside quotes. Only a quoted token can stop
  // at i == 0, and then s[i - 1] is its opening quote: still inside the text.
  *name = s;
  if (split) {
    s[split] = '\0';
    *value = s + split + 1;
    if (s[split + 1] == '"') {
      *value = s + split + 2;
      // For efi="debug,novamap" the value starts after the opening quote and the closing one
      // becomes its NUL.
      if (s[i - 1] == '"') s[i - 1] = '\0';
    }
  } else {
    *value = nullptr;
  }
  char* rest = s + i;
  if (quoted && rest[-1] == '"') rest[-1] = '\0';
  // Ends the last name or value. At the line's own NUL, rest must not advance, or the caller's
  // loop would run past the text.
  if (*rest) *rest++ = '\0';
  return first_non_blank(rest);
}

int list_has_word(const char* list, const char* word) {
  size_t len = strlen(word);
  const char* p = list;
  while (*p) {
    // The byte after the match must end the element, so "debugger" does not count as "debug".
    if (strncmp(p, word, len) == 0 && (p[len] == ',' || p[len] == '\0')) return 1;
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return 0;
}

void apply_option_text(char* text) {
  char* p = first_non_blank(text);
  while (*p) {
    char* name;
    char* value;
    p = split_next_param(p, &name, &value);
    if (strcmp(name, "--") == 0 && !value) return;
    if (strcmp(name, "nokaslr") == 0) {
      no_layout_randomization = 1;
    } else if (strcmp(name, "quiet") == 0) {
      log_threshold = QUIET_LOG_THRESHOLD;
    } else if (strcmp(name, "noinitrd") == 0) {
      skip_initrd = 1;
    } else if (strcmp(name, "efi") == 0) {
      if (value) apply_efi_list(value);
    } else if (strcmp(name, "video") == 0) {
      if (value && strncmp(value, VIDEO_DEVICE_PREFIX, VIDEO_DEVICE_PREFIX_LEN) == 0)
        read_display_request(value + VIDEO_DEVICE_PREFIX_LEN);
    }
  }
}

EFI_STATUS apply_boot_options(const char* line) {
  if (!line) return EFI_SUCCESS;
  // A longer line is cut here, possibly inside a token.
  size_t n = strnlen(line, MAX_COMMAND_LINE);
  void* block = nullptr;
  EFI_STATUS status = pool_alloc(static_cast<uint32_t>(n + 1), &block);
  if (EFI_ERROR(status)) return status;
  char* copy = static_cast<char*>(block);
  memcpy(copy, line, n);
  copy[n] = '\0';
  apply_option_text(copy);
  pool_free(copy);
  return EFI_SUCCESS;
}

int spare_efi_flag_inverse() { return spare_efi_flag == 0 ? 1 : 0; }
