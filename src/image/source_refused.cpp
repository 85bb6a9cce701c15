// Disk image formats recognised only to be refused by name: their blocks
// are allocated, compressed or encrypted in ways this tool does not write,
// so a raw image made from them is the one to repair.
#include <cstring>

#include "image/source.h"

namespace {

bool begins(const uint8_t* head, size_t got, const char* magic, size_t length)
{
    return got >= length && std::memcmp(head, magic, length) == 0;
}

int qcow_recognise(const uint8_t* head, size_t got, uint64_t)
{
    return begins(head, got, "QFI\xfb", 4);
}

// A sparse extent's header, or the text descriptor of a disk whose extents
// are files of their own.
int vmdk_recognise(const uint8_t* head, size_t got, uint64_t)
{
    return begins(head, got, "KDMV", 4) || begins(head, got, "COWD", 4) ||
           begins(head, got, "# Disk DescriptorFile", 21);
}

// The signature 0xBEDA107F, little-endian, after the 64-byte text line.
int vdi_recognise(const uint8_t* head, size_t got, uint64_t)
{
    return begins(head, got, "<<< ", 4) && got >= 68 && std::memcmp(head + 64, "\x7f\x10\xda\xbe", 4) == 0;
}

int gzip_recognise(const uint8_t* head, size_t got, uint64_t)
{
    return begins(head, got, "\x1f\x8b", 2);
}

// A local file header, or the end record of an empty archive.
int zip_recognise(const uint8_t* head, size_t got, uint64_t)
{
    return begins(head, got, "PK\x03\x04", 4) || begins(head, got, "PK\x05\x06", 4);
}

// Without an open: the table of formats refuses the file by name.
constexpr SourceOps refused(const char* name, int (*recognise)(const uint8_t*, size_t, uint64_t))
{
    return SourceOps{name, recognise, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace

extern const SourceOps qcow_source = refused("qcow2 disk image", qcow_recognise);
extern const SourceOps vmdk_source = refused("VMDK disk image", vmdk_recognise);
extern const SourceOps vdi_source = refused("VDI disk image", vdi_recognise);
extern const SourceOps gzip_source = refused("gzip-compressed file", gzip_recognise);
extern const SourceOps zip_source = refused("ZIP archive", zip_recognise);
