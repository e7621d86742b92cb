// FinsClient group reads: grp_init sorts a group's registers into members, read through
// multiple memory area reads (01 04) of at most 167 elements, and registers read by themselves;
// the messages are built once and sent unchanged every cycle.
//
// reg_array:  [ members (grp_count) | read by themselves (single_count) ]
//               each part in the order of the group's register chain
//
// A request covers the rcnt members from reg_array[roff]; its elements are each member's ecnt
// elements in order (layout in omron_fins_client.h). The reply holds one entry per element:
//
//   SIZE  FIELD
//   1     memory area code     the element's, else a data_type error and the request stops
//   1     data                 bool registers and task status (0x46)
//   2     data                 every other register, high byte first
//
// The reply's data length must be exactly the sum of its entries before anything is placed.
//
// grp_init also lays out, in grp->proto, one placement slot per reg_array position, so that a
// read walks one contiguous table instead of chasing each register's records.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fins_frame.h"
#include "mc_common.h"

namespace corvantaquor::component::standard::commons::plc::omron {

using mitsubishi::mc_throw_register;

namespace {

const fins_rreg_t* rreg_of(const _reg_t* reg) { return static_cast<const fins_rreg_t*>(reg->proto); }

// How a member's elements are placed.
enum : uint8_t { PLACE_STATUS, PLACE_FLAG, PLACE_TEXT, PLACE_WORD };

struct fins_grp_slot_t {
    unsigned char* out;  // the register's data
    uint8_t* valid;
    int32_t data_size;
    int32_t req_bytes;   // on the first member of each request: the request's reply data bytes
    uint16_t ecnt;
    uint8_t code;        // the area code every entry must echo
    uint8_t place;       // PLACE_*
};

uint8_t place_of(const fins_rreg_t* r) {
    if (r->area->code == 0x46) return PLACE_STATUS;
    if (r->dtype == DT_BOOL) return PLACE_FLAG;
    return r->dtype == DT_STR ? PLACE_TEXT : PLACE_WORD;
}

PlcRegisterErrorInfo group_info(const _reg_t* reg) {
    return PlcRegisterErrorInfo{PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_GROUP, reg->name, reg->address, ""};
}

// Counts one more request, appends a copy of req to grp->reqs and builds its message.
void set_grp_req(pctx_t* ctx, _rgrp_t* grp, _grp_req* req, PlcRegisterErrorInfo& info) {
    const int count = grp->req_count + 1;
    if (count > FINS_MAX_REQUESTS) {
        info.error_type = PLC_REGISTER_ERROR_PROTOCOL;
        info.error_code = PLC_REGISTER_ERROR_CODE_CNT_LIMIT;
        throw PlcRegisterException("Gropu request count is limit over. " + std::to_string(count), info);
    }
    auto* copy = static_cast<_grp_req*>(malloc(sizeof(_grp_req)));
    if (copy == nullptr) throw PlcException("Allocation error in grp_init", PLC_ERROR_CAUSE_NO_MEMORY);
    *copy = *req;
    copy->next = nullptr;
    copy->buf = calloc(FINS_BUF_SIZE, 1);
    if (copy->buf == nullptr) {
        free(copy);
        throw PlcException("Allocation error in grp_init", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    _grp_req** tail = &grp->reqs;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = copy;
    grp->req_count = static_cast<uint16_t>(count);
    auto* message = static_cast<unsigned char*>(copy->buf);
    cmd_par_t par{FINS_CMD_MULTI_READ, nullptr, nullptr, grp->reg_array + copy->roff, copy->rcnt};
    const int frame = mk_frame_fins_cmd(ctx, &par, message + FINS_FRAME_AT);
    fins_put_tcp_head(message, frame);
    copy->req_size = static_cast<uint16_t>(FINS_FRAME_AT + frame);
}

}  // namespace

void FinsClient::grp_init(_rgrp_t* grp) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][grp_init]start");
    // What an earlier set-up left is released rather than leaked.
    if (grp->reqs != nullptr || grp->reg_array != nullptr || grp->proto != nullptr) grp_free(grp);
    grp->reg_array_count = 0;
    grp->grp_count = 0;
    grp->single_count = 0;
    for (const _reg_t* reg = grp->regs; reg != nullptr; reg = reg->next) {
        const fins_rreg_t* r = rreg_of(reg);
        if (r == nullptr) throw PlcException("rreg is NULL!(program bug)", PLC_ERROR_CAUSE_INTERNAL);
        // The counters and request offsets are 16 bits wide.
        if (grp->reg_array_count == 0xFFFF) {
            PlcRegisterErrorInfo info = group_info(grp->regs);
            info.error_type = PLC_REGISTER_ERROR_SIZE;
            info.error_code = PLC_REGISTER_ERROR_CODE_CNT_LIMIT;
            throw PlcRegisterException("Group register count is limit over. (" + std::to_string(0x10000) + ")", info);
        }
        ++grp->reg_array_count;
        if (r->ecnt <= FINS_GROUP_MEMBER_LIMIT)
            ++grp->grp_count;
        else
            ++grp->single_count;
    }
    quor_log(QUOR_LOG_LEVEL_DEBUG, "DBG_GRP count=[%d][%d][%d]\n", grp->reg_array_count, grp->grp_count,
             grp->single_count);
    if (grp->reg_array_count > 0) {
        grp->reg_array = static_cast<_reg_t**>(calloc(static_cast<size_t>(grp->reg_array_count), sizeof(_reg_t*)));
        if (grp->reg_array == nullptr) throw PlcException("Allocation error in grp_init", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    _grp_req req{};
    int member = 0, single = grp->grp_count;
    for (_reg_t* reg = grp->regs; reg != nullptr; reg = reg->next) {
        const fins_rreg_t* r = rreg_of(reg);
        if (r->ecnt > FINS_GROUP_MEMBER_LIMIT) {
            grp->reg_array[single++] = reg;
            continue;
        }
        grp->reg_array[member] = reg;
        if (req.wcnt + r->ecnt > FINS_GROUP_ELEMENTS) {
            quor_log(QUOR_LOG_LEVEL_DEBUG, "DBG_GRP SPLIT:[%d][%d]\n", r->ecnt, req.wcnt);
            PlcRegisterErrorInfo info = group_info(reg);
            set_grp_req(ctx, grp, &req, info);
            req = _grp_req{};
            req.roff = static_cast<uint16_t>(member);
        }
        ++req.rcnt;
        req.wcnt = static_cast<uint16_t>(req.wcnt + r->ecnt);
        ++member;
    }
    if (req.rcnt != 0) {
        PlcRegisterErrorInfo info = group_info(grp->regs);
        set_grp_req(ctx, grp, &req, info);
    }
    if (grp->grp_count > 0) {
        auto* slots = static_cast<fins_grp_slot_t*>(calloc(grp->grp_count, sizeof(fins_grp_slot_t)));
        if (slots == nullptr) throw PlcException("Allocation error in grp_init", PLC_ERROR_CAUSE_NO_MEMORY);
        grp->proto = slots;
        for (int i = 0; i < grp->grp_count; ++i) {
            _reg_t* reg = grp->reg_array[i];
            const fins_rreg_t* r = rreg_of(reg);
            slots[i] = {static_cast<unsigned char*>(reg->data), &reg->valid, reg->data_size, 0, r->ecnt, r->area->code,
                        place_of(r)};
        }
        for (const _grp_req* q = grp->reqs; q != nullptr; q = q->next)
            for (int i = q->roff; i < q->roff + q->rcnt; ++i)
                slots[q->roff].req_bytes += slots[i].ecnt * (1 + fins_entry_data(rreg_of(grp->reg_array[i])));
    }
    int n = 0;
    for (const _grp_req* q = grp->reqs; q != nullptr; q = q->next, ++n)
        quor_log(QUOR_LOG_LEVEL_DEBUG, "DBG_GRP REQ[%d] roff:%d rcnt:%d wcnt:%d req_size:%d\n", n, q->roff, q->rcnt,
                 q->wcnt, q->req_size);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][grp_init]end");
}

void FinsClient::exec_grp_read(pctx_t*, _rgrp_t* grp, _grp_req* req) {
    const _reg_t* first = grp->regs;
    const auto* slots = static_cast<const fins_grp_slot_t*>(grp->proto);
    if (slots == nullptr) throw PlcException("rreg is NULL!(program bug)", PLC_ERROR_CAUSE_INTERNAL);
    slots += req->roff;
    for (int i = 0; i < req->rcnt; ++i) *slots[i].valid = 0;
    const int dlen = exec_fins_cmd(static_cast<unsigned char*>(req->buf), req->req_size, "grp_read", "",
                                   PLC_REGISTER_KIND_GROUP, first->name, first->address);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "DBG_GRP exec_grp_read:[%d][%d] [dlen=%d]", req->roff, req->rcnt, dlen);
    if (dlen != slots[0].req_bytes)
        mc_throw_register("Failed to execute FINS command, invalid data length. [ rname=" + std::string(first->name) +
                              " raddr=" + first->address + " dlen=" + std::to_string(dlen) +
                              " dlen2=" + std::to_string(slots[0].req_bytes) + " ]",
                          PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_GROUP, first->name, first->address,
                          PLC_REGISTER_ERROR_CODE_INVALID_RES);
    const unsigned char* at = res_buf + FINS_DATA_AT;
    for (int i = 0; i < req->rcnt; ++i) {
        const fins_grp_slot_t& slot = slots[i];
        unsigned char* out = slot.out;
        for (int k = 0; k < slot.ecnt; ++k) {
            if (at[0] != slot.code)
                mc_throw_register("Invalid data type from group read [" + hex2str(slot.code) + "][" + hex2str(at[0]) +
                                      "]",
                                  PLC_REGISTER_ERROR_DATA_TYPE, PLC_REGISTER_KIND_GROUP, first->name, first->address);
            switch (slot.place) {
            case PLACE_STATUS:
                out[2 * k] = at[1];
                out[2 * k + 1] = 0;
                at += 2;
                break;
            case PLACE_FLAG:
                out[k] = at[1];
                at += 2;
                break;
            case PLACE_TEXT:
                // An odd character count has one byte more on the wire than the register holds.
                out[2 * k] = at[1];
                if (2 * k + 1 < slot.data_size) out[2 * k + 1] = at[2];
                at += 3;
                break;
            default:
                out[2 * k] = at[2];
                out[2 * k + 1] = at[1];
                at += 3;
                break;
            }
        }
        *slot.valid = 1;
    }
}

void FinsClient::grp_get(_rgrp_t* grp) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][grp_get]start");
    dropped = false;
    std::vector<PlcRegisterErrorInfo> errors;
    auto failed = [&](PlcRegisterException& e) {
        // Fails again at every cycle: once, then counted, by the failure's type.
        quor_log_repeated(("group request failure: " + e.info.get_error_type()).c_str(), QUOR_LOG_LEVEL_ERROR, "%s",
                          e.get_message().c_str());
        errors.push_back(e.info);
    };
    // After a reply out of step the connection is gone: what is left waits for the next cycle
    // instead of failing as a network error that would hide the register errors.
    for (_grp_req* req = grp->reqs; req != nullptr && !dropped; req = req->next) {
        try {
            exec_grp_read(ctx, grp, req);
        } catch (PlcRegisterException& e) {
            failed(e);
        }
    }
    for (int i = grp->grp_count; i < grp->grp_count + grp->single_count && !dropped; ++i) {
        try {
            reg_get(grp->reg_array[i]);
        } catch (PlcRegisterException& e) {
            failed(e);
        }
    }
    if (!errors.empty()) throw PlcGroupRegisterException("Group read error", errors);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][grp_get]end");
}

void FinsClient::grp_free(_rgrp_t* grp) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][grp_free]");
    for (_grp_req* req = grp->reqs; req != nullptr;) {
        _grp_req* next = req->next;
        free(req->buf);
        free(req);
        req = next;
    }
    grp->reqs = nullptr;
    grp->req_count = 0;
    free(grp->reg_array);
    grp->reg_array = nullptr;
    grp->reg_array_count = 0;
    free(grp->proto);
    grp->proto = nullptr;
}

}  // namespace corvantaquor::component::standard::commons::plc::omron
