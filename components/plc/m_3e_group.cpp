// M3eClient group reads: a group's registers sorted into a word part, a bit part and single
// registers, and the random reads (0403) or block reads (0406) that fetch them, built once.
//
// reg_array:  [ word part (wgrp_count) | bit part (bgrp_count) | single (single_count) ]
//               each part in the order of the group's register chain
//
// Random read request, after the 15-byte header (sub-command 0000):
//
//   OFFSET  SIZE  FIELD
//   15      1     word access points (wcnt, at most 192)
//   16      1     double-word access points: 0
//   17      4 x wcnt  per word: device number (3), device code (1)
//
// Block read request:
//
//   OFFSET  SIZE  FIELD
//   15      1     word device blocks (wcnt)
//   16      1     bit device blocks (bcnt)
//   17      6 x (wcnt + bcnt)  per block: head device (3), device code (1), points in words (2)
//
// Reply data: 2 bytes per word in request order (block read: the word blocks, then the bit
// blocks, 16 points a word, the lowest device in the least significant bit). It must be exactly
// 2 x point bytes before a byte of it is distributed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logging.h"
#include "m_3e_client.h"

namespace corvantaquor::component::standard::commons::plc::mitsubishi {

namespace {

constexpr unsigned CMD_RANDOM_READ = 0x0403;
constexpr unsigned CMD_BLOCK_READ = 0x0406;
constexpr int GROUP_PKT_SIZE = 1024;

// Where one register of the group takes its share of a reply, worked out by grp_init (in
// grp->proto, one slot per reg_array position) so that a read only copies.
struct mc_grp_slot_t {
    unsigned char* out;  // the register's data
    uint8_t* valid;
    int32_t offset;      // bytes from the start of its request's reply data
    int32_t bytes;       // bytes copied as they are; 0 when bits are taken
    int32_t first_bit;   // bits: the first one taken, counted from offset
    int32_t bits;        // bits taken
};

_rreg_t* rreg_of(const _reg_t* reg) { return static_cast<_rreg_t*>(reg->proto); }

// Bytes a register takes in the reply: its blk_points words (block read of a bit device) or
// its rcnt words.
int reply_bytes(const _reg_t* reg, bool block) {
    const _rreg_t* r = rreg_of(reg);
    return 2 * ((block && r->dev->is_bit) ? r->blk_points : r->rcnt);
}

}  // namespace

void M3eClient::grp_init(_rgrp_t* grp) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[M3eClient][grp_init]");
    // What an earlier set-up left is released rather than leaked.
    if (grp->reqs != nullptr || grp->reg_array != nullptr || grp->proto != nullptr) grp_free(grp);
    grp->reg_array_count = 0;
    grp->wgrp_count = grp->bgrp_count = grp->grp_count = grp->single_count = 0;
    const bool block = ctx->mc_block_read != 0;
    const unsigned limit = block ? MC3E_BLOCK_WORDS : MC3E_RANDOM_POINTS;
    int64_t total = 0;
    for (_reg_t* reg = grp->regs; reg != nullptr; reg = reg->next) {
        _rreg_t* r = rreg_of(reg);
        if (r == nullptr || r->dev == nullptr) throw PlcException("rreg is null.", PLC_ERROR_CAUSE_INTERNAL);
        ++total;
    }
    // The counters and request offsets are 16-bit.
    if (total > 0xFFFF)
        mc_throw_register("Group register count is limit over. (" + std::to_string(total) + ")",
                          PLC_REGISTER_ERROR_SIZE, PLC_REGISTER_KIND_GROUP, grp->regs->name, grp->regs->address,
                          PLC_REGISTER_ERROR_CODE_CNT_LIMIT);
    for (_reg_t* reg = grp->regs; reg != nullptr; reg = reg->next) {
        _rreg_t* r = rreg_of(reg);
        r->single = 0;
        ++grp->reg_array_count;
        if (block && r->dev->is_bit) {
            const int offset = r->head % 16;
            r->blk_head = r->head - offset;
            r->blk_points = static_cast<uint16_t>((offset + r->rcnt + 15) / 16);
        } else {
            r->blk_points = r->rcnt;
        }
        if (r->blk_points > limit && (block || !r->dev->is_bit)) {
            r->single = 1;
            ++grp->single_count;
        } else if (r->dev->is_bit) {
            ++grp->bgrp_count;
        } else {
            ++grp->wgrp_count;
        }
    }
    grp->grp_count = static_cast<uint16_t>(grp->wgrp_count + grp->bgrp_count);
    if (grp->reg_array_count > 0) {
        grp->reg_array = static_cast<_reg_t**>(calloc(static_cast<size_t>(grp->reg_array_count), sizeof(_reg_t*)));
        if (grp->reg_array == nullptr)
            throw PlcException("Failed to alloc group register pointer list. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    int word = 0, bit = grp->wgrp_count, single = grp->grp_count;
    for (_reg_t* reg = grp->regs; reg != nullptr; reg = reg->next) {
        const _rreg_t* r = rreg_of(reg);
        if (r->single)
            grp->reg_array[single++] = reg;
        else if (r->dev->is_bit)
            grp->reg_array[bit++] = reg;
        else
            grp->reg_array[word++] = reg;
    }

    // Random reads cover the word part; block reads the word part and then the bit part.
    const int end = block ? grp->grp_count : grp->wgrp_count;
    _grp_req req{};
    for (int i = 0; i < end; ++i) {
        const _rreg_t* r = rreg_of(grp->reg_array[i]);
        if (req.rcnt > 0 && req.point + r->blk_points > limit) {
            set_grp_req(ctx, grp, &req);
            req = _grp_req{};
            req.roff = static_cast<uint16_t>(i);
        }
        if (req.rcnt == 0) req.roff = static_cast<uint16_t>(i);
        ++req.rcnt;
        req.point = static_cast<uint16_t>(req.point + r->blk_points);
        if (!block)
            req.wcnt = static_cast<uint16_t>(req.wcnt + r->rcnt);
        else if (r->dev->is_bit)
            ++req.bcnt;
        else
            ++req.wcnt;
    }
    if (req.rcnt > 0) set_grp_req(ctx, grp, &req);

    if (grp->reg_array_count > 0) {
        auto* slots = static_cast<mc_grp_slot_t*>(calloc(static_cast<size_t>(grp->reg_array_count), sizeof(mc_grp_slot_t)));
        if (slots == nullptr)
            throw PlcException("Failed to alloc group register pointer list. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
        grp->proto = slots;
        for (const _grp_req* q = grp->reqs; q != nullptr; q = q->next) {
            int32_t offset = 0;
            for (int i = q->roff; i < q->roff + q->rcnt; ++i) {
                _reg_t* reg = grp->reg_array[i];
                const _rreg_t* r = rreg_of(reg);
                mc_grp_slot_t& slot = slots[i];
                slot.out = static_cast<unsigned char*>(reg->data);
                slot.valid = &reg->valid;
                slot.offset = offset;
                if (r->dev->is_bit) {
                    slot.first_bit = r->head % 16;
                    slot.bits = r->rcnt;
                } else if (reg->bit == -1) {
                    slot.bytes = reg->data_size;
                } else {
                    slot.first_bit = reg->bit;
                    slot.bits = reg->count;
                }
                offset += reply_bytes(reg, block);
            }
        }
    }

    int n = 0;
    for (_grp_req* q = grp->reqs; q != nullptr; q = q->next, ++n) {
        quor_log(QUOR_LOG_LEVEL_DEBUG,
                 "[M3eClient][grp_init]DBG_GRP REQ[%d] roff:%d rcnt:%d wcnt:%d bcnt:%d req_size:%d enable bl:%d point:%d",
                 n, q->roff, q->rcnt, q->wcnt, q->bcnt, q->req_size, block ? 1 : 0, q->point);
        debug_grp_dump("[M3eClient][grp_init]DBG_GRP PKT", static_cast<unsigned char*>(q->buf), q->req_size);
    }
}

void M3eClient::set_grp_req(pctx_t* context, _rgrp_t* grp, _grp_req* req) {
    const int count = grp->req_count + 1;
    if (count > MC3E_MAX_REQUESTS)
        mc_throw_register("Gropu request count is limit over. (" + std::to_string(count) + ")",
                          PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_GROUP, grp->regs->name, grp->regs->address,
                          PLC_REGISTER_ERROR_CODE_CNT_LIMIT);
    auto* copy = static_cast<_grp_req*>(malloc(sizeof(_grp_req)));
    if (copy == nullptr)
        throw PlcException("Failed to alloc group register pointer list. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    *copy = *req;
    copy->buf = nullptr;
    copy->next = nullptr;
    _grp_req** tail = &grp->reqs;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = copy;
    grp->req_count = static_cast<uint16_t>(count);
    mk_grp_read_pkt(context, grp, copy);
}

void M3eClient::mk_grp_read_pkt(pctx_t* context, _rgrp_t* grp, _grp_req* req) {
    auto* p = static_cast<unsigned char*>(calloc(GROUP_PKT_SIZE, 1));
    if (p == nullptr) throw PlcException("Failed to create group packet. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    req->buf = p;
    const bool block = context->mc_block_read != 0;
    int at = 17;
    for (int i = req->roff; i < req->roff + req->rcnt; ++i) {
        const _rreg_t* r = rreg_of(grp->reg_array[i]);
        const unsigned char code = static_cast<unsigned char>(r->dev->code & 0xFF);
        if (!block) {
            for (int k = 0; k < r->rcnt; ++k, at += 4) {
                mc_put_le24(p + at, static_cast<uint32_t>(r->head + k));
                p[at + 3] = code;
            }
        } else {
            const bool bit = r->dev->is_bit != 0;
            mc_put_le24(p + at, static_cast<uint32_t>(bit ? r->blk_head : r->head));
            p[at + 3] = code;
            mc_put_le16(p + at + 4, bit ? r->blk_points : r->rcnt);
            at += 6;
        }
    }
    mc3e_put_header(p, block ? CMD_BLOCK_READ : CMD_RANDOM_READ, 0x0000, at);
    p[15] = static_cast<unsigned char>(req->wcnt);
    p[16] = static_cast<unsigned char>(block ? req->bcnt : 0);
    req->req_size = static_cast<uint16_t>(at);
}

void M3eClient::get_one_grp(pctx_t* context, _rgrp_t* grp, _grp_req* req) {
    const _reg_t* first = grp->regs;
    const auto* slots = static_cast<const mc_grp_slot_t*>(grp->proto);
    if (slots == nullptr) throw PlcException("rreg is null.", PLC_ERROR_CAUSE_INTERNAL);
    // The request's registers lose their valid mark when the exchange fails; on success the
    // distribution sets it, so the marks are touched once per read.
    struct Invalidate {
        const mc_grp_slot_t* from;
        const mc_grp_slot_t* to;
        ~Invalidate() {
            for (const mc_grp_slot_t* s = from; s != to; ++s) *s->valid = 0;
        }
    } invalidate{slots + req->roff, slots + req->roff + req->rcnt};
    const int dlen = exchange(static_cast<unsigned char*>(req->buf), req->req_size, PLC_REGISTER_KIND_GROUP,
                              first->name, first->address);
    const unsigned end = mc_le16(res_buf + 9);
    quor_log(QUOR_LOG_LEVEL_DEBUG,
             "[M3eClient][get_one_grp]DBG_GRP get dlen:%d net-num:%d node-num:%d proc-num:%d end-code:%d", dlen,
             static_cast<signed char>(res_buf[2]), static_cast<signed char>(res_buf[3]), mc_le16(res_buf + 4), end);
    debug_grp_dump("[M3eClient][get_one_grp]BG_GRP send-recive", res_buf + 11, dlen - 2);
    if (end != 0)
        mc_throw_register("Read register response error. [" + std::to_string(end) + "]", PLC_REGISTER_ERROR_PROTOCOL,
                          PLC_REGISTER_KIND_GROUP, first->name, first->address, std::to_string(end));
    // Every register's share comes from what was asked: the reply must hold exactly that.
    const int received = dlen - 2;
    if (received != 2 * req->point)
        mc_throw_register("Invalid receive data size. (rsz:" + std::to_string(received) +
                              " dasz:" + std::to_string(2 * req->point) + ")",
                          PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_GROUP, first->name, first->address,
                          PLC_REGISTER_ERROR_CODE_RES_SIZE);
    const bool block = context->mc_block_read != 0;
    quor_log(QUOR_LOG_LEVEL_DEBUG, block ? "[M3eClient][get_one_grp]DBG_GRP block_read (0406)"
                                         : "[M3eClient][get_one_grp]DBG_GRP random_read (0403)");
    // Each register's share, when DEBUG lines are kept (asked once per request).
    if (::quor::core::logLevelKeeps(QUOR_LOG_LEVEL_DEBUG)) debug_shares(grp, req, block);
    const unsigned char* data = res_buf + 11;
    for (int i = req->roff; i < req->roff + req->rcnt; ++i) {
        const mc_grp_slot_t& slot = slots[i];
        const unsigned char* from = data + slot.offset;
        if (slot.bytes == 2)
            memcpy(slot.out, from, 2);
        else if (slot.bytes == 4)
            memcpy(slot.out, from, 4);
        else if (slot.bytes > 0)
            memcpy(slot.out, from, static_cast<size_t>(slot.bytes));
        else
            mc_unpack_bits(from, slot.first_bit, slot.bits, slot.out);
        *slot.valid = 1;
    }
    invalidate.to = invalidate.from;
}

// A bit device's block (block read) and a word device's bits (random read): what the register
// takes from the reply's cursor.
void M3eClient::debug_shares(const _rgrp_t* grp, const _grp_req* req, bool block) {
    for (int i = req->roff; i < req->roff + req->rcnt; ++i) {
        const _reg_t* reg = grp->reg_array[i];
        const _rreg_t* r = rreg_of(reg);
        if (block && r->dev->is_bit) {
            const int a = r->head % 16;
            quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][get_one_grp]DBG_GRP bit rcnt:%d dsz:%d bsz:%d ad:%d", r->rcnt,
                     reg->data_size, (a + reg->data_size + 15) / 16 * 2, a);
        } else if (!block && !r->dev->is_bit && reg->bit != -1) {
            quor_log(QUOR_LOG_LEVEL_DEBUG,
                     "[M3eClient][get_one_grp]DBG_GRP get: word bit[%d] baddr[%d] dasz[%d] btow[%d]arr[%d]", r->rcnt,
                     reg->bit, reg->data_size, (reg->bit + reg->data_size + 15) / 16 * 2, reg->count);
        }
    }
}

void M3eClient::grp_get(_rgrp_t* grp) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][grp_get]start");
    dropped = false;
    std::vector<PlcRegisterErrorInfo> errors;
    auto failed = [&](PlcRegisterException& e) {
        // Fails again at every cycle: once, then counted, by the failure's type.
        quor_log_repeated(("group request failure: " + e.info.get_error_type()).c_str(), QUOR_LOG_LEVEL_ERROR, "%s",
                          e.get_message().c_str());
        errors.push_back(e.info);
    };
    for (_grp_req* req = grp->reqs; req != nullptr && !dropped; req = req->next) {
        try {
            get_one_grp(ctx, grp, req);
        } catch (PlcRegisterException& e) {
            failed(e);
        }
    }
    // After a reply out of step the connection is gone: what is left waits for the next cycle
    // instead of failing as a network error that would hide the register errors.
    auto read_each = [&](int from, int to) {
        for (int i = from; i < to && !dropped; ++i) {
            try {
                reg_get(grp->reg_array[i]);
            } catch (PlcRegisterException& e) {
                failed(e);
            }
        }
    };
    if (!ctx->mc_block_read) read_each(grp->wgrp_count, grp->grp_count);
    read_each(grp->grp_count, grp->reg_array_count);
    if (!errors.empty()) throw PlcGroupRegisterException("Group read error", errors);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][grp_get]end");
}

void M3eClient::grp_free(_rgrp_t* grp) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][grp_free]");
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
    free(grp->proto);
    grp->proto = nullptr;
    grp->reg_array_count = 0;
    grp->wgrp_count = 0;
    grp->bgrp_count = 0;
}

void M3eClient::debug_grp_dump(const char* title, unsigned char* data, int size) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "%s sz:[%d]", title, size);
    if (size < 1 || quor_current_loglevel() < QUOR_LOG_LEVEL_DEBUG) return;
    char line[1024];
    int used = 0;
    for (int i = 0; i < size; ++i) {
        used += snprintf(line + used, sizeof line - static_cast<size_t>(used), " %02x", data[i]);
        if (i % 16 == 15) {
            snprintf(line + used, sizeof line - static_cast<size_t>(used), "\n");
            quor_log(QUOR_LOG_LEVEL_DEBUG, "%s", line);
            used = 0;
        }
    }
    if (used > 0) quor_log(QUOR_LOG_LEVEL_DEBUG, "%s", line);
}

}  // namespace corvantaquor::component::standard::commons::plc::mitsubishi
