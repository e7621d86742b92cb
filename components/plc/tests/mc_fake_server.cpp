/*
 * Plays the PLC end of a loopback connection so that client tests can run against real sockets. A
 * background thread takes one connection at a time; for each request a handler reads the frame,
 * applies it to the device memory and builds the proper reply. The request is then recorded, and
 * an installed callback may replace the reply before it is sent. The test thread and the server
 * thread share the memory, the request list and the callback, all under one mutex. The frame kind
 * chosen at construction picks the handler for every connection.
 */
#include "mc_fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "fake_peer_socket.h"

namespace mcfake {

namespace {

// 3E device codes of the bit devices (STS STC SM TS TC CS CC SB DX DY X Y M L F V B).
const std::set<unsigned> BIT_3E = {0xC7, 0xC6, 0x91, 0xC1, 0xC0, 0xC4, 0xC3, 0xA1, 0xA2,
                                   0xA3, 0x9C, 0x9D, 0x90, 0x92, 0x93, 0x94, 0xA0};
// 1E device codes (two ASCII letters, sent low byte first) of the bit devices: TS TC CS CC X Y M F B.
const std::set<unsigned> BIT_1E = {0x5453, 0x5443, 0x4353, 0x4343, 0x5820, 0x5920, 0x4D20, 0x4620, 0x4220};

// No bounds check here: callers must have checked the frame length first. Bytes 0x34 0x12 give
// 0x1234.
unsigned le16(const uint8_t* p) { return static_cast<unsigned>(p[0] | (p[1] << 8)); }
int64_t le24(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
void add16(Bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The length field counts the two end code bytes as well as the data, so 4 data bytes are
// announced as 6.
Bytes reply3e(unsigned end, const Bytes& data) {
    Bytes b = {0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};
    add16(b, static_cast<unsigned>(2 + data.size()));
    add16(b, end);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

}  // namespace

McFakeServer::McFakeServer(Frame frame) : frame_(frame) {
    // Listening starts before the thread does, so port_ is set and clients can connect as soon as
    // the constructor returns.
    listen_ = fakepeer::listen_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
}

McFakeServer::~McFakeServer() {
    // The shutdowns wake the thread out of a blocking accept or read, without which join would
    // wait forever. The listening socket is closed only after the join, so its descriptor number
    // can't be reused while serve() still uses it.
    shutdown(listen_, SHUT_RDWR);
    const int client = client_.load();
    if (client >= 0) shutdown(client, SHUT_RDWR);
    thread_.join();
    close(listen_);
}

void McFakeServer::answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

std::vector<Bytes> McFakeServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool McFakeServer::isBit3e(unsigned code) const { return BIT_3E.count(code) != 0; }
bool McFakeServer::isBit1e(unsigned code) const { return BIT_1E.count(code) != 0; }

void McFakeServer::setWord(unsigned code, int64_t word, uint16_t value) {
    std::lock_guard lock(mutex_);
    memory_[code][word] = value;
}

uint16_t McFakeServer::word(unsigned code, int64_t word) {
    std::lock_guard lock(mutex_);
    // operator[] creates a missing word as 0, so unwritten memory reads as zero, and even a read
    // changes the map and needs the lock.
    return memory_[code][word];
}

void McFakeServer::setBit(unsigned code, int64_t point, bool on) {
    std::lock_guard lock(mutex_);
    // Point 20 lands in word 1 under mask 0x0010 (20 / 16 = 1, 20 % 16 = 4).
    uint16_t& w = memory_[code][point / 16];
    const uint16_t mask = static_cast<uint16_t>(1u << (point % 16));
    w = static_cast<uint16_t>(on ? (w | mask) : (w & ~mask));
}

bool McFakeServer::bit(unsigned code, int64_t point) {
    std::lock_guard lock(mutex_);
    return ((memory_[code][point / 16] >> (point % 16)) & 1) != 0;
}

// A word access to a bit device: the 16 points from index (not necessarily a multiple of 16).
uint16_t McFakeServer::wordAt(unsigned code, bool bitDevice, int64_t index) {
    // Goes to memory_ directly because the handlers already hold mutex_; word() or bit() would
    // lock it a second time and deadlock.
    if (!bitDevice) return memory_[code][index];
    uint16_t w = 0;
    for (int k = 0; k < 16; ++k) {
        // With index 5, k 0 to 10 take bits 5 to 15 of word 0 and k 11 to 15 take bits 0 to 4 of
        // word 1.
        const int64_t p = index + k;
        if ((memory_[code][p / 16] >> (p % 16)) & 1) w = static_cast<uint16_t>(w | (1u << k));
    }
    return w;
}

void McFakeServer::setWordAt(unsigned code, bool bitDevice, int64_t index, uint16_t value) {
    if (!bitDevice) {
        memory_[code][index] = value;
        return;
    }
    // Only the 16 addressed points change; the neighbouring bits of the one or two words touched
    // keep their values.
    for (int k = 0; k < 16; ++k) {
        const int64_t p = index + k;
        uint16_t& w = memory_[code][p / 16];
        const uint16_t mask = static_cast<uint16_t>(1u << (p % 16));
        w = static_cast<uint16_t>(((value >> k) & 1) ? (w | mask) : (w & ~mask));
    }
}

// Reads up to byte 14, so the request must hold at least 15 bytes; handle3e ensures this before it
// calls.
Bytes McFakeServer::error3e(const Bytes& request, uint16_t end) {
    Bytes info(request.begin() + 2, request.begin() + 7);  // network, PC, I/O, station
    info.insert(info.end(), request.begin() + 11, request.begin() + 15);  // command, sub-command
    return reply3e(end, info);
}

void McFakeServer::serve() {
    for (;;) {
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        ++connections_;
        // Published so that the destructor can interrupt a session that is blocked on this socket.
        client_ = fd;
        session(fd);
        // Cleared before the close, so the destructor doesn't pick up a descriptor number that may
        // already belong to something else.
        client_ = -1;
        close(fd);
    }
}

bool McFakeServer::readExact(int fd, uint8_t* buf, size_t len) { return fakepeer::read_exact(fd, buf, len); }

void McFakeServer::session(int fd) {
    for (;;) {
        Bytes request, reply;
        const bool ok = frame_ == Frame::E3 ? handle3e(fd, request, reply) : handle1e(fd, request, reply);
        // Empty means that not even a full head arrived, usually because the client closed. A
        // frame that fails later is non-empty and still gets recorded below.
        if (request.empty()) return;
        Answer answer;
        {
            // The callback is copied and later run without the lock, so it may itself call
            // setWord() or requests(). Recording comes before sending: a client that has its reply
            // will find its request in the list.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            answer = answer_;
        }
        if (!ok) return;  // a request the fake cannot parse: hang up
        // The handler has already changed the memory, so replacing the reply to a write doesn't
        // undo the write. served_ runs on across connections.
        Reply sent = answer ? answer(served_, request, reply) : Reply{{reply}, false};
        ++served_;
        fakepeer::send_pieces(fd, sent.pieces);
        if (sent.close) return;
    }
}

// 3E: the 9-byte head, then the request data length; the reply per command.
bool McFakeServer::handle3e(int fd, Bytes& request, Bytes& reply) {
    uint8_t head[9];
    if (!readExact(fd, head, sizeof head)) return false;
    request.assign(head, head + 9);
    if (head[0] != 0x50 || head[1] != 0x00) return false;
    const unsigned length = le16(head + 7);
    request.resize(9 + length);
    if (!readExact(fd, request.data() + 9, length)) return false;
    // Six bytes are the least: timer, command and sub-command, two each, ending at byte 14.
    if (length < 6) return false;
    const uint8_t* p = request.data();
    const unsigned command = le16(p + 11), sub = le16(p + 13);
    // Locked only once the whole frame is in, so a slow client can't block the test's own calls.
    std::lock_guard lock(mutex_);
    Bytes data;
    switch (command) {
    case 0x0401:
    case 0x1401: {
        // The 6 fixed bytes plus device number (3), code (1) and point count (2); write data
        // starts at byte 21.
        if (length < 12) return false;
        const int64_t head24 = le24(p + 15);
        const unsigned code = p[18], points = le16(p + 19);
        const bool bitDevice = isBit3e(code);
        if (sub == 0x0001) {  // bit units: two points a byte, the first in the high nibble
            if (command == 0x0401) {
                for (unsigned i = 0; i < points; i += 2) {
                    const auto on = [&](int64_t q) { return ((memory_[code][q / 16] >> (q % 16)) & 1) != 0; };
                    uint8_t b = static_cast<uint8_t>(on(head24 + i) ? 0x10 : 0);
                    if (i + 1 < points && on(head24 + i + 1)) b |= 0x01;
                    data.push_back(b);
                }
            } else {
                // Two points share a byte, rounded up: 3 points need 2 bytes, so length 14.
                if (length != 12 + (points + 1) / 2) return false;
                for (unsigned i = 0; i < points; ++i) {
                    const uint8_t b = p[21 + i / 2];
                    const bool on = ((i % 2 == 0) ? (b >> 4) : (b & 0x0F)) != 0;
                    const int64_t q = head24 + i;
                    uint16_t& w = memory_[code][q / 16];
                    const uint16_t mask = static_cast<uint16_t>(1u << (q % 16));
                    w = static_cast<uint16_t>(on ? (w | mask) : (w & ~mask));
                }
            }
        } else {
            // Addresses of bit devices count points, so each further word lies 16 points on.
            const int64_t step = bitDevice ? 16 : 1;
            if (command == 0x0401) {
                for (unsigned k = 0; k < points; ++k) add16(data, wordAt(code, bitDevice, head24 + step * k));
            } else {
                if (length != 12 + 2 * points) return false;
                for (unsigned k = 0; k < points; ++k)
                    setWordAt(code, bitDevice, head24 + step * k, static_cast<uint16_t>(le16(p + 21 + 2 * k)));
            }
        }
        break;
    }
    case 0x0403: {  // random read: word points, then double-word points
        const unsigned words = p[15], dwords = p[16];
        // Each entry is a 3-byte number and a code; 3 word points make 8 + 12 = 20.
        if (length != 8 + 4 * (words + dwords)) return false;
        for (unsigned i = 0; i < words + dwords; ++i) {
            const uint8_t* e = p + 17 + 4 * i;
            const bool bitDevice = isBit3e(e[3]);
            add16(data, wordAt(e[3], bitDevice, le24(e)));
            // A double word sends its low word first, then the next word, or the next 16 points of
            // a bit device.
            if (i >= words) add16(data, wordAt(e[3], bitDevice, le24(e) + (bitDevice ? 16 : 1)));
        }
        break;
    }
    case 0x0406: {  // block read: word blocks, then bit blocks; points in words
        const unsigned blocks = p[15] + p[16];
        if (length != 8 + 6 * blocks) return false;
        for (unsigned i = 0; i < blocks; ++i) {
            const uint8_t* e = p + 17 + 6 * i;
            const bool bitDevice = isBit3e(e[3]);
            for (unsigned k = 0; k < le16(e + 4); ++k)
                add16(data, wordAt(e[3], bitDevice, le24(e) + (bitDevice ? 16 : 1) * k));
        }
        break;
    }
    default:
        // An unknown command gets an error reply and keeps the connection, unlike a malformed
        // frame, which returns false and ends it.
        reply = error3e(request, 0xC059);
        return true;
    }
    reply = reply3e(0, data);
    return true;
}

// 1E: the 12-byte head; a write's data follows by its command and point count.
bool McFakeServer::handle1e(int fd, Bytes& request, Bytes& reply) {
    uint8_t head[12];
    if (!readExact(fd, head, sizeof head)) return false;
    request.assign(head, head + 12);
    const unsigned command = head[0];
    if (command > 0x03 || head[1] != 0xFF) return false;
    const int64_t first = static_cast<int64_t>(le16(head + 4) | (static_cast<uint32_t>(le16(head + 6)) << 16));
    const unsigned code = le16(head + 8);
    // The count is a single byte, so 0 stands for 256 points.
    const unsigned points = head[10] == 0 ? 256 : head[10];
    const bool bitUnits = command == 0x00 || command == 0x02;
    if (command >= 0x02) {
        // 5 points take 3 bytes in bit units and 10 in word units.
        const size_t extra = bitUnits ? (points + 1) / 2 : 2 * points;
        request.resize(12 + extra);
        if (!readExact(fd, request.data() + 12, extra)) return false;
    }
    const uint8_t* p = request.data();
    const bool bitDevice = isBit1e(code);
    std::lock_guard lock(mutex_);
    reply = {static_cast<uint8_t>(command + 0x80), 0x00};
    // Just one of the two loops runs: this one for bit units, the next for words.
    for (unsigned i = 0; i < (bitUnits ? points : 0); ++i) {
        const int64_t q = first + i;
        uint16_t& w = memory_[code][q / 16];
        const uint16_t mask = static_cast<uint16_t>(1u << (q % 16));
        if (command == 0x00) {
            // Even points open a new byte and fill its high nibble: three points that are on give
            // 0x11 0x10.
            if (i % 2 == 0) reply.push_back(0);
            if (w & mask) reply.back() |= static_cast<uint8_t>(i % 2 == 0 ? 0x10 : 0x01);
        } else {
            const uint8_t b = p[12 + i / 2];
            const bool on = ((i % 2 == 0) ? (b >> 4) : (b & 0x0F)) != 0;
            w = static_cast<uint16_t>(on ? (w | mask) : (w & ~mask));
        }
    }
    for (unsigned k = 0; k < (bitUnits ? 0 : points); ++k) {
        const int64_t index = first + (bitDevice ? 16 : 1) * k;
        if (command == 0x01)
            add16(reply, wordAt(code, bitDevice, index));
        else
            setWordAt(code, bitDevice, index, static_cast<uint16_t>(le16(p + 12 + 2 * k)));
    }
    return true;
}

}  // namespace mcfake
