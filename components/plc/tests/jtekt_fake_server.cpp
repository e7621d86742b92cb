/*
 * Serves the wire side of the PLC: each connection is a loop that reads one length-prefixed frame,
 * runs it against an in-memory byte map and sends a reply. The reply worked out here is only a
 * proposal, since a callback set by the test may replace it after the request has already taken
 * effect. The connection thread and the test thread share the memory, the request log and the
 * callback under one non-recursive mutex, so code that holds it may use the raw byte access but
 * not the public accessors. A malformed frame ends the connection, while an unknown command or a
 * refused address gets an error reply and the connection goes on.
 */
#include "jtekt_fake_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace clfake {

namespace {

using Range = std::pair<uint32_t, uint32_t>;

// Byte ranges of the register areas, per model.
const std::vector<Range> BASIC = {{0x0040, 0x009F}, {0x00A0, 0x00BF}, {0x00C0, 0x00FF}, {0x0100, 0x01FF},
                                  {0x0200, 0x02FF}, {0x0300, 0x03FF}, {0x0400, 0x0BFF}, {0x0C00, 0x0FFF},
                                  {0x1000, 0x1FFF}, {0xC000, 0xFFFF}};  // K V T/C L X/Y M S N R B
const std::vector<Range> EXTENDED = {{0x0200, 0x03FF}, {0x0400, 0x05FF}, {0x0600, 0x06FF}, {0x0700, 0x0AFF},
                                     {0x0B00, 0x0BFF}, {0x0C00, 0x0FFF}, {0x1000, 0x1FFF}, {0x2000, 0x2FFF},
                                     {0x3000, 0x3FFF}, {0x0000, 0x1FFF}, {0x2000, 0x3FFF}};  // EK..EM ES EN H GX/GY GM
const std::vector<Range> UPPER = {{0xC000, 0xC0FF}, {0xC100, 0xC1FF}, {0xC200, 0xC2FF}, {0xC300, 0xC3FF},
                                  {0xC400, 0xC7FF}, {0xC800, 0xCFFF}, {0xD000, 0xDFFF}};  // P V T/C M L S N

// The result is a plain list whose ranges may overlap, and it is not tied to a space: program
// spaces and PLAIN are checked against the same list. PLUS and PC3J contain 0x0000 to 0xFFFF, so
// there only an empty run or one reaching past 0xFFFF is refused. PC10G leaves a gap from 0x8000
// to 0xBFFF, so a read of word 0x4000 (byte 0x8000) fails.
std::vector<Range> areasOf(Model model) {
    std::vector<Range> out = BASIC;
    auto add = [&](const std::vector<Range>& more) { out.insert(out.end(), more.begin(), more.end()); };
    switch (model) {
    case NANO: out.push_back({0x2000, 0x3FFF}); break;  // D
    case PLUS:
        add(EXTENDED);
        add({{0x0000, 0x003F}, {0x2000, 0x3FFF}, {0x0000, 0x01FF}, {0x0000, 0xFFFF}});  // P D EP U
        break;
    case PC10G:
        add(EXTENDED);
        add(UPPER);
        add({{0x0000, 0x003F}, {0x2000, 0x7FFF}, {0x0000, 0x01FF}});  // P D EP
        break;
    case PC3J:
        add(EXTENDED);
        add({{0x2000, 0x7FFF}, {0x0000, 0xFFFF}, {0x0000, 0xFFFF}});  // D U EB
        break;
    }
    return out;
}

unsigned le16(const uint8_t* p) { return static_cast<unsigned>(p[0] | (p[1] << 8)); }

}  // namespace

Bytes ClFakeServer::error(uint8_t rc, uint8_t command) { return {0x80, rc, 0x01, 0x00, command}; }

Bytes ClFakeServer::goodReply(uint8_t command, const Bytes& data) {
    // LL counts the command byte too: two data bytes give LL 3 and a frame of seven bytes. b[1],
    // the RC, stays 0 from the vector's initialisation.
    const size_t ll = data.size() + 1;
    Bytes b(4 + ll);
    b[0] = 0x80;
    b[2] = static_cast<uint8_t>(ll);
    b[3] = static_cast<uint8_t>(ll >> 8);
    b[4] = command;
    std::copy(data.begin(), data.end(), b.begin() + 5);
    return b;
}

ClFakeServer::ClFakeServer(Model model)
    : model_(model),
      areas_(areasOf(model)),
      pc10Areas_(model == PC10G ? std::vector<Range>{{0x030000, 0x04FFFF}, {0x100000, 0x11FFFF}, {0x400000, 0x41FFFF}}
                                : std::vector<Range>{}),
      peer_([this](int fd) { session(fd); }) {}

ClFakeServer::~ClFakeServer() = default;

void ClFakeServer::answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

std::vector<Bytes> ClFakeServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The map inserts a zero for an address not seen before, so untouched memory reads as 0 and even a
// read may change the map. That is why the reading accessors lock and are not const.
uint8_t& ClFakeServer::at(int space, uint32_t address) { return memory_[{space, address}]; }

