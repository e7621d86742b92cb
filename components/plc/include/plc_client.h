// PlcClient: the one interface through which the polling thread and the write action talk to a
// PLC. Each protocol is a subclass that turns the configured registers into requests and owns
// the byte-stream connection; create_client picks it by the configured machine id.
//
// Virtual slots, in this order (after the destructors), and what callers rely on:
//   1  reg_init(reg)      once per register of plc->regs (disabled ones too), in array order,
//                         before any read; builds reg->proto; PlcRegisterException when the
//                         protocol cannot serve the register
//   2  reg_get(reg)       clears reg->valid, reads, stores the value in reg->data and sets valid;
//                         PlcRegisterException for a register-level failure, PlcNetworkException,
//                         PlcInterruptException or PlcException for the connection
//   3  reg_free(reg)      frees reg->proto (also after a failed or missing init)
//   4  is_enable_grp_func whether slots 5 to 7 are used at all (base: false)
//   5  grp_init(grp)      after every reg_init, once per group in list order
//   6  grp_get(grp)       reads the whole group; one PlcGroupRegisterException with every
//                         register-level failure after the rest of the group was read
//   7  grp_free(grp)      empties what grp_init filled
//   8  wreg_init(wreg)    builds wreg->proto; PlcRegisterException (kind write)
//   9  wreg_put(wreg, v)  writes the converted value
//   10 wreg_free(wreg)
//   11 do_open()          connects; true for a new connection, false when open already
//   12 do_close()         closes; nothing when closed
//   13 open_after()       greeting after a new connection (base: nothing)
//   14 close_before()     farewell before closing (base: nothing)
// Every send and receive passes ctx->stop_event, so a stop interrupts it within 50 ms.
#pragma once

#include <memory>

#include "cfg.h"
#include "plc_common.h"
#include "plc_connection.h"

namespace corvantaquor::component::standard::commons::plc {

class PLC_API PlcClient {
public:
    virtual ~PlcClient();
    PlcClient(const PlcClient&) = delete;
    PlcClient& operator=(const PlcClient&) = delete;

    virtual void reg_init(_reg_t* reg) = 0;
    virtual void reg_get(_reg_t* reg) = 0;
    virtual void reg_free(_reg_t* reg) = 0;
    virtual bool is_enable_grp_func();
    virtual void grp_init(_rgrp_t* grp) = 0;
    virtual void grp_get(_rgrp_t* grp) = 0;
    virtual void grp_free(_rgrp_t* grp) = 0;
    virtual void wreg_init(wreg_t* wreg) = 0;
    virtual void wreg_put(wreg_t* wreg, wval_t* val) = 0;
    virtual void wreg_free(wreg_t* wreg) = 0;
    virtual bool do_open() = 0;
    virtual void do_close() = 0;
    virtual void open_after();
    virtual void close_before();

    // The client of plc->machine_id over a TcpPlcConnection of the context's host, port and
    // time-outs. std::runtime_error "Invalid plc type" for an id without a client.
    static std::unique_ptr<PlcClient> create_client(_plc_t* plc);

    // do_open, then open_after for a new connection; when open_after throws, the connection is
    // closed (a failed greeting is never repeated on the same socket) and the exception passed on.
    bool open();
    // close_before, then do_close (also when close_before throws, before passing it on).
    void close();

protected:
    explicit PlcClient(pctx_t* ctx);

    pctx_t* ctx;                         // the _plc_t's context; outlives the client
    std::unique_ptr<PlcConnection> conn;  // made by the subclass's constructor
};

}  // namespace corvantaquor::component::standard::commons::plc
