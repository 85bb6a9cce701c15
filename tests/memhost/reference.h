// What the tool's output and writes are checked against, written apart from
// the tool: the repair of one item record body, and the set of lines the tool
// may print.
#pragma once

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

}  // namespace reference
