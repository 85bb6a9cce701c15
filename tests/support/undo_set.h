// A set for the undo journal's tests: two volumes, four repairs, the last
// of them a body written across the 512-byte boundary of volume 2, where a
// power cut can tear the write: the tag's first byte lies before the
// boundary and the name after it, so a torn write loses the tag's text.
#pragma once

#include <vector>

#include "support/ser_builder.h"

namespace undo {

struct Set {
    std::vector<ser::Bytes> volumes;
    size_t torn_body_at;    // on volume 2: the body written across offset 512
    size_t torn_body_size;
};

inline Set four_repairs()
{
    ser::File v1, v2;
    v1.volume_header(1, 1, 1).object(3).item(6, "BAD1", "name1").item(0, ".k").item(40, "Qz", "x");
    v2.volume_header(2, 1, 0).object(3).item(0, "NOTES", "memo-2027");
    // A filler item takes volume 2 up to the last item record.
    const size_t filler_record = 20;
    size_t item_at = 512 - 14;
    v2.item(static_cast<uint32_t>(item_at - v2.size() - filler_record), ".", "f");
    v2.item(0, "TAGX", "name-2027");
    return {{v1.bytes, v2.bytes}, item_at + 4, ser::item_body(0, "TAGX", "name-2027").size()};
}

}  // namespace undo
