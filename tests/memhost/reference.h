// What the tool's output and writes are checked against, written apart from
// the tool: the repair of one item record body, and the set of lines the tool
// may print.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

using Bytes = std::vector<uint8_t>;

// The first tag byte (body index 8) marks the record for repair unless it is
// "." or NUL; a body too short to hold it is read as if it held NUL.
inline bool is_defective(const Bytes& body)
{
    return body.size() > 8 && body[8] != '.' && body[8] != 0;
}

// The repaired body, or nothing when the repair cannot be made (no NUL ends
// the tag text, or a long text would not fit in the body once moved).
inline std::optional<Bytes> repaired(const Bytes& body)
{
    size_t nul = 8;
    while (nul < body.size() && body[nul] != 0)
        nul++;
    if (nul >= body.size())
        return std::nullopt;
    Bytes out = body;
    size_t length = nul - 8;
    if (length >= 4) {
        if (nul + 6 > body.size() - 1)
            return std::nullopt;
        Bytes text(body.begin() + 8, body.begin() + static_cast<long>(nul) + 1);
        for (size_t i = 0; i < text.size(); i++)
            out[14 + i] = text[i];
        out[13] = 0;
    }
    out[8] = 0;
    return out;
}

// Whether count bytes at position of a volume are what a repair may write:
// the body of an item record, whole, or for one cut by the end of the volume
// the part of it on the volume.
inline bool is_item_body(const Bytes& volume, uint64_t position, uint64_t count)
{
    if (position < 4 || position + count > volume.size())
        return false;
    auto u16 = [&](uint64_t at) { return static_cast<uint16_t>(volume[at] | (volume[at + 1] << 8)); };
    uint64_t length = u16(position - 2);
    if (u16(position - 4) != 7)
        return false;
    return length == count + 4 || (length > count + 4 && position + count == volume.size());
}

// Every line the tool may print, with %s standing for the path, %u for an
// unsigned number and %d for a signed one.
inline const std::vector<std::string_view>& known_lines()
{
    static const std::vector<std::string_view> lines = {
        "Tessary Serial File Fix Utility Version 1.0",
        "   Usage:   plomek <filepath>",
        "       filepath :   full pathname to .SER file, including the .SER",
        " WARNING: The file will be modified, so you may wish to first back it up.",
        " Insufficient memory!",
        "Mount Volume %u of file %s\a",
        "  Strike any key to continue ...  Ctrl-C quits",
        " Error: No keyboard to answer the prompt (no terminal); quitting.",
        " Error: Unable to open file %s.",
        " Error accessing file %s.",
        "WARNING : Quitting due to error, file was partially modified.",
        "WARNING : Quitting due to error, file was unchanged.",
        "Finished successfully , file was modified.",
        "Finished successfully , file was not modified.",
        "File \"%s\" is not a SERIAL file.",
        "File \"%s\" is wrong volume , need Vol #%u.",
        "SERIAL file \"%s\" has bad record format.",
        "   ***Received error code %d while accessing %s.",
        "   ***Received error code %d while writing %s.",
        " ***Unable to fixup error detected in object #%u of serial file.",
        " Successfully fixed-up error in object %u of serial file.",
        "   (a disk image: plomek-set reads the serial file inside it)",
    };
    return lines;
}

inline bool matches(std::string_view pattern, std::string_view line, std::string_view path)
{
    size_t p = 0, l = 0;
    while (p < pattern.size()) {
        if (pattern[p] == '%' && p + 1 < pattern.size()) {
            char kind = pattern[p + 1];
            p += 2;
            if (kind == 's') {
                if (line.substr(l, path.size()) != path)
                    return false;
                l += path.size();
                continue;
            }
            if (kind == 'd' && l < line.size() && line[l] == '-')
                l++;
            size_t digits = l;
            while (l < line.size() && line[l] >= '0' && line[l] <= '9')
                l++;
            if (l == digits)
                return false;
            continue;
        }
        if (l >= line.size() || line[l] != pattern[p])
            return false;
        p++;
        l++;
    }
    return l == line.size();
}

inline bool is_known_line(std::string_view line, std::string_view path)
{
    for (std::string_view pattern : known_lines())
        if (matches(pattern, line, path))
            return true;
    return false;
}

inline std::vector<std::string> split_lines(const std::string& out, bool* ends_with_newline)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(out.substr(start));
            *ends_with_newline = false;
            return lines;
        }
        lines.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    *ends_with_newline = true;
    return lines;
}

// A second, plain account of a whole run over volumes held in memory with
// every host call succeeding: the output, the exit status and the volumes
// afterwards. keys are the read_key answers in order (0: no key yet).
struct Run {
    std::string out;
    int status = 0;
    std::vector<Bytes> volumes;
};

