#include "fins_fake_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>


namespace finsfake {

namespace {

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
unsigned be16(const uint8_t* p) { return static_cast<unsigned>((p[0] << 8) | p[1]); }
void add32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// Where a memory area code's data lives and how it is reached.
enum class Access { None, Bit, Word, Byte };
struct Space {
    Access access;
    unsigned memory;  // key of memory_
};

Space spaceOf(unsigned code) {
    if (code >= 0x30 && code <= 0x33) return {Access::Bit, code + 0x80};   // CIO W H A
    if (code >= 0xB0 && code <= 0xB3) return {Access::Word, code};
    if (code == 0x02) return {Access::Bit, 0x82};                           // DM
    if (code == 0x82) return {Access::Word, 0x82};
    if (code >= 0x20 && code <= 0x2F) return {Access::Bit, code + 0x80};   // EM banks 0-F
    if (code >= 0xA0 && code <= 0xAF) return {Access::Word, code};
    if (code >= 0xE0 && code <= 0xE8) return {Access::Bit, code - 0x80};   // EM banks 10-18
    if (code >= 0x60 && code <= 0x68) return {Access::Word, code};
    if (code == 0x0A) return {Access::Bit, 0x98};                           // current EM bank
    if (code == 0x98) return {Access::Word, 0x98};
    if (code == 0x89) return {Access::Word, 0x89};                          // timer/counter PV
    if (code == 0x09 || code == 0x06 || code == 0x46) return {Access::Byte, code};
    return {Access::None, 0};
}

}  // namespace

// A session ends when the client closes or after a reply that asks for it: counted as closed.
FinsFakeServer::FinsFakeServer()
    : peer_([this](int fd) {
          session(fd);
          ++closed_;
      }) {}

FinsFakeServer::~FinsFakeServer() = default;

void FinsFakeServer::answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

void FinsFakeServer::nodes(uint8_t client, uint8_t server) {
    std::lock_guard lock(mutex_);
    clientNode_ = client;
    serverNode_ = server;
}

std::vector<Bytes> FinsFakeServer::messages() {
    std::lock_guard lock(mutex_);
    return messages_;
}

void FinsFakeServer::setWord(unsigned code, unsigned address, uint16_t value) {
    std::lock_guard lock(mutex_);
    memory_[code][address] = value;
}

uint16_t FinsFakeServer::word(unsigned code, unsigned address) {
    std::lock_guard lock(mutex_);
    return memory_[code][address];
}

void FinsFakeServer::setByte(unsigned code, unsigned address, uint8_t value) { setWord(code, address, value); }

uint8_t FinsFakeServer::byte(unsigned code, unsigned address) { return static_cast<uint8_t>(word(code, address)); }

int FinsFakeServer::elementSize(unsigned code) const {
    switch (spaceOf(code).access) {
    case Access::Word: return 2;
    case Access::Bit:
    case Access::Byte: return 1;
    default: return 0;
    }
}

Bytes FinsFakeServer::readElement(unsigned code, unsigned word, unsigned bit) {
    const Space space = spaceOf(code);
    const uint16_t value = memory_[space.memory][word];
    switch (space.access) {
    case Access::Word: return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    case Access::Bit: return {static_cast<uint8_t>((value >> bit) & 1)};
    case Access::Byte: return {static_cast<uint8_t>(value)};
    default: return {};
    }
}

bool FinsFakeServer::writeElement(unsigned code, unsigned word, unsigned bit, const uint8_t* data) {
    const Space space = spaceOf(code);
    uint16_t& value = memory_[space.memory][word];
    switch (space.access) {
    case Access::Word: value = static_cast<uint16_t>(be16(data)); return true;
    case Access::Bit:
        if (data[0] > 1) return false;
        value = static_cast<uint16_t>(data[0] ? (value | (1u << bit)) : (value & ~(1u << bit)));
        return true;
    case Access::Byte: value = data[0]; return true;
    default: return false;
    }
}

Bytes FinsFakeServer::commandReply(const Bytes& request, uint8_t mec, uint8_t sec, const Bytes& data) {
    Bytes b = {'F', 'I', 'N', 'S'};
    add32(b, static_cast<uint32_t>(8 + 14 + data.size()));
    add32(b, 2);
    add32(b, 0);
    // ICF (response), RSV, GCT, then the request's source as destination and its destination
    // as source, the same SID, MRC and SRC, the end codes.
    b.insert(b.end(), {0xC0, 0x00, 0x02});
    b.insert(b.end(), request.begin() + 22, request.begin() + 25);
    b.insert(b.end(), request.begin() + 19, request.begin() + 22);
    b.insert(b.end(), {request[25], request[26], request[27], mec, sec});
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// One message: the node address request, or a FINS frame with one of the three commands.
Bytes FinsFakeServer::handle(const Bytes& m) {
    const uint32_t command = be32(m.data() + 8);
    if (command == 0) {  // node address data send: 20 bytes
        if (m.size() != 20) return {};
        Bytes b = {'F', 'I', 'N', 'S'};
        add32(b, 16);
        add32(b, 1);  // node address data send (server)
        add32(b, 0);
        add32(b, m[19] == 0 ? clientNode_ : m[19]);
        add32(b, serverNode_);
        return b;
    }
    if (command != 2 || m.size() < 28 || m[16] != 0x80) return {};
    const unsigned mrc = m[26], src = m[27];
    Bytes data;
    if (mrc == 0x01 && (src == 0x01 || src == 0x02)) {
        if (m.size() < 34) return {};
        const unsigned code = m[28], first = be16(m.data() + 29), bit = m[31], count = be16(m.data() + 32);
        const int size = elementSize(code);
        if (size == 0) return commandReply(m, 0x11, 0x01, {});  // no such area
        const bool bits = spaceOf(code).access == Access::Bit;
        // Successive elements: the next bit of a bit access, else the next address.
        auto at = [&](unsigned k, unsigned& word, unsigned& b) {
            word = bits ? first + (bit + k) / 16 : first + k;
            b = bits ? (bit + k) % 16 : bit;
        };
        if (src == 0x01) {
            if (m.size() != 34) return {};
            for (unsigned k = 0; k < count; ++k) {
                unsigned word, b;
                at(k, word, b);
                const Bytes e = readElement(code, word, b);
                data.insert(data.end(), e.begin(), e.end());
            }
        } else {
            if (m.size() != 34 + static_cast<size_t>(size) * count) return commandReply(m, 0x11, 0x04, {});
            for (unsigned k = 0; k < count; ++k) {
                unsigned word, b;
                at(k, word, b);
                if (!writeElement(code, word, b, m.data() + 34 + size * k)) return commandReply(m, 0x11, 0x03, {});
            }
        }
        return commandReply(m, 0, 0, data);
    }
    if (mrc == 0x01 && src == 0x04) {
        if ((m.size() - 28) % 4 != 0) return {};
        for (size_t at = 28; at < m.size(); at += 4) {
            const unsigned code = m[at];
            if (elementSize(code) == 0) return commandReply(m, 0x11, 0x01, {});
            data.push_back(static_cast<uint8_t>(code));
            // A bit element of the multiple read answers one byte, as do the byte areas.
            const Bytes e = readElement(code, be16(m.data() + at + 1), m[at + 3]);
            data.insert(data.end(), e.begin(), e.end());
        }
        return commandReply(m, 0, 0, data);
    }
    return commandReply(m, 0x04, 0x01, {});  // command not supported
}

// Messages are read by their own length field; the session ends when the client closes (the
// close is counted then) or after a reply that asks for it.
void FinsFakeServer::session(int fd) {
    for (;;) {
        Bytes message(8);
        if (!fakepeer::LoopbackPeer::readExact(fd, message.data(), 8)) return;
        const uint32_t length = be32(message.data() + 4);
        if (std::memcmp(message.data(), "FINS", 4) != 0 || length > 2000) return;
        message.resize(8 + length);
        if (!fakepeer::LoopbackPeer::readExact(fd, message.data() + 8, length)) return;
        Bytes proper;
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
            answer = answer_;
            proper = handle(message);
        }
        Reply sent = answer ? answer(served_, message, proper) : Reply{{proper}, proper.empty()};
        ++served_;
        if (!fakepeer::LoopbackPeer::send(fd, sent)) return;
    }
}

}  // namespace finsfake