// The test's own accessors skip the area check, so a test can place bytes where a request would be
// refused.
void ClFakeServer::setByte(int space, uint32_t address, uint8_t value) {
    std::lock_guard lock(mutex_);
    at(space, address) = value;
}

uint8_t ClFakeServer::byte(int space, uint32_t address) {
    std::lock_guard lock(mutex_);
    return at(space, address);
}

void ClFakeServer::setWord(int space, uint32_t word, uint16_t value) {
    std::lock_guard lock(mutex_);
    at(space, 2 * word) = static_cast<uint8_t>(value);
    at(space, 2 * word + 1) = static_cast<uint8_t>(value >> 8);
}

uint16_t ClFakeServer::word(int space, uint32_t word) {
    std::lock_guard lock(mutex_);
    return static_cast<uint16_t>(at(space, 2 * word) | (at(space, 2 * word + 1) << 8));
}

void ClFakeServer::setBit(int space, uint32_t bit, bool on) {
    std::lock_guard lock(mutex_);
    uint8_t& b = at(space, bit / 8);
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    b = static_cast<uint8_t>(on ? (b | mask) : (b & ~mask));
}

bool ClFakeServer::bit(int space, uint32_t bit) {
    std::lock_guard lock(mutex_);
    return ((at(space, bit / 8) >> (bit % 8)) & 1) != 0;
}

// The whole run must fit inside a single range. On NANO a run from 0x009E to 0x00A1 is refused,
// although both neighbouring ranges exist.
bool ClFakeServer::inArea(int space, uint32_t first, uint32_t count) const {
    // Without this an empty run inside an area would pass, as its last byte would fall just before
    // its first. A read of zero words therefore gets RC_ADDRESS.
    if (count == 0) return false;
    const uint64_t last = static_cast<uint64_t>(first) + count - 1;
    for (const Range& r : space == PC10 ? pc10Areas_ : areas_)
        if (first >= r.first && last <= r.second) return true;
    return false;
}

void ClFakeServer::session(int fd) {
    for (;;) {
        uint8_t head[4];
        if (!fakepeer::LoopbackPeer::readExact(fd, head, sizeof head)) return;
        Bytes request(head, head + 4);
        // LL covers everything after the head, so LL 5 makes a frame of nine bytes. LL 0 leaves
        // just the head, which handle rejects.
        request.resize(4 + le16(head + 2));
        if (!fakepeer::LoopbackPeer::readExact(fd, request.data() + 4, request.size() - 4)) return;
        if (getenv("CLFAKE_TRACE") != nullptr) {
            fprintf(stderr, "clfake <-");
            for (uint8_t b : request) fprintf(stderr, " %02x", b);
            fprintf(stderr, "\n");
        }
        Bytes proper;
        // handle locks mutex_ itself, so it must be called before the block below takes the lock.
        const bool ok = handle(request, proper);
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            // Logged before the hang-up and before the reply goes out, so malformed requests are
            // kept as well, and a client that has its reply can count on finding its request in
            // the log.
            requests_.push_back(request);
            // Copied so that the callback runs without the lock and may call the accessors of this
            // server.
            answer = answer_;
        }
        // Leaves served_ as it is, so after a hang-up the callback's n falls behind the index in
        // requests().
        if (!ok) return;
        const Reply sent = answer ? answer(served_, request, proper) : Reply{{proper}, false};
        ++served_;
        if (!fakepeer::LoopbackPeer::send(fd, sent)) return;
    }
}

