// A fake Omron PLC speaking FINS/TCP on 127.0.0.1 for the client tests, written from the frame
// tables of the protocol alone: its own message parser, memory model and reply builder, sharing
// no code with the client. It answers the node address exchange and the memory area read (01 01),
// write (01 02) and multiple read (01 04), one connection after another; it keeps every raw
// message it received and counts the connections it accepted and saw closed, and a test may
// replace any reply with pieces of its own (sent with pauses between them) or close after it.
//
// Memory: every area is a map of 16-bit words keyed by word address; a bit access code reaches
// bit b of the word of its word access code (0x30 -> 0xB0, 0x02 -> 0x82, 0x20+n -> 0xA0+n, ...).
// Timer and counter completion flags (0x09), task flags (0x06) and task status (0x46) hold one
// byte per address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "loopback_peer.h"

namespace finsfake {

using fakepeer::Bytes;
using fakepeer::Reply;

class FinsFakeServer {
public:
    // n: the message's number since the server started (from 0); proper: the reply it would send.
    using Answer = std::function<Reply(size_t n, const Bytes& message, const Bytes& proper)>;

    FinsFakeServer();
    ~FinsFakeServer();
    FinsFakeServer(const FinsFakeServer&) = delete;
    FinsFakeServer& operator=(const FinsFakeServer&) = delete;

    uint16_t port() const { return peer_.port(); }
    void answer(Answer answer);
    // The client node handed out when a client asks with 0, and the PLC's own node.
    void nodes(uint8_t client, uint8_t server);
    std::vector<Bytes> messages();   // every raw message, oldest first
    size_t opened() const { return peer_.connections(); }
    size_t closed() const { return closed_.load(); }

    void setWord(unsigned code, unsigned address, uint16_t value);
    uint16_t word(unsigned code, unsigned address);
    void setByte(unsigned code, unsigned address, uint8_t value);  // 0x09, 0x06, 0x46
    uint8_t byte(unsigned code, unsigned address);

    // The reply to a FINS command message with end codes and data (the response header built
    // from the request's).
    static Bytes commandReply(const Bytes& request, uint8_t mec, uint8_t sec, const Bytes& data);

private:
    void session(int fd);
    Bytes handle(const Bytes& message);  // caller holds mutex_
    // One element of a read or write: the data it reads (1 or 2 bytes), or writes from data.
    Bytes readElement(unsigned code, unsigned word, unsigned bit);
    bool writeElement(unsigned code, unsigned word, unsigned bit, const uint8_t* data);
    int elementSize(unsigned code) const;  // 1 or 2; 0 for an unknown code

    std::atomic<size_t> closed_{0};
    std::mutex mutex_;
    std::map<unsigned, std::map<unsigned, uint16_t>> memory_;  // guarded by mutex_
    std::vector<Bytes> messages_;                            // guarded by mutex_
    Answer answer_;                                          // guarded by mutex_
    uint8_t clientNode_ = 239, serverNode_ = 1;              // guarded by mutex_
    size_t served_ = 0;                                      // the server thread's only
    fakepeer::LoopbackPeer peer_;                            // last: serves with all the above
};

}  // namespace finsfake
