// The display request: the items of "video=efifb:<items>" recorded in display_request
// (stub_globals.h), which display set-up carries out later.
#pragma once

// Reads the comma-separated items of `text` (the value after "efifb:") into
// display_request, item by item, each call going on from what earlier calls left.
// Items that do not fit the grammar are passed over; nothing is reported.
void read_display_request(const char* text);

// True when text starts with the whole of prefix (case-sensitive).
bool text_begins_with(const char* text, const char* prefix);
