#include "sys/dos.h"

namespace {

struct Block {
    uint8_t* base;
    size_t size;
};

// The tool maps three blocks (path, record header, body buffer); a few spare
// slots cost nothing.
constexpr int MAX_SELECTORS = 8;
// Indexed by the selector itself; blocks[0] stays {nullptr, 0}. Selector 0
// and a free slot need no test of their own when resolved: their base is
// null, which is what resolving them must give.
Block blocks[MAX_SELECTORS + 1];

}  // namespace

uint16_t dos_selector(const void* base, size_t size)
{
    int free_slot = -1;
    for (int i = 1; i <= MAX_SELECTORS; i++) {
        if (blocks[i].base == base) {
            blocks[i].size = size;
            return static_cast<uint16_t>(i);
        }
        if (free_slot < 0 && blocks[i].base == nullptr)
            free_slot = i;
    }
    if (free_slot < 0)
        return 0;
    blocks[free_slot] = Block{static_cast<uint8_t*>(const_cast<void*>(base)), size};
    return static_cast<uint16_t>(free_slot);
}

void dos_clear_selectors()
{
    for (Block& b : blocks)
        b = Block{nullptr, 0};
}

const char* dos_resolve_text(uint16_t selector)
{
    uint8_t* base = dos_resolve(selector, 0);
    if (base == nullptr)
        return nullptr;
    const Block& b = blocks[selector];
    for (size_t i = 0; i < b.size; i++)
        if (base[i] == 0)
            return reinterpret_cast<const char*>(base);
    return nullptr;
}

uint8_t* dos_resolve(uint16_t selector, size_t count)
{
    if (selector > MAX_SELECTORS)
        return nullptr;
    const Block& b = blocks[selector];
    return count <= b.size ? b.base : nullptr;
}
