// FinsClient exchanges: the node address exchange after a new connection, one command and its
// reply (exec_fins_cmd), single reads placed into the register and writes.
#include <cstring>
#include <string>

#include "fins_frame.h"
#include "mc_common.h"

namespace corvantaquor::component::standard::commons::plc::omron {

using mitsubishi::mc_receive_exact;
using mitsubishi::mc_throw_register;

namespace {

// Client nodes 239..254 are handed out by the PLC for one connection only.
bool is_dynamic_node(unsigned char n) { return n >= 239 && n <= 254; }

std::string failed_command(const unsigned char* request, const unsigned char* reply, const char* m1, const char* m2) {
    return "Failed to execute FINS command. [ cmd=" + hex2str(request[26]) + hex2str(request[27]) + " mec=0x" +
           hex2str(reply[28]) + " sec=0x" + hex2str(reply[29]) + " rcmd=" + hex2str(reply[26]) + hex2str(reply[27]) +
           " m1=" + m1 + " m2=" + m2 + " ]";
}

}  // namespace

bool FinsClient::do_open() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][do_open]");
    const bool opened = conn->connect();
    if (opened) {
        dropped = false;
        // The last connection went without close_before (a dropped reply stream, a peer that hung
        // up): the node it was handed is forgotten the same way, so this one exchanges again.
        if (node[FINS_NODE_CONNECTED] == 1) {
            if (is_dynamic_node(node[FINS_NODE_SA1])) node[FINS_NODE_SA1] = 0;
            node[FINS_NODE_CONNECTED] = 0;
        }
    }
    return opened;
}

void FinsClient::do_close() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][do_close]");
    conn->close();
}

void FinsClient::open_after() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][open_after] connect[%d]", node[FINS_NODE_CONNECTED]);
    if (node[FINS_NODE_CONNECTED] == 1) return;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][open_after] get FINS node address");
    unsigned char request[20] = {'F', 'I', 'N', 'S', 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    request[19] = node[FINS_NODE_SA1];
    conn->send(request, sizeof request, ctx->stop_event);
    memset(res_buf, 0, FINS_NODE_REPLY);
    mc_receive_exact(*conn, res_buf, FINS_TCP_HEAD, ctx->stop_event);
    const bool magic = memcmp(res_buf, "FINS", 4) == 0;
    const uint32_t length = fins_be32(res_buf + 4);
    // A shorter reply is read whole so its error code shows; a longer one is no node reply.
    if (magic && length >= 8 && length <= FINS_NODE_REPLY - FINS_TCP_HEAD)
        mc_receive_exact(*conn, res_buf + FINS_TCP_HEAD, length, ctx->stop_event);
    if (!magic || length != FINS_NODE_REPLY - FINS_TCP_HEAD || res_buf[15] != 0) {
        conn->close();
        throw PlcNetworkException("Failed to get FINS node address information. [ err=" + std::to_string(res_buf[15]) +
                                      " cmd=" + std::to_string(res_buf[11]) + " len=" + std::to_string(res_buf[7]) +
                                      "]",
                                  PLC_ERROR_CAUSE_NETWORK_ACCESS, conn->get_host(), conn->get_port(),
                                  PlcNetworkException::RECEIVE);
    }
    if (node[FINS_NODE_SA1] == 0) node[FINS_NODE_SA1] = res_buf[19];
    if (node[FINS_NODE_DA1] == 0) node[FINS_NODE_DA1] = res_buf[23];
    node[FINS_NODE_CONNECTED] = 1;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][open_after] FINS clnode=%d svnode=%d debug ....", node[FINS_NODE_SA1],
             node[FINS_NODE_DA1]);
}

void FinsClient::close_before() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][close_before]");
    if (is_dynamic_node(node[FINS_NODE_SA1])) node[FINS_NODE_SA1] = 0;
    node[FINS_NODE_CONNECTED] = 0;
}

void FinsClient::drop(const std::string& message, int32_t kind, const char* name, const char* address) {
    conn->close();
    dropped = true;
    mc_throw_register(message, PLC_REGISTER_ERROR_PROTOCOL, kind, name, address, PLC_REGISTER_ERROR_CODE_INVALID_RES);
}

