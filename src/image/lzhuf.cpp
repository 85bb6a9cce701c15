// The adaptive Huffman tree: leaves are the symbols, each node's two sons
// lie side by side (the first, even, is reached by a 0 bit), and the nodes
// are kept in order of frequency, so that a symbol seen once more may climb
// by swapping with the last node of its old frequency.
#include "image/lzhuf.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int RING = 4096, LONGEST = 60, THRESHOLD = 2;
constexpr int SYMBOLS = 256 - THRESHOLD + LONGEST;  // 314
constexpr int NODES = 2 * SYMBOLS - 1;              // 627
constexpr int ROOT = NODES - 1;
constexpr unsigned MAX_FREQ = 0x8000;

struct Tree {
    unsigned freq[NODES + 1];    // freq[NODES] stops the climb
    int parent[NODES + SYMBOLS]; // of nodes, and (from NODES) of leaves
    int son[NODES];              // the first son, or NODES + symbol for a leaf
};

void start(Tree& t)
{
    for (int i = 0; i < SYMBOLS; i++) {
        t.freq[i] = 1;
        t.son[i] = i + NODES;
        t.parent[i + NODES] = i;
    }
    for (int i = 0, j = SYMBOLS; j <= ROOT; i += 2, j++) {
        t.freq[j] = t.freq[i] + t.freq[i + 1];
        t.son[j] = i;
        t.parent[i] = t.parent[i + 1] = j;
    }
    t.freq[NODES] = 0xFFFF;
    t.parent[ROOT] = 0;
}

// The frequencies halved, the tree built again from the leaves.
void rebuild(Tree& t)
{
    int j = 0;
    for (int i = 0; i < NODES; i++)
        if (t.son[i] >= NODES) {
            t.freq[j] = (t.freq[i] + 1) / 2;
            t.son[j] = t.son[i];
            j++;
        }
    for (int i = 0, node = SYMBOLS; node < NODES; i += 2, node++) {
        unsigned f = t.freq[i] + t.freq[i + 1];
        t.freq[node] = f;
        int k = node - 1;
        while (f < t.freq[k])
            k--;
        k++;
        std::memmove(&t.freq[k + 1], &t.freq[k], sizeof t.freq[0] * (node - k));
        t.freq[k] = f;
        std::memmove(&t.son[k + 1], &t.son[k], sizeof t.son[0] * (node - k));
        t.son[k] = i;
    }
    for (int i = 0; i < NODES; i++) {
        int k = t.son[i];
        t.parent[k] = i;
        if (k < NODES)
            t.parent[k + 1] = i;
    }
}

void update(Tree& t, int symbol)
{
    if (t.freq[ROOT] == MAX_FREQ)
        rebuild(t);
    int c = t.parent[symbol + NODES];
    do {
        unsigned k = ++t.freq[c];
        int l = c + 1;
        if (k > t.freq[l]) {
            while (k > t.freq[++l]) {
            }
            l--;
            t.freq[c] = t.freq[l];
            t.freq[l] = k;
            int i = t.son[c];
            t.parent[i] = l;
            if (i < NODES)
                t.parent[i + 1] = l;
            int j = t.son[l];
            t.son[l] = i;
            t.parent[j] = c;
            if (j < NODES)
                t.parent[j + 1] = c;
            t.son[c] = j;
            c = l;
        }
    } while ((c = t.parent[c]) != 0);
}

struct Bits {
    const uint8_t* in;
    size_t size;
    size_t at;  // in bits
    int bit()
    {
        if (at >= size * 8) {
            at++;
            return 0;
        }
        int b = in[at / 8] >> (7 - at % 8) & 1;
        at++;
        return b;
    }
    bool ended() const { return at >= size * 8; }
};

int decode_symbol(Tree& t, Bits& in)
{
    int c = t.son[ROOT];
    while (c < NODES)
        c = t.son[c + in.bit()];
    c -= NODES;
    update(t, c);
    return c;
}

// The upper 6 bits of a match position have codes of 3 to 8 bits, the
// shorter for the nearer: 1 of 3 bits, 3 of 4, 8 of 5, 12 of 6, 24 of 7
// and 16 of 8, given out in order; the lower 6 bits follow as they are.
int upper_bits_length(int upper)
{
    return upper < 1 ? 3 : upper < 4 ? 4 : upper < 12 ? 5 : upper < 24 ? 6 : upper < 48 ? 7 : 8;
}

