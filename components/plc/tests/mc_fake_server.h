// A fake MC protocol PLC on 127.0.0.1 for the client tests, written from the frame tables of
// the protocol alone: it has its own request parser and reply builder and shares no code with
// the clients. It serves 3E binary frames (batch read 0401 and write 1401 in bit or word units,
// random read 0403, block read 0406) or 1E binary frames (commands 00 to 03), one connection
// after another, keeps every raw request it received, and lets a test replace any reply with
// pieces of its own (sent with pauses between them), or close after it.
//
// Device memory: per device code a map of 16-bit words; bit point p of a device is bit p % 16
// of word p / 16, so a word access to a bit device reads 16 points at once, as the protocol has it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "loopback_peer.h"

namespace mcfake {

using fakepeer::Bytes;
using fakepeer::Reply;

class McFakeServer {
public:
    enum class Frame { E3, E1 };
    // n: the request's number since the server started (from 0); proper: the reply it would send.
    using Answer = std::function<Reply(size_t n, const Bytes& request, const Bytes& proper)>;

    explicit McFakeServer(Frame frame);
    ~McFakeServer();
    McFakeServer(const McFakeServer&) = delete;
    McFakeServer& operator=(const McFakeServer&) = delete;

    uint16_t port() const { return peer_.port(); }
    void answer(Answer answer);
    std::vector<Bytes> requests();  // every raw request frame, oldest first
    size_t connections() const { return peer_.connections(); }

    // 3E device codes are one byte; 1E codes the two bytes as sent (0x4420 for D).
    void setWord(unsigned code, int64_t word, uint16_t value);
    uint16_t word(unsigned code, int64_t word);
    void setBit(unsigned code, int64_t point, bool on);
    bool bit(unsigned code, int64_t point);

    // The abnormal 3E reply to request with the end code: route, length 11, end code and the
    // error information (the request's route, command and sub-command).
    static Bytes error3e(const Bytes& request, uint16_t end);

private:
    void session(int fd);
    bool handle3e(int fd, Bytes& request, Bytes& reply);
    bool handle1e(int fd, Bytes& request, Bytes& reply);
    uint16_t wordAt(unsigned code, bool bitDevice, int64_t index);      // caller holds mutex_
    void setWordAt(unsigned code, bool bitDevice, int64_t index, uint16_t value);
    bool isBit3e(unsigned code) const;
    bool isBit1e(unsigned code) const;

    Frame frame_;
    std::mutex mutex_;
    std::map<unsigned, std::map<int64_t, uint16_t>> memory_;  // guarded by mutex_
    std::vector<Bytes> requests_;                             // guarded by mutex_
    Answer answer_;                                           // guarded by mutex_
    size_t served_ = 0;                                       // the server thread's only
    fakepeer::LoopbackPeer peer_;                             // last: serves with all the above
};

}  // namespace mcfake
