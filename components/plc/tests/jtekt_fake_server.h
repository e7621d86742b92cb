// A fake JTEKT computer-link PLC on 127.0.0.1 for the client tests, written from the frame
// tables of the protocol alone: its own request parser, reply builder and area model, sharing no
// code with the client. It serves one connection after another, keeps every raw request it
// received (and prints it with CLFAKE_TRACE set), and lets a test replace any reply with pieces
// of its own (sent with pauses between them), or close after it.
//
// Memory: bytes in separate spaces, a word low byte first at twice its word address, bit b of a
// space bit b % 8 of byte b / 8:
//
//   space           addressed by
//   PLAIN           1C, 1D, 27
//   0..255          94, 95, 99 and the points of 98 with that program number
//   PC10            C2, C3: the 24-bit byte address (area code << 16 | address)
//
// Area model: every byte a request touches must lie in an area of the model (the byte ranges of
// its register areas; PC10 areas only on the PC10G), else the reply is RC 40 with no data.
// Commands the fake does not know get RC 10; a request whose length does not fit its command
// (or FT, RC not 00) is hung up on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "loopback_peer.h"

namespace clfake {

using fakepeer::Bytes;
using fakepeer::Reply;

enum Model { NANO = 1, PLUS = 2, PC10G = 3, PC3J = 4 };
inline constexpr int PLAIN = 0x100;
inline constexpr int PC10 = 0x200;
inline constexpr uint8_t RC_COMMAND = 0x10;
inline constexpr uint8_t RC_ADDRESS = 0x40;

class ClFakeServer {
public:
    // n: the request's number since the server started (from 0); proper: the reply it would send.
    using Answer = std::function<Reply(size_t n, const Bytes& request, const Bytes& proper)>;

    explicit ClFakeServer(Model model);
    ~ClFakeServer();
    ClFakeServer(const ClFakeServer&) = delete;
    ClFakeServer& operator=(const ClFakeServer&) = delete;

    uint16_t port() const { return peer_.port(); }
    void answer(Answer answer);
    std::vector<Bytes> requests();  // every raw request frame, oldest first
    size_t connections() const { return peer_.connections(); }

    void setByte(int space, uint32_t address, uint8_t value);
    uint8_t byte(int space, uint32_t address);
    void setWord(int space, uint32_t word, uint16_t value);
    uint16_t word(int space, uint32_t word);
    void setBit(int space, uint32_t bit, bool on);
    bool bit(int space, uint32_t bit);

    // The reply of an error: FT 80, RC, LL 1 and the command byte.
    static Bytes error(uint8_t rc, uint8_t command);
    // A good reply to command with data.
    static Bytes goodReply(uint8_t command, const Bytes& data);

private:
    void session(int fd);
    // false: hang up. Otherwise reply holds the answer.
    bool handle(const Bytes& request, Bytes& reply);
    bool inArea(int space, uint32_t first, uint32_t count) const;
    uint8_t& at(int space, uint32_t address);  // caller holds mutex_

    Model model_;
    std::vector<std::pair<uint32_t, uint32_t>> areas_;      // byte ranges of the plain and program spaces
    std::vector<std::pair<uint32_t, uint32_t>> pc10Areas_;  // 24-bit byte ranges
    std::mutex mutex_;
    std::map<std::pair<int, uint32_t>, uint8_t> memory_;  // guarded by mutex_
    std::vector<Bytes> requests_;                         // guarded by mutex_
    Answer answer_;                                       // guarded by mutex_
    size_t served_ = 0;                                   // the server thread's only
    fakepeer::LoopbackPeer peer_;                         // last: serves with all the above
};

}  // namespace clfake
