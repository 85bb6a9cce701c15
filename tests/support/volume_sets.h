// Serial files of several volumes, and what plomek-set must print for one
// given what plomek printed for it through its prompt: the two programs
// share everything but the hand-over between volumes.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/ser_builder.h"

namespace sets {

struct VolumeSet {
    const char* name;
    std::vector<ser::Bytes> volumes;
};

inline void PrintTo(const VolumeSet& v, std::ostream* os)
{
    *os << v.name;
}

// Two volumes; volume 1 ends inside the body of its second item record,
// present bytes of the body on it. The rest of the body follows volume 2's
// first object record, then a sound item. from8 is the cut item's body from
// index 8 on ('_' for NUL, as ser::item_body_text has it).
struct CutItemSet {
    std::vector<ser::Bytes> volumes;
    size_t item_at;  // offset of the cut item record on volume 1
};

inline CutItemSet cut_item_set(std::string_view from8, size_t present)
{
    using ser::Bytes;
    ser::File v1, v2;
    Bytes body = ser::item_body_text(0, from8);
    v1.volume_header(1, 1, 1).object(2).item(4, ".a");
    size_t item_at = v1.size();
    v1.item_raw(body, 0).cut(item_at + 4 + present);
    v2.volume_header(2, 1, 0).object(1).raw(Bytes(body.begin() + static_cast<long>(present), body.end()));
    v2.pad_to_even().item(2, ".c");
    return {{v1.bytes, v2.bytes}, item_at};
}

inline std::vector<VolumeSet> volume_sets()
{
    using ser::Bytes;
    using ser::File;
    std::vector<VolumeSet> all;
    {
        File v1, v2;
        v1.volume_header(1, 1, 1).object(2).item(0, ".a").item(10, ".b");
        v2.volume_header(2, 1, 0).object(1).item(4, ".c");
        all.push_back({"TwoClean", {v1.bytes, v2.bytes}});
    }
    {
        // Item data cut by the end of volume 1 goes on after volume 2's
        // first object record; repairs on both volumes and none left undone.
        File v1, v2;
        v1.volume_header(1, 2, 1).object(1).item(6, "BAD1", "name1").object(2).item(0, ".k").item(40, "Qz", "x");
        v1.cut(v1.size() - 10);
        v2.volume_header(2, 2, 0).object(1).raw(Bytes(10, ser::DATA)).pad_to_even().item(3, "MNOP", "name2");
        all.push_back({"TwoDataCut", {v1.bytes, v2.bytes}});
    }
    // An item record cut by the end of volume 1, its tag mended there with
    // the body bytes on volume 1: a 4-character text moved into a name that
    // volume 1 holds only in part.
    all.push_back({"TwoItemCut", cut_item_set("WXYZ_tnnnnnnnnnnnn_", 19).volumes});
    {
        // A body cut by the end of volume 1 (an item whose tag is mended
        // with the part on volume 1), volume 2 ending at a record boundary,
        // repairs on all three.
        File v1, v2, v3;
        v1.volume_header(1, 1, 1).object(3).item(0, "R1").item(2, "TAGX", std::string(60, 'n'));
        v1.cut(v1.size() - 40);
        v2.volume_header(2, 1, 2).object(2).raw(Bytes(37, ser::DATA)).pad_to_even().item(4, "abcdefg", "nm");
        v3.volume_header(3, 1, 0).object(1).item(1, "Z9Z9", "last");
        all.push_back({"ThreeVolumes", {v1.bytes, v2.bytes, v3.bytes}});
    }
    {
        // Four volumes, one defect with no room for its text on volume 2.
        File v1, v2, v3, v4;
        v1.volume_header(1, 1, 1).object(4).item(0, "AB", "n1").item(10, ".x");
        v1.cut(v1.size() - 4);
        v2.volume_header(2, 1, 1).object(3).raw(Bytes(4, ser::DATA)).item(0, "WXYZ", "second");
        v2.item_raw(ser::item_body(0, "ABCD", ""), 0);
        v3.volume_header(3, 1, 1).object(5).item(0, "LONGTAG", "the name").item(3, "Qz");
        v4.volume_header(4, 1, 0).object(1).item(2, "ABCD", "x");
        all.push_back({"FourVolumes", {v1.bytes, v2.bytes, v3.bytes, v4.bytes}});
    }
    return all;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// plomek's output over path, as plomek-set prints it over paths: each
// prompt becomes the line naming the next volume's path, and every other
// line names the path of the volume it is about. reason: the system's text
// for the error of a failed open or move, which plomek-set adds on a line
// after plomek's.
inline std::string as_set_output(const std::string& plomek_out, const std::string& path,
                                 const std::vector<std::string>& paths, const std::string& reason = "")
{
    const std::string mount = "Mount Volume ";
    std::string out;
    size_t volume = 0;
    for (const std::string& line : lines_of(plomek_out)) {
        if (line.rfind(mount, 0) == 0) {
            volume = std::stoul(line.substr(mount.size())) - 1;
            out += "Continuing with Volume " + std::to_string(volume + 1) + " of file " + paths.at(volume) + "\n";
        } else if (line != "  Strike any key to continue ...  Ctrl-C quits\n") {
            out += replace_all(line, path, paths.at(volume));
            if (line.rfind(" Error: Unable to open file ", 0) == 0 || line.rfind(" Error accessing file ", 0) == 0)
                out += "   (" + reason + ")\n";
        }
    }
    return out;
}

// A run's output as --check prints it: each repair only said, nothing written.
inline std::string as_check_output(const std::string& out)
{
    std::string check = replace_all(out, " Successfully fixed-up error", " Would fix-up error");
    check = replace_all(check, "file was modified.\n", "file was not modified.\n");
    return replace_all(check, "file was partially modified.\n", "file was unchanged.\n");
}

// The exit status of that check: no file written, and a defect found is a
// defect left unrepaired.
inline int as_check_status(int status, const std::string& check_out)
{
    status &= ~1;
    if (check_out.find(" Would fix-up error") != std::string::npos)
        status |= 4;
    return status;
}

}  // namespace sets
