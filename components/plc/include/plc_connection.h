// The byte stream a protocol client talks to its PLC through: bounded waits, cut into slices of
// 50 ms so that the stop event interrupts any send or receive within one slice, and every
// failure an exception of the PlcException family naming host, port and operation.
//
// TcpPlcConnection states:
//
//   closed (sock -1, not connected)
//     --connect [open socket, await completion, make select set]--> open
//     --connect fails--> closed (the failing step closes what it opened)
//   open (sock, select set, connected)
//     --connect--> open ("Allready connected", returns false)
//     --send / receive fail--> open (the owner decides to close)
//     --close--> closed
//   closed --send / receive--> "Connection is disconnected" (no reconnect)
//   any state --destructor--> gone (an open socket is closed first)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cfg.h"
#include "quorcomp_common.h"

namespace corvantaquor::component::standard::commons::plc {

class PLC_API PlcConnection {
public:
    virtual ~PlcConnection();
    // true when a new connection was made, false when it was open already.
    virtual bool connect() = 0;
    virtual void close() = 0;
    // Writes all len bytes (at most 1400) at once; returns len.
    virtual int send(unsigned char* buf, size_t len, event_t* event) = 0;
    // What one read yields, at most len bytes (at most 1400); 0 once the peer has closed.
    virtual int receive(unsigned char* buf, size_t len, event_t* event) = 0;
    virtual const std::string& get_host() const = 0;
    virtual unsigned short get_port() const = 0;
    virtual unsigned short get_conn_timeout() const = 0;  // low 16 bits
    virtual unsigned short get_timeout() const = 0;       // low 16 bits
};

class PLC_API TcpPlcConnection : public PlcConnection {
public:
    // No socket is opened here. timeout 0: sends and receives wait without limit.
    TcpPlcConnection(const std::string& host, uint16_t port, unsigned conn_timeout, unsigned timeout);
    ~TcpPlcConnection() override;
    TcpPlcConnection(const TcpPlcConnection&) = delete;
    TcpPlcConnection& operator=(const TcpPlcConnection&) = delete;

    bool connect() override;
    void close() override;
    int send(unsigned char* buf, size_t len, event_t* event) override;
    int receive(unsigned char* buf, size_t len, event_t* event) override;
    const std::string& get_host() const override { return host; }
    unsigned short get_port() const override { return port; }
    unsigned short get_conn_timeout() const override { return static_cast<unsigned short>(conn_timeout); }
    unsigned short get_timeout() const override { return static_cast<unsigned short>(timeout); }

    static constexpr size_t MAX_TRANSFER = 1400;  // bytes of one send or receive
    static constexpr unsigned SLICE_MS = 50;

private:
    enum class Direction { Send, Receive };
    // The slice loop of send and receive; returns the transferred count.
    int transfer(Direction direction, unsigned char* buf, size_t len, event_t* event);
    // Waits for the started connection to complete; closes and throws when it does not.
    void check_opened_socket();

    std::string host;
    uint16_t port;
    uint32_t conn_timeout;  // ms for the connection to complete
    uint32_t timeout;       // ms for one send or receive; 0: no limit
    int32_t sock;           // -1 when closed
    bool connected;
    select_t* select_set;   // holds sock while connected
};

}  // namespace corvantaquor::component::standard::commons::plc
