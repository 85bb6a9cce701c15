// The file inside an image as the walk sees it: a handle, a position and a
// size, served through the file's extents by the host's transfers at
// offsets in the disk, through its byte source. Every transfer is cut to the file's own bytes, so no
// read or write can reach another byte of the image.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "image/image.h"
#include "image/source.h"
#include "image/volumes.h"

namespace {

struct Volume {
    uint32_t k;         // which path of the set
    char* name;
    const char* image_path;
    uint32_t size;
    Extent* extents;
    uint32_t extent_count;
};

Volume* volumes = nullptr;
uint32_t volume_count = 0;

// The walk has one volume open at a time; a few more slots cost nothing.
constexpr int OPENS = 4;

struct Open {
    int volume;         // -1: slot free
    Source source;      // the disk, over the image open through the host
    uint32_t position;
    uint32_t recent;    // extent of the last transfer, tried first
};

constexpr Open CLOSED = {-1, {nullptr, 0, 0, 0, nullptr, nullptr}, 0, 0};
Open opens[OPENS] = {CLOSED, CLOSED, CLOSED, CLOSED};

// The image volume that the walk is about to open, or -1: a volume given as
// a plain path is opened as one even where its path reads like the name of
// a file inside an image.
int selected = -1;

Open* open_of(uint16_t handle)
{
    uint32_t slot = static_cast<uint32_t>(handle - INSIDE_FIRST_HANDLE);
    if (slot >= OPENS || opens[slot].volume < 0)
        return nullptr;
    return &opens[slot];
}

// The extent holding file offset at (which is below the file's size).
const Extent& extent_of(const Volume& v, Open& o, uint32_t at)
{
    const Extent* e = &v.extents[o.recent];
    if (at - e->file_at < e->length)
        return *e;
    if (o.recent + 1 < v.extent_count && at - e[1].file_at < e[1].length) {
        o.recent++;
        return e[1];
    }
    uint32_t low = 0, high = v.extent_count - 1;
    while (low < high) {
        uint32_t mid = (low + high + 1) / 2;
        if (v.extents[mid].file_at <= at)
            low = mid;
        else
            high = mid - 1;
    }
    o.recent = low;
    return v.extents[low];
}

// The next transfer of a run at file offset here with left bytes to go: to
// the end of the extent at most.
struct Piece {
    uint64_t image_at;
    size_t length;
};

Piece piece_at(const Volume& v, Open& o, uint32_t here, size_t left)
{
    const Extent& e = extent_of(v, o, here);
    uint32_t into = here - e.file_at;
    size_t n = e.length - into;
    if (left < n)
        n = left;
    return Piece{e.image_at + into, n};
}

}  // namespace

int register_image_volume(uint32_t k, char* name, const char* image_path, uint32_t size, Extent* extents,
                          uint32_t extent_count)
{
    auto* grown = static_cast<Volume*>(std::realloc(volumes, (volume_count + 1) * sizeof(Volume)));
    if (grown == nullptr)
        return 0;
    volumes = grown;
    volumes[volume_count++] = Volume{k, name, image_path, size, extents, extent_count};
    return 1;
}

const char* image_volume_name(uint32_t k)
{
    for (uint32_t i = 0; i < volume_count; i++)
        if (volumes[i].k == k)
            return volumes[i].name;
    return nullptr;
}

void image_select(uint32_t k)
{
    selected = -1;
    for (uint32_t i = 0; i < volume_count; i++)
        if (volumes[i].k == k)
            selected = static_cast<int>(i);
}