// The upper part's code read bit by bit: the codes of one length are
// consecutive, so when none of them is the bits so far, one more is read.
int decode_position(Bits& in)
{
    int code = 0, length = 0, first = 0;
    for (int upper = 0; upper < 64; upper++, first++) {
        int want = upper_bits_length(upper);
        if (length > 0)
            first <<= want - length;
        while (length < want) {
            code = code << 1 | in.bit();
            length++;
        }
        if (code != first)
            continue;
        int low = 0;
        for (int i = 0; i < 6; i++)
            low = low << 1 | in.bit();
        return upper << 6 | low;
    }
    return 0;  // not reached: the codes cover every run of 8 bits
}

bool grow(uint8_t** out, size_t* room, size_t need, size_t limit)
{
    if (need <= *room)
        return true;
    if (need > limit)
        return false;
    size_t bigger = *room * 2 < need ? need : *room * 2;
    if (bigger > limit)
        bigger = limit;
    auto* more = static_cast<uint8_t*>(std::realloc(*out, bigger));
    if (more == nullptr)
        return false;
    *out = more;
    *room = bigger;
    return true;
}

}  // namespace

int lzhuf_decode(const uint8_t* in, size_t in_size, size_t limit, uint8_t** out, size_t* out_size)
{
    auto* t = static_cast<Tree*>(std::malloc(sizeof(Tree)));
    uint8_t ring[RING];
    std::memset(ring, ' ', sizeof ring);
    *out = nullptr;
    *out_size = 0;
    size_t room = 0;
    if (t == nullptr)
        return 0;
    start(*t);
    Bits bits{in, in_size, 0};
    int r = RING - LONGEST;
    int ok = 1;
    while (ok && !bits.ended()) {
        int c = decode_symbol(*t, bits);
        if (c < 256) {
            ok = grow(out, &room, *out_size + 1, limit);
            if (ok) {
                (*out)[(*out_size)++] = static_cast<uint8_t>(c);
                ring[r++ & (RING - 1)] = static_cast<uint8_t>(c);
            }
            continue;
        }
        int from = (r - decode_position(bits) - 1) & (RING - 1);
        int length = c - 255 + THRESHOLD;
        ok = grow(out, &room, *out_size + length, limit);
        for (int k = 0; ok && k < length; k++) {
            uint8_t b = ring[(from + k) & (RING - 1)];
            (*out)[(*out_size)++] = b;
            ring[r++ & (RING - 1)] = b;
        }
    }
    std::free(t);
    if (!ok) {
        std::free(*out);
        *out = nullptr;
    }
    return ok;
}

int lzhuf_encode(const uint8_t* in, size_t in_size, uint8_t** out, size_t* out_size)
{
    auto* t = static_cast<Tree*>(std::malloc(sizeof(Tree)));
    // No code is longer than the tree is deep, and a leaf is at most a few
    // hundred nodes down; a byte of input never takes more than 40 bytes.
    size_t room = in_size * 40 + 16;
    *out = static_cast<uint8_t*>(std::calloc(room, 1));
    *out_size = 0;
    if (t == nullptr || *out == nullptr) {
        std::free(t);
        std::free(*out);
        *out = nullptr;
        return 0;
    }
    start(*t);
    size_t at = 0;  // in bits
    uint8_t path[NODES];
    for (size_t i = 0; i < in_size; i++) {
        int depth = 0;
        for (int k = t->parent[in[i] + NODES];; k = t->parent[k]) {
            path[depth++] = static_cast<uint8_t>(k & 1);
            if (t->parent[k] == ROOT)
                break;
        }
        // From the root down: the bits were found from the leaf up.
        while (depth > 0) {
            if (path[--depth])
                (*out)[at / 8] = static_cast<uint8_t>((*out)[at / 8] | 0x80 >> at % 8);
            at++;
        }
        update(*t, in[i]);
    }
    std::free(t);
    *out_size = (at + 7) / 8;
    return 1;
}