int FinsClient::exec_fins_cmd(unsigned char* request, int length, const char* m1, const char* m2, int32_t kind,
                              const char* name, const char* address) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "Call exec_fins_cmd");
    conn->send(request, static_cast<size_t>(length), ctx->stop_event);
    // A reply cut short must not show the fields of the one before it in its error message.
    memset(res_buf, 0, FINS_DATA_AT);
    mc_receive_exact(*conn, res_buf, FINS_TCP_HEAD, ctx->stop_event);
    if (memcmp(res_buf, "FINS", 4) != 0) drop(failed_command(request, res_buf, m1, m2), kind, name, address);
    const uint32_t announced = fins_be32(res_buf + 4);
    if (announced < FINS_MIN_LENGTH || announced > FINS_MAX_LENGTH)
        drop("Failed to execute FINS command, invalid FINS/TCP length. [ cmd=" + hex2str(request[26]) +
                 hex2str(request[27]) + " len=" + std::to_string(announced) + " m1=" + m1 + " m2=" + m2 + " ]",
             kind, name, address);
    mc_receive_exact(*conn, res_buf + FINS_TCP_HEAD, announced, ctx->stop_event);
    // The whole reply is in: a failure below leaves the stream in step.
    if (res_buf[26] != request[26] || res_buf[27] != request[27] || res_buf[28] != 0 || res_buf[29] != 0)
        mc_throw_register(failed_command(request, res_buf, m1, m2), PLC_REGISTER_ERROR_PROTOCOL, kind, name, address,
                          PLC_REGISTER_ERROR_CODE_INVALID_RES);
    return static_cast<int>(announced) + FINS_TCP_HEAD - FINS_DATA_AT;
}

void FinsClient::reg_get(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][reg_get]start %s", reg->name);
    reg->valid = 0;
    auto* r = static_cast<fins_rreg_t*>(reg->proto);
    if (r == nullptr) throw PlcException("rreg is NULL!(program bug)", PLC_ERROR_CAUSE_INTERNAL);
    const int dlen = exec_fins_cmd(r->pkt, r->pkt_len, reg->name, reg->address, PLC_REGISTER_KIND_READ, reg->name,
                                   reg->address);
    const int expected = r->area->rsz * r->ecnt;
    if (dlen != expected)
        mc_throw_register("Failed to execute FINS command, invalid data length. [ rname=" + std::string(reg->name) +
                              " raddr=" + reg->address + " dlen=" + std::to_string(dlen) +
                              " dlen2=" + std::to_string(expected) + " ]",
                          PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_READ, reg->name, reg->address,
                          PLC_REGISTER_ERROR_CODE_INVALID_RES);
    const unsigned char* in = res_buf + FINS_DATA_AT;
    auto* out = static_cast<unsigned char*>(reg->data);
    if (r->area->code == 0x46) {
        // Task status: one byte per element, widened to the register's 16 bits.
        for (int k = 0; k < r->ecnt; ++k) {
            out[2 * k] = in[k];
            out[2 * k + 1] = 0;
        }
    } else if (r->dtype == DT_STR) {
        // An odd character count has one byte more on the wire than the register holds.
        memcpy(out, in, static_cast<size_t>(expected < reg->data_size ? expected : reg->data_size));
    } else if (r->area->rsz == 1) {
        memcpy(out, in, static_cast<size_t>(r->ecnt));
    } else {
        // Each PLC word lands low byte first; a wider value is its words in address order.
        for (int k = 0; k < 2 * r->ecnt; k += 2) {
            out[k] = in[k + 1];
            out[k + 1] = in[k];
        }
    }
    reg->valid = 1;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][reg_get]end");
}

void FinsClient::wreg_put(wreg_t* wreg, wval_t* val) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][wreg_put]start %s", wreg->address_text);
    auto* r = static_cast<fins_rreg_t*>(wreg->proto);
    if (r == nullptr) throw PlcException("rreg is NULL!(program bug)", PLC_ERROR_CAUSE_INTERNAL);
    // More than the register holds would write words the configuration never named.
    const int64_t given = r->dtype == DT_STR ? (val->str == nullptr ? 0 : static_cast<int64_t>(strnlen(val->str, val->size)))
                                             : val->count;
    if (given > r->count)
        mc_throw_register("Write value does not fit the register. [count:" + std::to_string(r->count) +
                              " value:" + std::to_string(given) + "]",
                          PLC_REGISTER_ERROR_SIZE, PLC_REGISTER_KIND_WRITE, wreg->address_text, wreg->address);
    cmd_par_t par{FINS_CMD_WRITE, r, val, nullptr, 0};
    const int frame = mk_frame_fins_cmd(ctx, &par, r->pkt + FINS_FRAME_AT);
    if (frame == 0)
        mc_throw_register("Failed to write register, data nothing. [ addr=" + std::string(wreg->address) +
                              " dt=" + std::to_string(r->dtype) + " dsz=" + std::to_string(r->dasz) + " ]",
                          PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_WRITE, wreg->address_text, wreg->address,
                          PLC_REGISTER_ERROR_CODE_FREMETYPE);
    fins_put_tcp_head(r->pkt, frame);
    exec_fins_cmd(r->pkt, FINS_FRAME_AT + frame, wreg->address_text, wreg->address, PLC_REGISTER_KIND_WRITE,
                  wreg->address_text, wreg->address);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][wreg_put]end");
}

}  // namespace corvantaquor::component::standard::commons::plc::omron
