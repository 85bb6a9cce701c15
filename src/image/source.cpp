// The table of formats of the bottom floor, and the choice of one for a file.
#include "image/source.h"

#include <cstdio>

#include "sys/host.h"

extern const SourceOps imd_source, td0_source, differencing_vhd_source, vhd_source, qcow_source, vmdk_source, vdi_source, gzip_source, zip_source,
    raw_source;

// Containers go before raw, which takes whatever they leave.
const SourceOps* const source_formats[] = {&imd_source,  &td0_source,  &differencing_vhd_source, &vhd_source,
                                           &qcow_source, &vmdk_source, &vdi_source,  &gzip_source,
                                           &zip_source,  &raw_source};
const size_t source_format_count = sizeof source_formats / sizeof source_formats[0];

namespace {

// The file's first bytes, read straight from the host (no format is known
// yet); *got is short only at the file's end.
int read_head(uint16_t host, uint64_t file_size, uint8_t* head, size_t* got)
{
    size_t want = file_size < SOURCE_HEAD ? static_cast<size_t>(file_size) : SOURCE_HEAD;
    uint16_t n = 0;
    int err = host_read_at(host, head, static_cast<uint16_t>(want), 0, &n);
    *got = n;
    return err;
}

// The file's last bytes, for the formats known by their end.
int read_tail(uint16_t host, uint64_t file_size, uint8_t* tail, size_t* got)
{
    size_t want = file_size < SOURCE_TAIL ? static_cast<size_t>(file_size) : SOURCE_TAIL;
    uint16_t n = 0;
    int err = host_read_at(host, tail, static_cast<uint16_t>(want), file_size - want, &n);
    *got = n;
    return err;
}

}  // namespace

int source_open(Source& s, uint16_t host, const char* path, uint8_t* head, size_t* got, char* why, size_t room,
                bool (*as_is)(const uint8_t* head, uint32_t got))
{
    s = Source{nullptr, host, 0, 0, nullptr, path};
    *got = 0;
    int err = host_size(host, &s.file_size);
    if (err == 0)
        err = read_head(host, s.file_size, head, got);
    if (err != 0)
        return err;
    // The tail is read only for a file of whole sectors, as every format
    // known by its end is: a serial file of any other length costs no read
    // more.
    uint8_t tail[SOURCE_TAIL];
    size_t tail_got = 0;
    bool whole_sectors = s.file_size >= SOURCE_TAIL && s.file_size % SOURCE_TAIL == 0, have_tail = false;
    bool own = as_is != nullptr && as_is(head, static_cast<uint32_t>(*got));
    for (const SourceOps* ops : source_formats) {
        if (own && ops != &raw_source)
            continue;
        int known = ops->recognise(head, *got, s.file_size);
        if (!known && ops->recognise_tail != nullptr && whole_sectors) {
            if (!have_tail && (err = read_tail(host, s.file_size, tail, &tail_got)) != 0)
                return err;
            have_tail = true;
            known = ops->recognise_tail(tail, tail_got, s.file_size);
        }
        if (!known)
            continue;
        if (ops->open == nullptr) {
            std::snprintf(why, room, "%s", ops->name);
            return SOURCE_REFUSED;
        }
        s.ops = ops;
        if (ops->open(s, why, room))
            return 0;
        s.ops = nullptr;
        return -1;
    }
    std::snprintf(why, room, "no format takes it");
    return -1;
}

void source_close(Source& s)
{
    if (s.ops != nullptr)
        s.ops->close(s);
    s.ops = nullptr;
    s.state = nullptr;
}