namespace {

int image_selected(const char* name)
{
    return selected >= 0 && std::strcmp(volumes[selected].name, name) == 0 ? selected : -1;
}

int image_open(int volume, HostAccess access, uint16_t* handle)
{
    int slot = 0;
    while (slot < OPENS && opens[slot].volume >= 0)
        slot++;
    if (slot == OPENS)
        return EMFILE;
    uint16_t host = 0;
    int err = host_open(volumes[volume].image_path, access, &host);
    if (err != 0)
        return err;
    Open o = CLOSED;
    char why[200];
    uint8_t head[SOURCE_HEAD];
    size_t got = 0;
    err = source_open(o.source, host, volumes[volume].image_path, head, &got, why, sizeof why);
    if (err != 0) {
        host_close(host);
        // The examination took this file; a format that now refuses it
        // means that it changed since.
        return err > 0 ? err : EIO;
    }
    o.volume = volume;
    opens[slot] = o;
    *handle = static_cast<uint16_t>(INSIDE_FIRST_HANDLE + slot);
    return 0;
}

int image_close(uint16_t handle)
{
    Open* o = open_of(handle);
    if (o == nullptr)
        return EBADF;
    o->volume = -1;
    source_close(o->source);
    return host_close(o->source.host);
}

int image_read_at(uint16_t handle, uint8_t* dst, size_t count, uint64_t at, size_t* got)
{
    *got = 0;
    Open* o = open_of(handle);
    if (o == nullptr)
        return EBADF;
    const Volume& v = volumes[o->volume];
    size_t want = at < v.size ? static_cast<size_t>(v.size - at) : 0;
    if (count < want)
        want = count;
    size_t done = 0;
    while (done < want) {
        Piece p = piece_at(v, *o, static_cast<uint32_t>(at + done), want - done);
        size_t n = 0;
        int err = o->source.ops->read_at(o->source, p.image_at, dst + done, p.length, &n);
        done += n;
        *got = done;
        if (err != 0)
            return err;
        if (n < p.length)
            break;  // the image is shorter than it was when examined
    }
    return 0;
}

int image_write_at(uint16_t handle, const uint8_t* src, size_t count, uint64_t at, size_t* put)
{
    *put = 0;
    Open* o = open_of(handle);
    if (o == nullptr)
        return EBADF;
    const Volume& v = volumes[o->volume];
    // The file cannot grow: that would take clusters and change the FAT
    // and its directory entry.
    if (at > v.size || count > v.size - at)
        return ENOSPC;
    size_t done = 0;
    while (done < count) {
        Piece p = piece_at(v, *o, static_cast<uint32_t>(at + done), count - done);
        size_t n = 0;
        int err = o->source.ops->write_at(o->source, p.image_at, src + done, p.length, &n);
        done += n;
        *put = done;
        if (err != 0)
            return err;
    }
    return 0;
}

int image_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got)
{
    Open* o = open_of(handle);
    if (o == nullptr)
        return EBADF;
    size_t n = 0;
    int err = image_read_at(handle, dst, count, o->position, &n);
    o->position += static_cast<uint32_t>(n);
    if (err == 0)
        *got = static_cast<uint16_t>(n);
    return err;
}

int image_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put)
{
    *put = 0;
    Open* o = open_of(handle);
    if (o == nullptr)
        return EBADF;
    size_t n = 0;
    int err = image_write_at(handle, src, count, o->position, &n);
    o->position += static_cast<uint32_t>(n);
    *put = static_cast<uint16_t>(n);
    return err;
}

int image_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position)
{
    Open* o = open_of(handle);
    if (o == nullptr)
        return EBADF;
    int64_t base = whence == HOST_FROM_START     ? 0
                   : whence == HOST_FROM_CURRENT ? static_cast<int64_t>(o->position)
                                                 : static_cast<int64_t>(volumes[o->volume].size);
    int64_t target = base + distance;
    if (target < 0)
        return EINVAL;
    if (target > 0xFFFFFFFFll)
        return EFBIG;
    o->position = static_cast<uint32_t>(target);
    *position = o->position;
    return 0;
}

int image_volume_of(uint16_t handle)
{
    Open* o = open_of(handle);
    return o == nullptr ? -1 : o->volume;
}

uint16_t image_host_of(uint16_t handle)
{
    Open* o = open_of(handle);
    return o == nullptr ? 0 : o->source.host;
}

int image_commit(uint16_t handle)
{
    Open* o = open_of(handle);
    return o == nullptr ? EBADF : o->source.ops->commit(o->source);
}

}  // namespace

extern const InsideOps image_inside = {image_selected, image_open,     image_close,     image_read,
                                       image_write,    image_seek,     image_commit,    image_read_at,
                                       image_write_at, image_volume_of, image_host_of};

int image_offset(uint16_t handle, uint32_t offset, uint64_t* at)
{
    if (!inside_handle(handle))
        return 0;
    Open* o = open_of(handle);
    if (o == nullptr || offset >= volumes[o->volume].size)
        return 0;
    const Extent& e = extent_of(volumes[o->volume], *o, offset);
    *at = e.image_at + (offset - e.file_at);
    return 1;
}

int image_container_offset(uint16_t handle, uint32_t offset, uint64_t* at)
{
    uint64_t disk_at = 0;
    if (!image_offset(handle, offset, &disk_at))
        return 0;
    Source& src = open_of(handle)->source;
    return src.ops->where != nullptr && src.ops->where(src, disk_at, at);
}

void image_forget_all()
{
    for (Open& o : opens)
        if (o.volume >= 0)
            image_close(static_cast<uint16_t>(INSIDE_FIRST_HANDLE + (&o - opens)));
    for (uint32_t i = 0; i < volume_count; i++) {
        std::free(volumes[i].name);
        std::free(volumes[i].extents);
    }
    std::free(volumes);
    volumes = nullptr;
    volume_count = 0;
    selected = -1;
}
