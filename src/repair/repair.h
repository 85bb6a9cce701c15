// The one repair: an item record whose tag begins with a byte other than "."
// and NUL gets an empty tag, its text moved into the name field when it is
// 4 characters or longer, and its body written back over itself.
#pragma once

#include <cstdint>

// 1 when the first tag byte of the item record just read marks it defective.
int item_tag_is_defective();

void fix_item_record(uint32_t body_offset);

// Writes the body_length bytes of the buffer at body_offset and flushes them
// to stable storage. 1 on success; 0 after a failure it has reported. What
// would end the process is held from here until the repair's line is out
// (host_release_endings).
uint16_t write_record_body(uint32_t body_offset);

// plomek-set --verbose: the body as read is kept before the edit, and after
// the outcome line one line shows the record's place, the tag text before
// and the name field before and after.
void keep_body_before_repair();
void print_repair_detail();
// The body as kept by keep_body_before_repair, which the undo journal
// records as the bytes a repair replaces.
const uint8_t* body_as_read();

// The line of a run stopped because the undo journal could not take the
// entry of the write it was about to make; code is the host's error.
void print_journal_failure(int code);