inline Run walk(const std::string& path, std::vector<Bytes> volumes, const std::vector<uint16_t>& keys)
{
    constexpr uint32_t END = 0xFFFFFFFEu;
    constexpr uint16_t CTRL_C = 0x2E03;
    Run run;
    std::string& out = run.out;
    auto line = [&](const std::string& text) { out += text + "\n"; };
    uint16_t volume = 0, objects_seen = 0, objects_expected = 0, items_seen = 0, items_expected = 999;
    uint16_t flags = 0;
    uint32_t carry = 0;
    size_t key = 0;
    int written = 0;
    bool unrepaired = false;  // a defect left as it was, anywhere in the run
    auto finish = [&](int status) {
        run.status = status | written | (unrepaired ? 4 : 0);
        run.volumes = std::move(volumes);
        return run;
    };
    for (;;) {
        if (volume++ != 0) {
            line("Mount Volume " + std::to_string(volume) + " of file " + path + "\a");
            line("  Strike any key to continue ...  Ctrl-C quits");
            uint16_t k = 0;
            while (k == 0) {
                if (key >= keys.size()) {
                    line(" Error: No keyboard to answer the prompt (no terminal); quitting.");
                    return finish(8);
                }
                k = keys[key++];
            }
            if (k == CTRL_C)
                return finish(32);
        }
        if (volume > volumes.size()) {
            line(" Error: Unable to open file " + path + ".");
            return finish(8);
        }
        Bytes& data = volumes[volume - 1];
        const uint64_t size = data.size();
        if (size == 0) {
            line(" Error accessing file " + path + ".");
            return finish(8);
        }
        uint64_t at = 0;
        uint32_t next = 0;
        bool header = true, failed = false, modified = false;
        uint16_t continued = 0;
        auto bad_format = [&] {
            line("SERIAL file \"" + path + "\" has bad record format.");
            failed = true;
        };
        // What lies past an object or item ends at end; false when the walk stops.
        auto bounds = [&](uint64_t end) {
            if (end <= size) {
                next = static_cast<uint32_t>(end + (end & 1));
                return true;
            }
            if (continued == 0 || end - size > 0xFFFFFFFFu)
                bad_format();
            else
                carry = static_cast<uint32_t>(end - size);
            objects_seen--;
            next = END;
            return false;
        };
        // The repair of an item record whose body (all of it, or the part on
        // this volume) lies at body_at.
        auto repair = [&](uint64_t body_at, const Bytes& body) {
            if (!is_defective(body))
                return;
            std::optional<Bytes> fixed = repaired(body);
            if (fixed) {
                std::copy(fixed->begin(), fixed->end(), data.begin() + static_cast<long>(body_at));
                modified = true;
                line(" Successfully fixed-up error in object " + std::to_string(objects_seen) +
                     " of serial file.");
            } else {
                unrepaired = true;
                line(" ***Unable to fixup error detected in object #" + std::to_string(objects_seen) +
                     " of serial file.");
            }
        };
        for (;;) {
            if (failed)
                break;
            if (size - at < 4) {
                if (size == at && continued != 0) {
                    objects_seen--;
                    next = END;
                } else {
                    bad_format();
                    next = 0;
                }
                break;
            }
            uint16_t type = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
            uint16_t length = static_cast<uint16_t>(data[at + 2] | (data[at + 3] << 8));
            if (length < 4 || length > 32767) {
                bad_format();
                next = 0;
                break;
            }
            uint64_t body_at = at + 4;
            uint32_t body_length = length - 4u;
            if (size - body_at < body_length) {
                if (continued == 0) {
                    bad_format();
                    next = 0;
                } else {
                    // An item cut here has its tag mended with the bytes on
                    // this volume, in the object it belongs to.
                    if (type == 7)
                        repair(body_at, Bytes(data.begin() + static_cast<long>(body_at), data.end()));
                    carry = static_cast<uint32_t>(body_length - (size - body_at));
                    objects_seen--;
                    next = END;
                }
                break;
            }
            Bytes body(data.begin() + static_cast<long>(body_at),
                       data.begin() + static_cast<long>(body_at + body_length));
            auto field16 = [&](size_t i) -> uint16_t {
                uint16_t lo = i < body.size() ? body[i] : 0;
                uint16_t hi = i + 1 < body.size() ? body[i + 1] : 0;
                return static_cast<uint16_t>(lo | (hi << 8));
            };
            next = static_cast<uint32_t>(at + length);
            next += next & 1;
            if (header) {
                if (type != 1 || field16(0) != 0xFACE || field16(2) != 0xD011) {
                    line("File \"" + path + "\" is not a SERIAL file.");
                    failed = true;
                    break;
                }
                objects_expected = field16(10);
                continued = field16(14);
                if (field16(12) != volume) {
                    line("File \"" + path + "\" is wrong volume , need Vol #" + std::to_string(volume) + ".");
                    failed = true;
                    break;
                }
                header = false;
            }
            if (type == 2) {
                items_expected = field16(14);
                flags = field16(16);
                items_seen = 0;
                objects_seen++;
                uint64_t end = static_cast<uint64_t>(next) + carry;
                carry = 0;
                if (!bounds(end))
                    break;
            } else if (type == 7) {
                repair(body_at, body);
                items_seen++;
                uint64_t data_length = field16(0) | (static_cast<uint64_t>(field16(2)) << 16);
                if (!bounds(static_cast<uint64_t>(next) + data_length))
                    break;
            }
            at = next;
            if (at >= size) {
                if (continued != 0) {
                    objects_seen--;
                    next = END;
                }
                break;
            }
            if (objects_seen == objects_expected && items_seen == items_expected && (flags & 2) == 0)
                break;
        }
        written |= modified ? 1 : 0;
        if (failed || next != END) {
            if (failed)
                line(std::string("WARNING : Quitting due to error, file was ") +
                     (modified ? "partially modified" : "unchanged") + ".");
            else
                line(std::string("Finished successfully , file was ") + (modified ? "" : "not ") + "modified.");
            return finish(failed ? 4 : 0);
        }
    }
}

}  // namespace reference
