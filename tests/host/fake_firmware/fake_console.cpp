// The test firmware's console (recorded output, scripted keys) and its events and timer
// on simulated time.
#include <algorithm>

#include "fake_firmware.h"

namespace fake {
namespace {

// As the largest 64-bit value it never wins the "less than" test in wait_for_event, so it can mean
// "no signal pending".
constexpr uint64_t NEVER = ~uint64_t{0};

// Takes a whole code point, so surrogate pairs must be joined beforehand. For example 0x20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

// Each accepted call stays a separate entry, so the boundaries between writes remain visible.
EFI_STATUS fake_firmware::output_string(const CHAR16* text) {
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string s;
  for (const CHAR16* p = text; *p; p++) s.push_back(static_cast<char16_t>(*p));
  console_writes.push_back(std::move(s));
  return EFI_SUCCESS;
}

std::u16string fake_firmware::console_ucs2() const {
  std::u16string all;
  for (auto& w : console_writes) all += w;
  return all;
}

std::string fake_firmware::console_utf8() const {
  // Joining the writes before decoding lets a surrogate pair split over two writes still come out
  // as one character.
  std::u16string all = console_ucs2();
  std::string out;
  for (size_t i = 0; i < all.size(); i++) {
    uint32_t u = all[i];
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment skips the low
    // half, and an unpaired half becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < all.size() && all[i + 1] >= 0xDC00 &&
        all[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (all[i + 1] - 0xDC00));
      i++;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

void fake_firmware::remove_console_input() {
  system_table->ConIn = nullptr;
  system_table->ConsoleInHandle = nullptr;
}

void fake_firmware::add_key(uint16_t scan, char16_t unicode, uint64_t at_100ns) {
  keys_.push_back({{scan, static_cast<CHAR16>(unicode)}, at_100ns});
  // The front key must be the earliest, as reading and waiting look only there. The stable sort
  // keeps keys with equal times in the order they were added.
  std::stable_sort(keys_.begin(), keys_.end(),
                   [](const key_event& a, const key_event& b) { return a.at < b.at; });
}

EFI_STATUS fake_firmware::read_key_stroke(EFI_INPUT_KEY* key) {
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  // Reading does not move the clock, so a key scheduled for later stays unavailable until a wait
  // or stall reaches it.
  if (keys_.empty() || keys_.front().at > now) return EFI_NOT_READY;
  *key = keys_.front().key;
  keys_.erase(keys_.begin());
  return EFI_SUCCESS;
}

// Closed events stay in the list, so their addresses are not reused and a stale handle finds
// nothing.
event* fake_firmware::find_event(EFI_EVENT e) {
  for (auto& ev : events_)
    if (ev.get() == e && !ev->closed) return ev.get();
  return nullptr;
}

int fake_firmware::live_events() const {
  int n = 0;
  for (auto& ev : events_)
    if (!ev->closed && !ev->is_key) n++;
  return n;
}

// Taking the maximum with the present time keeps an overdue timer or key from moving the clock
// backwards.
uint64_t fake_firmware::signal_time(const event& e) const {
  if (e.is_key) return keys_.empty() ? NEVER : std::max(now, keys_.front().at);
  if (e.timer_set) return std::max(now, e.trigger);
  return NEVER;
}

EFI_STATUS fake_firmware::create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, VOID*,
                                       EFI_EVENT* out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_SIGNAL) && notify == nullptr) return EFI_INVALID_PARAMETER;
  events_.push_back(std::make_unique<event>(event{type, false, false, false, 0}));
  events_created++;
  *out = events_.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::set_timer(EFI_EVENT e, EFI_TIMER_DELAY type, UINT64 trigger) {
  event* ev = find_event(e);
  if (ev == nullptr || !(ev->type & EVT_TIMER) || type > TimerRelative)
    return EFI_INVALID_PARAMETER;
  timer_settings.push_back(trigger);
  // Cancelling leaves a trigger value behind, but signal_time ignores it while timer_set is false.
  ev->timer_set = type != TimerCancel;
  ev->trigger = now + trigger;
  return EFI_SUCCESS;
}

// Time runs forward to the first of the events to signal; ties go to the lower index.
EFI_STATUS fake_firmware::wait_for_event(UINTN count, EFI_EVENT* list, UINTN* index) {
  if (count == 0 || list == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t first = NEVER;
  UINTN which = 0;
  // The whole list is checked before the clock moves, so a bad entry changes no time and is
  // reported through the index.
  for (UINTN i = 0; i < count; i++) {
    event* ev = find_event(list[i]);
    if (ev == nullptr || (ev->type & EVT_NOTIFY_SIGNAL)) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    uint64_t t = signal_time(*ev);
    if (t < first) {
      first = t;
      which = i;
    }
  }
  // Nothing would ever signal: a real firmware would wait forever.
  if (first == NEVER) return EFI_DEVICE_ERROR;
  // With now at 100, a timer at 500 and a key at 300, the clock jumps to 300 and the key's index
  // is returned.
  now = first;
  event* ev = find_event(list[which]);
  // A timer is used up by the wait, while the key event stays signalled until read_key_stroke
  // takes the key.
  if (!ev->is_key) ev->timer_set = false;
  *index = which;
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::close_event(EFI_EVENT e) {
  event* ev = find_event(e);
  if (ev == nullptr || ev->is_key) return EFI_INVALID_PARAMETER;
  ev->closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::stall(UINTN microseconds) {
  stalls++;
  // The clock counts units of 100 ns, so a stall of 50 microseconds adds 500.
  now += static_cast<uint64_t>(microseconds) * 10;
  return EFI_SUCCESS;
}

}  // namespace fake