// Requests after the 4-byte head (p: the command byte; len: LL):
//
//   1C addr(2) words(2)                  94 prg addr(2) words(2)        C2 addr(2) hi 00 bytes(2)
//   1D addr(2) data                      95 prg addr(2) data            C3 addr(2) hi 00 data
//   27 n x (bit(2) value)                99 n 00 00 n x (bit<<4|prg, byte(2), value)
//   98 bits bytes words, points x (bit<<4|prg, byte(2))
bool ClFakeServer::handle(const Bytes& request, Bytes& reply) {
    if (request[0] != 0x00 || request[1] != 0x00 || request.size() < 5) return false;
    const uint8_t* p = request.data() + 4;
    const size_t len = request.size() - 4;
    const uint8_t command = p[0];
    // Held for the whole command, so the test thread never sees a write half done.
    std::lock_guard lock(mutex_);
    Bytes data;
    auto readBytes = [&](int space, uint32_t first, uint32_t count) {
        if (!inArea(space, first, count)) return false;
        for (uint32_t i = 0; i < count; ++i) data.push_back(at(space, first + i));
        return true;
    };
    auto writeBytes = [&](int space, uint32_t first, const uint8_t* from, size_t count) {
        if (!inArea(space, first, static_cast<uint32_t>(count))) return false;
        for (size_t i = 0; i < count; ++i) at(space, first + static_cast<uint32_t>(i)) = from[i];
        return true;
    };
    auto setBitAt = [&](int space, uint32_t byteAddress, unsigned bit, bool on) {
        uint8_t& b = at(space, byteAddress);
        b = static_cast<uint8_t>(on ? (b | (1u << bit)) : (b & ~(1u << bit)));
    };
    bool inRange = true;
    switch (command) {
    case 0x1C:
        if (len != 5) return false;
        // Wire addresses and counts here are in words, memory is in bytes, hence the doubling.
        // PLAIN lies above 255, so no program byte of a 94 or 95 can reach it.
        inRange = readBytes(PLAIN, 2 * le16(p + 1), 2 * le16(p + 3));
        break;
    case 0x94:
        if (len != 6) return false;
        inRange = readBytes(p[1], 2 * le16(p + 2), 2 * le16(p + 4));
        break;
    case 0x1D:
        // Command and address take three bytes, so whole words of data make the length odd; one
        // word gives 5. In 95 the program byte turns that to even.
        if (len < 4 || len % 2 != 1) return false;
        inRange = writeBytes(PLAIN, 2 * le16(p + 1), p + 3, len - 3);
        break;
    case 0x95:
        if (len < 5 || len % 2 != 0) return false;
        inRange = writeBytes(p[1], 2 * le16(p + 2), p + 4, len - 4);
        break;
    case 0x27: {
        if (len < 4 || (len - 1) % 3 != 0) return false;
        // All points are checked before the first is set, so one bad address leaves memory
        // unchanged. Bit 0x0805 is bit 5 of byte 0x0100.
        for (size_t i = 1; i < len && inRange; i += 3) inRange = inArea(PLAIN, le16(p + i) / 8, 1);
        for (size_t i = 1; i < len && inRange; i += 3) setBitAt(PLAIN, le16(p + i) / 8, le16(p + i) % 8, p[i + 2] != 0);
        break;
    }
    case 0x99: {
        if (len < 4 || len != 4 + 4 * static_cast<size_t>(p[1]) || p[2] != 0 || p[3] != 0) return false;
        for (size_t i = 4; i < len && inRange; i += 4) inRange = inArea(p[i] & 0x0F, le16(p + i + 1), 1);
        for (size_t i = 4; i < len && inRange; i += 4) setBitAt(p[i] & 0x0F, le16(p + i + 1), p[i] >> 4, p[i + 3] != 0);
        break;
    }
    case 0xC2:
    case 0xC3: {
        // Decided before the length check, so other models answer even a badly sized C2 or C3 with
        // an error instead of hanging up.
        if (model_ != PC10G) {
            reply = error(RC_COMMAND, command);
            return true;
        }
        if (len < 5 || p[4] != 0x00) return false;
        // The low 16 bits come first, then the area code: 00 00 10 gives 0x100000. Address and
        // count are in bytes, so nothing is doubled.
        const uint32_t first = static_cast<uint32_t>(p[3]) << 16 | le16(p + 1);
        if (command == 0xC2) {
            if (len != 7) return false;
            inRange = readBytes(PC10, first, le16(p + 5));
        } else {
            inRange = writeBytes(PC10, first, p + 5, len - 5);
        }
        break;
    }
    case 0x98: {
        const size_t points = static_cast<size_t>(p[1]) + p[2] + p[3];
        if (len != 4 + 3 * points) return false;
        uint8_t bits = 0;
        int used = 0;
        for (size_t i = 0; i < points && inRange; ++i) {
            const uint8_t* e = p + 4 + 3 * i;
            const int space = e[0] & 0x0F;
            const uint32_t address = le16(e + 1);
            if (i < p[1]) {  // bit points, packed from bit 0
                inRange = inArea(space, address, 1);
                // The high nibble of e[0] is the bit number, the low one the program. With 0x14 in
                // the byte, points for bits 2, 3 and 4 pack to 0x05.
                if (inRange && ((at(space, address) >> (e[0] >> 4)) & 1)) bits = static_cast<uint8_t>(bits | (1u << used));
                // Flushes on a full byte and after the last bit point, so ten bit points take two
                // bytes and the byte points start on a fresh one.
                if (++used == 8 || i + 1 == p[1]) {
                    data.push_back(bits);
                    bits = 0;
                    used = 0;
                }
            } else {
                // Word points carry a byte address, unlike the word addresses of 1C and 94, so
                // only the count changes, from 1 to 2.
                inRange = readBytes(space, address, i < static_cast<size_t>(p[1]) + p[2] ? 1 : 2);
            }
        }
        break;
    }
    default:
        reply = error(RC_COMMAND, command);
        return true;
    }
    // A 98 that fails at a later point has already collected data; the error reply drops it.
    reply = inRange ? goodReply(command, (command == 0x1C || command == 0x94 || command == 0xC2 || command == 0x98) ? data : Bytes{})
                    : error(RC_ADDRESS, command);
    return true;
}

}  // namespace clfake
